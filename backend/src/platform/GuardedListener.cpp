#include "platform/GuardedListener.h"

#include "platform/ClientSlots.h"

#include <Poco/AutoPtr.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/ServerSocketImpl.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;
using Connection = Poco::AutoPtr<GuardedConnection>;

// The server asks its listener every 250 ms whether a connection came, only to look whether
// it was stopped: the listener waits this long instead (an idle service then wakes seldom),
// and stopServer ends the wait at once.
constexpr std::chrono::seconds kIdleWait{5};

// Refusals of one kind, logged at most once every 10 s with the count since the last line.
class RefusalLog {
public:
    RefusalLog(const std::string& loggerName, std::string verb, std::string reason)
        : logger(Poco::Logger::get(loggerName))
        , verb(std::move(verb))
        , reason(std::move(reason))
    {
    }

    void note(const std::string& client)
    {
        ++count;
        const auto now = Clock::now();
        if (logged && now - last < std::chrono::seconds(10))
            return;
        logger.warning(verb + " " + std::to_string(count) + " connection(s), the last from " + client + ": " + reason);
        count = 0;
        logged = true;
        last = now;
    }

private:
    Poco::Logger& logger;
    const std::string verb;
    const std::string reason;
    unsigned count = 0;
    bool logged = false;
    Clock::time_point last;
};

std::string seconds(std::chrono::milliseconds duration)
{
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(duration).count()) + " s";
}

std::string clientOf(const GuardedConnection& connection)
{
    return connection.peer().host().toString();
}

// The connections of one listener that wait for their request, those handed to the server
// and those its threads gave back. The wait and the hand-over run on the server's
// accept thread; server threads give connections back through letGo; closeAll may come from
// any thread. One lock over all of it, never held while waiting.
class WaitingRoom : public ConnectionOwner, public std::enable_shared_from_this<WaitingRoom> {
public:
    explicit WaitingRoom(const GuardedListener::Limits& limits)
        : limits(limits)
        , slots(limits.connectionsPerClient, {"127.0.0.1", "::1"})
        , wakeFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
        , overShare(limits.loggerName, "Refused",
                    "a client may hold " + std::to_string(limits.connectionsPerClient) + " connections at once")
        , overAll(limits.loggerName, "Refused",
                  std::to_string(limits.maxWaiting) + " connections are waiting for their requests")
        , madeRoom(limits.loggerName, "Closed",
                   "the oldest waiting connection of the address that held the most made room for a newcomer")
        , tooSlow(limits.loggerName, "Closed", "the request did not arrive within " + seconds(limits.headTimeout))
        , noThread(limits.loggerName, "Closed", "no server thread was free within " + seconds(limits.headTimeout))
    {
    }

    ~WaitingRoom() override
    {
        if (wakeFd >= 0)
            ::close(wakeFd);
    }

    void setPrivileged(GuardedListener::PrivilegedTest test)
    {
        std::lock_guard<std::mutex> lock(mutex);
        privileged = std::move(test);
    }

    bool letGo(GuardedConnection& connection, bool again) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        --threadsInUse;
        if (!again || closed) {
            slots.give(clientOf(connection));
            wakeForAThread();
            return false;
        }
        returned.push_back(Connection(connection.takeOver()));
        wake();
        return true;
    }

    void dropped(GuardedConnection& connection) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        --threadsInUse;
        slots.give(clientOf(connection));
        wakeForAThread();
    }

    // The server is about to stop: the wait in progress ends, and later ones keep the
    // server's own time-out.
    void release()
    {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        wake();
    }

    bool mayServeNext(GuardedConnection&) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        return !closed && handOver.empty() && threadsInUse <= openToAll()
            && std::none_of(waiting.begin(), waiting.end(), [](const Waiting& entry) { return entry.ready; });
    }

    // The server's poll of its listening socket: waits up to `timeout` (`idle`: at least
    // kIdleWait until release) while connections wait for their requests; true once one is
    // for a server thread.
    bool wait(int listenFd, std::chrono::microseconds timeout, bool idle = false)
    {
        std::unique_lock<std::mutex> lock(mutex);
        const bool waitsLong = idle && !released;
        const auto until = Clock::now() + (waitsLong ? std::max<std::chrono::microseconds>(timeout, kIdleWait) : timeout);
        for (;;) {
            takeBack();
            admit();
            if (!handOver.empty())
                return true;
            auto now = Clock::now();
            if (closed || now >= until || (waitsLong && released))
                return false;

            std::vector<pollfd> fds;
            std::vector<std::list<Waiting>::iterator> polled;
            const bool accepting = now >= acceptPausedUntil;
            fds.push_back({accepting ? listenFd : -1, POLLIN, 0});
            fds.push_back({wakeFd, POLLIN, 0});
            auto wakeAt = until;
            for (auto it = waiting.begin(); it != waiting.end(); ++it) {
                wakeAt = std::min(wakeAt, it->deadline);
                if (it->ready)
                    continue;
                fds.push_back({it->connection->sockfd(), POLLIN, 0});
                polled.push_back(it);
            }
            if (!accepting)
                wakeAt = std::min(wakeAt, acceptPausedUntil);
            const auto waitMs = std::chrono::ceil<std::chrono::milliseconds>(std::max(wakeAt - now, Clock::duration(0)));
            lock.unlock();
            ::poll(fds.data(), fds.size(), static_cast<int>(waitMs.count()));
            lock.lock();
            if (closed)
                return false;

            now = Clock::now();
            if (fds[1].revents) {
                std::uint64_t count = 0;
                (void)!::read(wakeFd, &count, sizeof count);
            }
            for (std::size_t i = 0; i < polled.size(); ++i) {
                if (fds[i + 2].revents)
                    readInto(*polled[i], now);
            }
            if (fds[0].revents)
                acceptNew(listenFd, now);
            expire(now);
        }
    }

    // The next connection for a server thread, which now holds it; null when none is.
    GuardedConnection* next(Poco::Net::SocketAddress& peer)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (handOver.empty())
            return nullptr;
        Connection connection = handOver.front();
        handOver.pop_front();
        peer = connection->peer();
        return connection.duplicate();
    }

    void closeAll()
    {
        std::lock_guard<std::mutex> lock(mutex);
        closed = true;
        for (auto& entry : waiting)
            closeForGood(*entry.connection);
        for (auto& connection : handOver) {
            --threadsInUse;
            closeForGood(*connection);
        }
        for (auto& connection : returned)
            closeForGood(*connection);
        waiting.clear();
        handOver.clear();
        returned.clear();
        wake();
    }

private:
    struct Waiting {
        Connection connection;
        std::string client;
        Clock::time_point deadline;
        bool ready = false;
        bool privileged = false;
    };

    void wake()
    {
        const std::uint64_t one = 1;
        (void)!::write(wakeFd, &one, sizeof one);
    }

    // A thread came free: a request that waits for one is handed over now.
    void wakeForAThread()
    {
        if (std::any_of(waiting.begin(), waiting.end(), [](const Waiting& entry) { return entry.ready; }))
            wake();
    }

    void closeForGood(GuardedConnection& connection)
    {
        slots.give(clientOf(connection));
        connection.closeWaiting();
    }

    // Connections that server threads gave back wait for their next request; one whose
    // client sent it already is ready at once.
    void takeBack()
    {
        const auto now = Clock::now();
        for (auto& connection : returned) {
            waiting.push_back({connection, clientOf(*connection), now + limits.headTimeout});
            readInto(waiting.back(), now);
        }
        returned.clear();
    }

    void readInto(Waiting& entry, Clock::time_point now)
    {
        if (!entry.connection->readArrived()) {
            entry.deadline = Clock::time_point::min(); // the client left: closed by expire
            return;
        }
        if (!entry.connection->requestReady())
            return;
        entry.ready = true;
        entry.deadline = now + limits.headTimeout; // the longest wait for a thread
        try {
            entry.privileged = privileged && privileged(entry.connection->peer(), entry.connection->request().head());
        } catch (...) {
            entry.privileged = false;
        }
    }

    // The server threads that any request may take; the rest are kept for privileged ones.
    unsigned openToAll() const
    {
        return limits.serverThreads - std::min(limits.reservedThreads, limits.serverThreads);
    }

    // Hands ready requests to the server in order of arrival: privileged ones always, the
    // others while the reserved threads stay free.
    void admit()
    {
        for (auto it = waiting.begin(); it != waiting.end();) {
            if (!it->ready || (!it->privileged && threadsInUse >= openToAll())) {
                ++it;
                continue;
            }
            ++threadsInUse;
            it->connection->startServing();
            handOver.push_back(it->connection);
            it = waiting.erase(it);
        }
    }

    void acceptNew(int listenFd, Clock::time_point now)
    {
        if (!nonBlocking) {
            ::fcntl(listenFd, F_SETFL, ::fcntl(listenFd, F_GETFL) | O_NONBLOCK);
            nonBlocking = true;
        }
        for (int i = 0; i < 64; ++i) {
            sockaddr_storage buffer {};
            auto* address = reinterpret_cast<sockaddr*>(&buffer);
            socklen_t length = sizeof buffer;
            const int fd = ::accept4(listenFd, address, &length, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED)
                    continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK)
                    acceptPausedUntil = now + std::chrono::milliseconds(100); // out of descriptors, say
                return;
            }
            const Poco::Net::SocketAddress peer(address, length);
            const std::string client = peer.host().toString();
            if (!slots.take(client)) {
                ::close(fd);
                overShare.note(client);
                continue;
            }
            if (waiting.size() >= limits.maxWaiting && !makeRoomFor(client)) {
                slots.give(client);
                ::close(fd);
                overAll.note(client);
                continue;
            }
            waiting.push_back({Connection(new GuardedConnection(fd, peer, limits.connection, shared_from_this())),
                               client, now + limits.headTimeout});
        }
    }

    // Closes the oldest waiting connection of the address that holds the most, when it
    // holds more than `client` would with one more.
    bool makeRoomFor(const std::string& client)
    {
        std::map<std::string, unsigned> held;
        for (const auto& entry : waiting)
            ++held[entry.client];
        const auto most = std::max_element(held.begin(), held.end(),
                                           [](const auto& a, const auto& b) { return a.second < b.second; });
        if (most == held.end() || most->second <= held[client] + 1)
            return false;
        const std::string holder = most->first;
        const auto oldest = std::find_if(waiting.begin(), waiting.end(), [&](const auto& e) { return e.client == holder; });
        madeRoom.note(holder);
        closeForGood(*oldest->connection);
        waiting.erase(oldest);
        return true;
    }

    void expire(Clock::time_point now)
    {
        for (auto it = waiting.begin(); it != waiting.end();) {
            if (it->deadline > now) {
                ++it;
                continue;
            }
            if (it->deadline != Clock::time_point::min())
                (it->ready ? noThread : tooSlow).note(it->client);
            closeForGood(*it->connection);
            it = waiting.erase(it);
        }
    }

    const GuardedListener::Limits limits;
    std::mutex mutex;
    ClientSlots slots;
    const int wakeFd;
    GuardedListener::PrivilegedTest privileged;
    std::list<Waiting> waiting; // in order of arrival
    std::deque<Connection> handOver;
    std::vector<Connection> returned;
    unsigned threadsInUse = 0; // handed over and not yet let go
    bool closed = false;
    bool released = false; // the server is stopping: its waits keep their own time-out
    bool nonBlocking = false;
    Clock::time_point acceptPausedUntil;
    RefusalLog overShare;
    RefusalLog overAll;
    RefusalLog madeRoom;
    RefusalLog tooSlow;
    RefusalLog noThread;
};

// The listening socket whose poll is the waiting room's wait and whose accept is its hand-over.
class GuardedListenerImpl : public Poco::Net::ServerSocketImpl {
public:
    explicit GuardedListenerImpl(const GuardedListener::Limits& limits)
        : room(std::make_shared<WaitingRoom>(limits))
    {
    }

    ~GuardedListenerImpl() override { room->closeAll(); }

    bool poll(const Poco::Timespan& timeout, int mode) override
    {
        if (mode != SELECT_READ)
            return Poco::Net::ServerSocketImpl::poll(timeout, mode);
        return room->wait(sockfd(), std::chrono::microseconds(timeout.totalMicroseconds()), true);
    }

    Poco::Net::SocketImpl* acceptConnection(Poco::Net::SocketAddress& clientAddr) override
    {
        for (;;) {
            if (GuardedConnection* connection = room->next(clientAddr))
                return connection;
            if (sockfd() == POCO_INVALID_SOCKET)
                throw Poco::Net::NetException("The listener is closed");
            room->wait(sockfd(), std::chrono::milliseconds(250));
        }
    }

    void close() override
    {
        room->closeAll();
        Poco::Net::ServerSocketImpl::close();
    }

    const std::shared_ptr<WaitingRoom> room;
};

} // namespace

void GuardedListener::stopServer(Poco::Net::HTTPServer& server)
{
    if (auto* listener = dynamic_cast<GuardedListenerImpl*>(server.socket().impl()))
        listener->room->release();
    server.stopAll(true);
    endWaitingConnections(server.socket());
}

void GuardedListener::endWaitingConnections(const Poco::Net::Socket& socket)
{
    if (auto* listener = dynamic_cast<GuardedListenerImpl*>(socket.impl()))
        listener->room->closeAll();
}

GuardedListener::GuardedListener(const Limits& limits)
    : Poco::Net::ServerSocket(new GuardedListenerImpl(limits), true)
{
}

void GuardedListener::setPrivileged(PrivilegedTest test) const
{
    if (auto* listener = dynamic_cast<GuardedListenerImpl*>(impl()))
        listener->room->setPrivileged(std::move(test));
}

} // namespace platform
