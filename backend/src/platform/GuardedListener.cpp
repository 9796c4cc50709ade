#include "platform/GuardedListener.h"

#include <Poco/Logger.h>
#include <Poco/Net/ServerSocketImpl.h>
#include <Poco/Net/SocketAddress.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <set>

#include <sys/socket.h>

namespace platform {

namespace {

// Accepts like the framework does, but hands out guarded connections.
class GuardedListenerImpl : public Poco::Net::ServerSocketImpl {
public:
    explicit GuardedListenerImpl(const GuardedListener::Limits& limits)
        : limits(limits)
        , slots(std::make_shared<ClientSlots>(limits.connectionsPerClient,
                                              std::set<std::string>{"127.0.0.1", "::1"}))
    {
    }

    Poco::Net::SocketImpl* acceptConnection(Poco::Net::SocketAddress& clientAddr) override
    {
        sockaddr_storage buffer {};
        auto* address = reinterpret_cast<sockaddr*>(&buffer);
        poco_socklen_t length = sizeof buffer;
        poco_socket_t fd;
        do {
            length = sizeof buffer;
            fd = ::accept4(sockfd(), address, &length, SOCK_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0)
            error();
        clientAddr = Poco::Net::SocketAddress(address, length);
        const std::string client = clientAddr.host().toString();
        return new GuardedConnection(fd, limits.head, slots, client, slots->take(client));
    }

    unsigned perClient() const { return limits.connectionsPerClient; }

private:
    const GuardedListener::Limits limits;
    const std::shared_ptr<ClientSlots> slots;
};

class ClientShareFilter : public Poco::Net::TCPServerConnectionFilter {
public:
    explicit ClientShareFilter(unsigned share)
        : share(share)
    {
    }

    bool accept(const Poco::Net::StreamSocket& socket) override
    {
        const auto* connection = dynamic_cast<const GuardedConnection*>(socket.impl());
        if (!connection || connection->admitted())
            return true;
        noteRefusal(connection->client());
        return false;
    }

private:
    void noteRefusal(const std::string& client)
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++refused;
        const auto now = std::chrono::steady_clock::now();
        if (logged && now - lastLog < std::chrono::seconds(10))
            return;
        Poco::Logger::get("WebPort").warning("Refused " + std::to_string(refused) + " connection(s), the last from "
                                             + client + ": a client may hold " + std::to_string(share)
                                             + " connections at once");
        refused = 0;
        logged = true;
        lastLog = now;
    }

    const unsigned share;
    std::mutex mutex;
    unsigned refused = 0;
    bool logged = false;
    std::chrono::steady_clock::time_point lastLog;
};

} // namespace

GuardedListener::GuardedListener(const Limits& limits)
    : Poco::Net::ServerSocket(new GuardedListenerImpl(limits), true)
{
}

Poco::Net::TCPServerConnectionFilter::Ptr GuardedListener::connectionFilter() const
{
    const auto* listener = dynamic_cast<const GuardedListenerImpl*>(impl());
    return new ClientShareFilter(listener ? listener->perClient() : 0);
}

} // namespace platform
