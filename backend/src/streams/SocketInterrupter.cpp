#include "streams/SocketInterrupter.h"

#include <sys/socket.h>

void SocketInterrupter::attach(const Poco::Net::StreamSocket& socket)
{
    std::lock_guard<std::mutex> lock(mutex);
    fd = socket.impl()->sockfd();
    if (interrupted && fd >= 0)
        ::shutdown(fd, SHUT_RDWR);
}

void SocketInterrupter::detach()
{
    std::lock_guard<std::mutex> lock(mutex);
    fd = -1;
}

void SocketInterrupter::interrupt()
{
    std::lock_guard<std::mutex> lock(mutex);
    interrupted = true;
    // A TLS socket too: shutting the descriptor down (not an orderly TLS close, which would
    // race the reader's TLS state) makes its pending receive return.
    if (fd >= 0)
        ::shutdown(fd, SHUT_RDWR);
}

void SocketInterrupter::reset()
{
    std::lock_guard<std::mutex> lock(mutex);
    interrupted = false;
}
