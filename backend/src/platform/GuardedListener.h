#pragma once
#include "platform/GuardedConnection.h"

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>

#include <chrono>
#include <functional>
#include <string>

namespace Poco::Net {
class HTTPServer;
}

namespace platform {

// A listening socket for a thread-per-connection server (POCO's TCP and HTTP servers) that
// gives a server thread only to a connection whose request has arrived. The server's accept
// thread runs the listener's one wait over every connection that is waiting for its request
// (the server's poll of the listening socket); there each request must arrive within
// `headTimeout` (from the accept, or from the end of the connection's previous request) and
// its head must fit `maxHeadBytes`, or the connection is closed. A client address may hold
// `connectionsPerClient` connections at once (waiting or served), except the machine itself
// (127.0.0.1 and ::1, where a reverse proxy in front of the server connects from); at most
// `maxWaiting` connections wait at once, and when that many do, a newcomer takes the place of
// the oldest connection of the address that holds the most, if that address holds more than
// the newcomer's would. Of the server's `serverThreads`, `reservedThreads` are kept for
// requests that the privileged test lets in (the machine itself, a logged-in client): the
// others wait, their request read, until a thread is free. Refusals are logged on the
// logger `loggerName` as warnings, at most one line every 10 s. Copies share one socket.
class GuardedListener : public Poco::Net::ServerSocket {
public:
    struct Limits {
        GuardedConnection::Limits connection;
        std::chrono::milliseconds headTimeout{10000};
        unsigned connectionsPerClient = 16;
        unsigned maxWaiting = 512;
        unsigned serverThreads = 32;
        unsigned reservedThreads = 0;
        std::string loggerName = "WebPort";
    };

    // Whether a request may use the reserved threads; called on the server's accept thread
    // with the peer and the request's head.
    using PrivilegedTest = std::function<bool(const Poco::Net::SocketAddress& peer, const std::string& head)>;

    explicit GuardedListener(const Limits& limits);

    // Set before the server starts; without it no request is privileged.
    void setPrivileged(PrivilegedTest test) const;
    // Closes every connection that waits for its next request (a kept-alive client), and
    // each that comes later, while the port stays bound: a server that stops ends them at
    // once instead of when the listener goes. Does nothing for a socket that is no guarded
    // listener.
    static void endWaitingConnections(const Poco::Net::Socket& socket);
    // Stops a server on such a socket (stopAll, aborting what it serves) and ends its waiting
    // connections. The listener waits up to 5 s at a time for a connection, not the server's
    // 250 ms: a server stopped otherwise ends only then.
    static void stopServer(Poco::Net::HTTPServer& server);
};

} // namespace platform
