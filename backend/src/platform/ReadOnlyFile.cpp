#include "platform/ReadOnlyFile.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <unistd.h>

namespace platform {

ReadOnlyFile::ReadOnlyFile(const std::string& path)
    : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC))
{
}

ReadOnlyFile::~ReadOnlyFile()
{
    if (fd >= 0)
        ::close(fd);
}

std::size_t ReadOnlyFile::readAt(std::uint64_t offset, char* buffer, std::size_t size) const
{
    std::size_t total = 0;
    while (total < size) {
        const ssize_t n = ::pread(fd, buffer + total, size - total, static_cast<off_t>(offset + total));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        total += static_cast<std::size_t>(n);
    }
    return total;
}

std::uint64_t ReadOnlyFile::sendTo(int socketFd, std::uint64_t offset, std::uint64_t count, int stallTimeoutMs) const
{
    // Non-blocking, so that a peer that stops reading is noticed by the poll's time-out: a
    // blocking sendfile that moves a few bytes now and then would wait on for ever.
    const int flags = ::fcntl(socketFd, F_GETFL);
    if (flags < 0 || ::fcntl(socketFd, F_SETFL, flags | O_NONBLOCK) < 0)
        return 0;
    std::uint64_t sent = 0;
    while (sent < count) {
        // One call moves at most about 2 GiB; the loop carries on from where it stopped.
        off_t at = static_cast<off_t>(offset + sent);
        const ssize_t n = ::sendfile(socketFd, fd, &at, static_cast<size_t>(count - sent));
        if (n > 0) {
            sent += static_cast<std::uint64_t>(n);
            continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            break; // the end of the file, or the connection failed
        pollfd ready {socketFd, POLLOUT, 0};
        const int r = ::poll(&ready, 1, stallTimeoutMs);
        if (r == 0 || (r < 0 && errno != EINTR))
            break;
    }
    ::fcntl(socketFd, F_SETFL, flags);
    return sent;
}

} // namespace platform
