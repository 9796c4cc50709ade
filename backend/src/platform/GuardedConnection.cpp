#include "platform/GuardedConnection.h"

#include <Poco/Net/NetException.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace platform {

namespace {

constexpr std::size_t kReadSize = 16384;

} // namespace

// Marks the end of a use of the connection; the destructor takes all such marks.
class GuardedConnection::Published {
public:
    explicit Published(const GuardedConnection* connection)
        : connection(connection)
    {
    }
    ~Published()
    {
#if defined(__SANITIZE_THREAD__)
        if (connection)
            __tsan_release(const_cast<GuardedConnection*>(connection));
#endif
    }
    Published(const Published&) = delete;
    Published& operator=(const Published&) = delete;

private:
    const GuardedConnection* connection;
};

GuardedConnection::GuardedConnection(poco_socket_t fd, const Poco::Net::SocketAddress& peer, const Limits& l,
                                     std::shared_ptr<ConnectionOwner> o)
    : Poco::Net::StreamSocketImpl(fd)
    , peerAddress(peer)
    , limits(l)
    , owner(std::move(o))
    , frame(l.maxHeadBytes)
{
}

GuardedConnection::~GuardedConnection()
{
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(this);
#endif
    // A server that dropped the connection without closing it (a full queue) lets it go too.
    if (stage != Stage::Waiting)
        owner->dropped(*this);
}

bool GuardedConnection::readArrived()
{
    char chunk[kReadSize];
    while (!requestReady()) {
        const ssize_t got = ::recv(sockfd(), chunk, sizeof chunk, MSG_DONTWAIT);
        if (got > 0) {
            buffered.append(chunk, static_cast<std::size_t>(got));
            take();
            continueBody();
        } else if (got == 0) {
            return false;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return true;
        } else if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

bool GuardedConnection::requestReady() const
{
    switch (frame.part()) {
    case RequestFrame::Part::Head:
        return false;
    case RequestFrame::Part::Body:
        return (frame.expectsContinue() && !continued) || frame.bodyBytes() >= limits.maxBufferedBody;
    default:
        return true;
    }
}

// A client that asks whether to send its body is told to go on here, so that its body
// arrives while it waits, like any other. (The server thread may say so once more: a
// client reads any number of "100 Continue" before the answer.)
void GuardedConnection::continueBody()
{
    if (continued || frame.part() != RequestFrame::Part::Body || !frame.expectsContinue()
        || frame.bodyBytes() >= limits.maxBufferedBody)
        return;
    static const char answer[] = "HTTP/1.1 100 Continue\r\n\r\n";
    continued = ::send(sockfd(), answer, sizeof answer - 1, MSG_DONTWAIT | MSG_NOSIGNAL)
        == static_cast<ssize_t>(sizeof answer - 1);
}

void GuardedConnection::startServing()
{
    stage = Stage::Serving;
    comeBack = false;
}

GuardedConnection* GuardedConnection::takeOver()
{
    auto* next = new GuardedConnection(sockfd(), peerAddress, limits, owner);
    next->buffered = buffered.substr(ownBytes);
    next->take();
    next->continueBody();
    reset(); // the socket is the new connection's now
    return next;
}

void GuardedConnection::closeWaiting()
{
    stage = Stage::Waiting;
    Poco::Net::StreamSocketImpl::close();
}

void GuardedConnection::startNextRequest(Poco::Net::StreamSocket& socket)
{
    auto* guarded = dynamic_cast<GuardedConnection*>(socket.impl());
    const Published published(guarded);
    if (guarded && guarded->stage == Stage::Serving)
        guarded->stage = Stage::Answered;
}

std::string GuardedConnection::problemOf(Poco::Net::StreamSocket& socket)
{
    const auto* guarded = dynamic_cast<const GuardedConnection*>(socket.impl());
    const Published published(guarded);
    return guarded ? guarded->frame.problem() : std::string();
}

int GuardedConnection::receiveBytes(void* buffer, int length, int flags)
{
    const Published published(this);
    if (flags != 0 || stage == Stage::Waiting || length <= 0)
        return Poco::Net::StreamSocketImpl::receiveBytes(buffer, length, flags);
    for (;;) {
        if (ownBytes > 0) {
            const std::size_t n = std::min(ownBytes, static_cast<std::size_t>(length));
            std::memcpy(buffer, buffered.data(), n);
            buffered.erase(0, n);
            ownBytes -= n;
            return static_cast<int>(n);
        }
        if (frame.brokenInBody())
            throw Poco::Net::MessageException(frame.problem());
        if (pastRequest()) {
            if (!limits.streamAfterRequest)
                return 0; // the request ends here for its reader
            if (buffered.empty())
                return Poco::Net::StreamSocketImpl::receiveBytes(buffer, length, flags);
            const std::size_t n = std::min(buffered.size(), static_cast<std::size_t>(length));
            std::memcpy(buffer, buffered.data(), n);
            buffered.erase(0, n);
            return static_cast<int>(n);
        }
        // The rest of a long body, read as the server asks for it (within its time-out).
        char chunk[kReadSize];
        const int got = Poco::Net::StreamSocketImpl::receiveBytes(chunk, sizeof chunk, 0);
        if (got <= 0)
            return got;
        buffered.append(chunk, static_cast<std::size_t>(got));
        take();
    }
}

bool GuardedConnection::poll(const Poco::Timespan& timeout, int mode)
{
    const Published published(this);
    if (stage == Stage::Waiting || !(mode & SELECT_READ))
        return Poco::Net::StreamSocketImpl::poll(timeout, mode);
    if (stage == Stage::Answered) {
        // Asked before the wait too: a thread that others wait for does not wait for its client.
        if (owner->mayServeNext(*this)) {
            const bool arrived = nextRequestArrived();
            if (arrived && owner->mayServeNext(*this)) {
                stage = Stage::Serving;
                return true;
            }
            ownBytes = 0; // the listener's connection takes the next request's bytes from the start
        }
        // The server waits for a next request: the listener does that, without a thread.
        comeBack = true;
        return false;
    }
    if (ownBytes > 0 || frame.brokenInBody())
        return true;
    if (!pastRequest())
        return Poco::Net::StreamSocketImpl::poll(timeout, mode);
    if (limits.streamAfterRequest)
        return !buffered.empty() || Poco::Net::StreamSocketImpl::poll(timeout, mode);
    return false;
}

void GuardedConnection::close()
{
    const Published published(this);
    if (stage != Stage::Waiting) {
        const bool again = comeBack;
        stage = Stage::Waiting;
        comeBack = false;
        if (owner->letGo(*this, again))
            return;
    }
    Poco::Net::StreamSocketImpl::close();
}

void GuardedConnection::take()
{
    if (pastRequest())
        return;
    ownBytes += frame.feed(buffered.data() + ownBytes, buffered.size() - ownBytes);
}

bool GuardedConnection::nextRequestArrived()
{
    buffered.erase(0, ownBytes);
    ownBytes = 0;
    frame = RequestFrame(limits.maxHeadBytes);
    continued = false;
    take();
    continueBody();
    const auto until = std::chrono::steady_clock::now() + limits.nextRequestGrace;
    while (!requestReady()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd ready {sockfd(), POLLIN, 0};
        if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0 || !readArrived())
            return false;
    }
    return true;
}

bool GuardedConnection::pastRequest() const
{
    return frame.part() == RequestFrame::Part::Done || frame.part() == RequestFrame::Part::Broken;
}

} // namespace platform
