#pragma once
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>

namespace platform {

// Binds and listens. Address reuse is on, so a quick restart is not refused because of
// TIME_WAIT connections of the previous run, and port reuse is off, so a second listener on
// the same port (a second instance) fails with "address in use". Throws the framework's
// exception on failure.
void bindListener(Poco::Net::ServerSocket& socket, const Poco::Net::SocketAddress& address, int backlog);

} // namespace platform
