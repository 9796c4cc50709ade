#pragma once
#include "platform/GuardedConnection.h"

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/TCPServer.h>

namespace platform {

// A listening socket whose accepted connections are guarded connections: the head of each
// request has a deadline and a size cap, and each client address may hold only so many
// connections at once, except the machine itself (127.0.0.1 and ::1, where a reverse proxy
// in front of the server connects from). The server that accepts from it refuses (closes at once) a connection
// beyond the client's share through connectionFilter(). Copies share one socket.
class GuardedListener : public Poco::Net::ServerSocket {
public:
    struct Limits {
        GuardedConnection::Limits head;
        unsigned connectionsPerClient = 16;
    };

    explicit GuardedListener(const Limits& limits);

    // For the server's setConnectionFilter; logs a refusal as a warning (at most once every
    // 10 s, with the count since the last one).
    Poco::Net::TCPServerConnectionFilter::Ptr connectionFilter() const;
};

} // namespace platform
