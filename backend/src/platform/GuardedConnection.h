#pragma once
#include "platform/ClientSlots.h"

#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/StreamSocketImpl.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace platform {

// One accepted connection of a guarded listener. The head of each request (request line and
// headers, up to the empty line) must arrive within `headTimeout` of its first byte and may
// not be longer than `maxHeadBytes`; otherwise the receive fails (a time-out, or a message
// error), so a client that sends slowly or without end holds its server thread for a few
// seconds at most. Bodies are read without these limits: their size is the handler's
// business. The connection holds its client's slot while it is open.
// Used by the one server thread that serves the connection; close may come from another.
class GuardedConnection : public Poco::Net::StreamSocketImpl {
public:
    struct Limits {
        std::chrono::milliseconds headTimeout{10000};
        std::size_t maxHeadBytes = 32768;
    };

    // Takes over the accepted socket `fd`; `admitted` says whether the client's slot was
    // taken (and is to be given back).
    GuardedConnection(poco_socket_t fd, const Limits& limits, std::shared_ptr<ClientSlots> slots, std::string client,
                      bool admitted);

    // Whether the client was within its share of connections when this one was accepted.
    bool admitted() const { return admittedAtAccept; }
    const std::string& client() const { return clientAddress; }

    // The next bytes on the connection begin a new request, whose head gets the limits
    // again. Does nothing for a socket that is no guarded connection.
    static void startNextRequest(Poco::Net::StreamSocket& socket);

    using Poco::Net::StreamSocketImpl::receiveBytes;
    int receiveBytes(void* buffer, int length, int flags = 0) override;
    void close() override;

protected:
    ~GuardedConnection() override;

private:
    void waitForHead();
    void scanHead(const char* data, int size);
    void releaseSlot();

    const Limits limits;
    std::shared_ptr<ClientSlots> slots;
    const std::string clientAddress;
    const bool admittedAtAccept;
    bool holdsSlot;

    // The head being read: whether it is, since when its deadline runs, how long it is so
    // far, and where the scan stands (blank lines before a request do not end a head).
    bool inHead = true;
    bool started = false;
    std::chrono::steady_clock::time_point deadline;
    std::size_t headBytes = 0;
    bool sawText = false;
    bool atLineStart = false;
};

} // namespace platform
