#pragma once
#include <Poco/Net/StreamSocket.h>

#include <cstdint>
#include <ostream>
#include <streambuf>
#include <vector>

// The body of an answer whose headers have been sent, written straight onto the connection
// through a buffer of 64 KiB (the framework's own stream sends in pieces of 4 KiB), for long
// downloads. A send that the peer does not take within the socket's send time-out fails, and
// so does every write after a failure; nothing here throws. Owned by the request's thread.
class SocketBodyStream : public std::ostream {
public:
    explicit SocketBodyStream(Poco::Net::StreamSocket& socket);
    ~SocketBodyStream() override;

    // Bytes that reached the connection.
    std::uint64_t sent() const { return buffer_.sent; }

private:
    class Buffer : public std::streambuf {
    public:
        explicit Buffer(Poco::Net::StreamSocket& socket);
        std::uint64_t sent = 0;

    protected:
        int_type overflow(int_type c) override;
        std::streamsize xsputn(const char* data, std::streamsize count) override;
        int sync() override;

    private:
        bool sendAll(const char* data, std::size_t count);
        bool drain();

        Poco::Net::StreamSocket& socket_;
        std::vector<char> space_;
        bool failed_ = false;
    };

    Buffer buffer_;
};
