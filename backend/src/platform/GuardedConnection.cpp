#include "platform/GuardedConnection.h"

#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>

#include <sys/socket.h>

namespace platform {

GuardedConnection::GuardedConnection(poco_socket_t fd, const Limits& limits, std::shared_ptr<ClientSlots> slots,
                                     std::string client, bool admitted)
    : Poco::Net::StreamSocketImpl(fd)
    , limits(limits)
    , slots(std::move(slots))
    , clientAddress(std::move(client))
    , admittedAtAccept(admitted)
    , holdsSlot(admitted)
{
}

GuardedConnection::~GuardedConnection()
{
    releaseSlot();
}

void GuardedConnection::startNextRequest(Poco::Net::StreamSocket& socket)
{
    if (auto* guarded = dynamic_cast<GuardedConnection*>(socket.impl())) {
        guarded->inHead = true;
        guarded->started = false;
        guarded->headBytes = 0;
        guarded->sawText = false;
        guarded->atLineStart = false;
    }
}

int GuardedConnection::receiveBytes(void* buffer, int length, int flags)
{
    if (!inHead || (flags & MSG_PEEK))
        return Poco::Net::StreamSocketImpl::receiveBytes(buffer, length, flags);
    waitForHead();
    const int received = Poco::Net::StreamSocketImpl::receiveBytes(buffer, length, flags);
    if (received > 0)
        scanHead(static_cast<const char*>(buffer), received);
    return received;
}

void GuardedConnection::close()
{
    releaseSlot();
    Poco::Net::StreamSocketImpl::close();
}

// The deadline runs from the first receive of a head, which the server makes once the
// client has sent something.
void GuardedConnection::waitForHead()
{
    const auto now = std::chrono::steady_clock::now();
    if (!started) {
        started = true;
        deadline = now + limits.headTimeout;
    }
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now);
    if (left.count() <= 0 || !poll(Poco::Timespan(left.count()), SELECT_READ | SELECT_ERROR))
        throw Poco::TimeoutException("The request head did not arrive in time");
}

void GuardedConnection::scanHead(const char* data, int size)
{
    for (int i = 0; i < size && inHead; ++i) {
        const char c = data[i];
        if (++headBytes > limits.maxHeadBytes)
            throw Poco::Net::MessageException("The request head is too long");
        if (!sawText) {
            // The server skips blank lines before the request line.
            sawText = c != '\r' && c != '\n' && c != ' ' && c != '\t';
            continue;
        }
        if (c == '\n') {
            if (atLineStart)
                inHead = false; // the empty line: what follows is the body
            atLineStart = true;
        } else if (c != '\r') {
            atLineStart = false;
        }
    }
}

void GuardedConnection::releaseSlot()
{
    if (holdsSlot) {
        holdsSlot = false;
        slots->give(clientAddress);
    }
}

} // namespace platform
