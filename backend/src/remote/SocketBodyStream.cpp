/*
 * Turns writes to an ostream into sends on a connected socket. Small writes gather in a fixed
 * buffer; a full buffer, a large write or a flush empties it through drain, and sendAll does the
 * sending. The first failure sets failed_, which is not reset, so later calls send nothing.
 */
#include "remote/SocketBodyStream.h"

#include <sys/socket.h>

namespace {

constexpr std::size_t kBufferBytes = 65536;

} // namespace

SocketBodyStream::SocketBodyStream(Poco::Net::StreamSocket& socket)
    : std::ostream(nullptr)
    , buffer_(socket)
{
    // The ostream base is built before buffer_, so it starts without a buffer and gets it here;
    // rdbuf also clears the bad state that the null buffer set.
    rdbuf(&buffer_);
}

SocketBodyStream::~SocketBodyStream() = default;

SocketBodyStream::Buffer::Buffer(Poco::Net::StreamSocket& socket)
    : socket_(socket)
    , space_(kBufferBytes)
{
    setp(space_.data(), space_.data() + space_.size());
}

bool SocketBodyStream::Buffer::sendAll(const char* data, std::size_t count)
{
    while (count > 0 && !failed_) {
        try {
            // No SIGPIPE for a peer that has gone: the send fails instead.
            const int n = socket_.sendBytes(data, static_cast<int>(std::min<std::size_t>(count, 1 << 30)), MSG_NOSIGNAL);
            if (n <= 0) {
                failed_ = true;
                break;
            }
            // A send may take fewer bytes than offered; the loop goes on with the rest.
            sent += static_cast<std::uint64_t>(n);
            data += n;
            count -= static_cast<std::size_t>(n);
        } catch (...) {
            failed_ = true;
        }
    }
    return !failed_;
}

bool SocketBodyStream::Buffer::drain()
{
    // Counted before setp, which moves pptr back to the start.
    const std::size_t held = static_cast<std::size_t>(pptr() - pbase());
    setp(space_.data(), space_.data() + space_.size());
    return sendAll(space_.data(), held);
}

SocketBodyStream::Buffer::int_type SocketBodyStream::Buffer::overflow(int_type c)
{
    if (!drain())
        return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
        *pptr() = traits_type::to_char_type(c);
        pbump(1);
    }
    return traits_type::not_eof(c);
}

// A write of a buffer's worth or more goes out as it stands, after what was held.
std::streamsize SocketBodyStream::Buffer::xsputn(const char* data, std::streamsize count)
{
    const auto n = static_cast<std::size_t>(count);
    if (n < static_cast<std::size_t>(epptr() - pptr())) {
        std::copy(data, data + n, pptr());
        pbump(static_cast<int>(n));
        return count;
    }
    if (!drain())
        return 0;
    if (n < space_.size()) {
        std::copy(data, data + n, pptr());
        pbump(static_cast<int>(n));
        return count;
    }
    const std::uint64_t before = sent;
    sendAll(data, n);
    // Counts what was sent even when a later piece failed.
    return static_cast<std::streamsize>(sent - before);
}

int SocketBodyStream::Buffer::sync()
{
    return drain() ? 0 : -1;
}
