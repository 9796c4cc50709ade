#pragma once
#include "platform/RequestFrame.h"

#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/StreamSocketImpl.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace platform {

class GuardedConnection;

// What a guarded connection tells the listener that accepted it, from the server thread
// that served it.
class ConnectionOwner {
public:
    virtual ~ConnectionOwner() = default;
    // The server thread lets the connection go: back to its listener to wait for its next
    // request when asked `again` and the listener still listens (true: the listener takes
    // the socket over with takeOver), else for good (false: it is being closed).
    virtual bool letGo(GuardedConnection& connection, bool again) = 0;
    // A served connection is destroyed without having been closed (a server that dropped it).
    virtual void dropped(GuardedConnection& connection) = 0;
    // The server thread has the connection's next request already (a client that asks again
    // at once): whether it may serve it too, or must give the connection back so that
    // requests waiting for a thread go first.
    virtual bool mayServeNext(GuardedConnection& connection) = 0;
};

// One accepted connection of a guarded listener. While it waits for a request it holds no
// server thread: the listener reads the request into the connection's buffer (readArrived)
// and hands the connection to a server thread only once the request's head, and a body of
// up to `maxBufferedBody` bytes, have arrived (requestReady); a client that waits for
// "100 Continue" before its body is told to go on by the listener. The server thread's reads then
// get this request's bytes and never a byte of the next one; once the request's answer is
// complete (startNextRequest), the server's wait for a next request gives the client
// `nextRequestGrace` to have sent the whole of its next request, which the same thread then
// serves when no other request waits for one (a poller that asks again at once costs no
// hand-over); otherwise the wait is answered "none", and closing the connection hands it
// back to the listener instead, so a client that keeps its connection open waits without a
// thread too. A body longer than the buffer is
// read by the server thread, and a framing error in it fails that read.
class GuardedConnection : public Poco::Net::StreamSocketImpl {
public:
    struct Limits {
        std::chrono::milliseconds nextRequestGrace{5};
        std::size_t maxHeadBytes = 32768;
        std::size_t maxBufferedBody = 65536;
        // After its one request the connection carries a stream of its own (a WebSocket):
        // the bytes after the request go to whoever reads them.
        bool streamAfterRequest = false;
    };

    // Takes over the accepted socket `fd`.
    GuardedConnection(poco_socket_t fd, const Poco::Net::SocketAddress& peer, const Limits& limits,
                      std::shared_ptr<ConnectionOwner> owner);

    const Poco::Net::SocketAddress& peer() const { return peerAddress; }
    // The request at hand.
    const RequestFrame& request() const { return frame; }

    // For the listener, while the connection waits:
    // Reads what has arrived, without waiting, until the request is ready; false when the
    // peer closed the connection or it failed.
    bool readArrived();
    // Whether the request is for a server thread now: complete, refused, broken, with a full
    // buffer of body, or waiting for a "100 Continue" that could not be sent.
    bool requestReady() const;
    // The connection goes to a server thread.
    void startServing();
    // For the owner, in letGo: a new connection that waits for the next request on this
    // one's socket, with the bytes received after its request; this one no longer has the
    // socket. (The served object ends with the server thread's last reference, wherever that
    // is; the waiting one belongs to the listener alone.)
    GuardedConnection* takeOver();
    // Closes the connection for good without asking the owner (the listener closes it).
    void closeWaiting();

    // For the server thread: the answer to the request is complete. Does nothing for a
    // socket that is no guarded connection.
    static void startNextRequest(Poco::Net::StreamSocket& socket);
    // Why the request at hand cannot be trusted (its framing), or empty; empty for a socket
    // that is no guarded connection.
    static std::string problemOf(Poco::Net::StreamSocket& socket);

    using Poco::Net::StreamSocketImpl::receiveBytes;
    int receiveBytes(void* buffer, int length, int flags = 0) override;
    bool poll(const Poco::Timespan& timeout, int mode) override;
    void close() override;

protected:
    ~GuardedConnection() override;

private:
    enum class Stage { Waiting, Serving, Answered };

    // What the server's reference counting does not show a thread sanitizer (the framework
    // is not built for it): the thread that destroys a connection comes after its last use.
    class Published;

    // Feeds the buffered bytes after the request's own to the request, as far as they belong
    // to it.
    void take();
    void continueBody();
    bool pastRequest() const;
    // Starts the next request on the bytes after this one's and reads until it is ready or
    // the grace has passed; false then (or when the peer left), with every byte after the
    // last request kept for the listener.
    bool nextRequestArrived();

    const Poco::Net::SocketAddress peerAddress;
    const Limits limits;
    std::shared_ptr<ConnectionOwner> owner;
    Stage stage = Stage::Waiting;
    bool comeBack = false; // the server asked for a next request: the close hands the connection back
    bool continued = false; // "100 Continue" was sent for the request at hand
    RequestFrame frame;
    // Bytes received and not yet read by the server: first `ownBytes` of the request at hand,
    // then what came after them.
    std::string buffered;
    std::size_t ownBytes = 0;
};

} // namespace platform
