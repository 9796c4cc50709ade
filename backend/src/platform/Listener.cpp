#include "platform/Listener.h"

namespace platform {

void bindListener(Poco::Net::ServerSocket& socket, const Poco::Net::SocketAddress& address, int backlog)
{
    // Never the two-argument bind: it turns SO_REUSEPORT on as well.
    socket.bind(address, /*reuseAddress=*/true, /*reusePort=*/false);
    socket.listen(backlog);
}

} // namespace platform
