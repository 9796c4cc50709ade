#pragma once
#include "core/Log.h"
#include "core/TextUtil.h"
#include "core/WorkerThread.h"

#include <Poco/Logger.h>
#include <Poco/Net/DatagramSocket.h>
#include <Poco/Net/SocketAddress.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

// A bound UDP socket with a receive thread that waits for datagrams one poll interval at a
// time and hands each to the handler (on the receive thread). Owned by its server; its stop
// cuts the wait short and joins the thread.
class UdpListener {
public:
    using Handler = std::function<void(const std::string& text, const Poco::Net::SocketAddress& sender)>;

    UdpListener(std::uint16_t port, Handler handler, Poco::Logger& logger)
        : port(port)
        , handler(std::move(handler))
        , logger(logger)
    {
        // Ends the receive thread's poll at once: on Linux a read shutdown of a bound UDP socket
        // wakes its poll (and every later one) even though the call itself reports ENOTCONN.
        receiver.setWake([this] {
            try {
                socket.impl()->shutdownReceive();
            } catch (...) {
            }
        });
    }

    ~UdpListener() { stop(); }

    UdpListener(const UdpListener&) = delete;
    UdpListener& operator=(const UdpListener&) = delete;

    bool start(std::string* error)
    {
        if (receiver.running())
            return true;
        if (receiver.joinable()) {
            if (error)
                *error = "the previous thread has not been joined yet -- call stop() from another thread first";
            return false;
        }
        try {
            socket = Poco::Net::DatagramSocket(Poco::Net::SocketAddress::IPv4);
            // No address reuse: on Linux two reusing sockets would share the port and split
            // the commands between them; a port conflict must show.
            socket.bind(Poco::Net::SocketAddress("0.0.0.0", port), false, false);
            socket.setBlocking(false);
            port = socket.address().port();
            receiver.start([this] { run(); });
            return true;
        } catch (const std::exception& e) {
            try {
                socket.close();
            } catch (...) {
            }
            if (error)
                *error = exceptionText(e);
        } catch (...) {
            try {
                socket.close();
            } catch (...) {
            }
            if (error)
                *error = "an exception of an unknown type";
        }
        return false;
    }

    void stop()
    {
        receiver.stop();
        try {
            socket.close();
        } catch (...) {
        }
    }

    std::uint16_t boundPort() const { return port; }

private:
    // The receive thread's body. Whatever escapes the loop (only what is no standard
    // exception can) ends the thread, not the process: recording goes on without UDP control.
    void run()
    {
        try {
            receiveLoop();
        } catch (const std::exception& e) {
            LOG_FATAL(logger, "UDP listener thread aborted: " + exceptionText(e));
        } catch (...) {
            LOG_FATAL(logger, "UDP listener thread aborted: an exception of an unknown type");
        }
    }

    void receiveLoop()
    {
        char buf[1025];
        while (receiver.running()) {
            try {
                if (!socket.poll(Poco::Timespan(pollMs * 1000), Poco::Net::Socket::SELECT_READ))
                    continue;
                Poco::Net::SocketAddress sender;
                int n = socket.receiveFrom(buf, sizeof buf, sender);
                if (n > 1024) // longer than a command can be
                    continue;
                if (n > 0) {
                    try {
                        handler(std::string(buf, static_cast<size_t>(n)), sender);
                    } catch (const std::exception& e) {
                        LOG_WARNING(logger, "UDP datagram handler failed: " + exceptionText(e));
                    }
                }
            } catch (const std::exception& e) {
                if (!receiver.running())
                    break;
                LOG_WARNING(logger, "UDP receive error: " + exceptionText(e));
                receiver.sleepFor(std::chrono::milliseconds(100));
            }
        }
    }

    std::uint16_t port;
    Handler handler;
    Poco::Logger& logger;
    std::int64_t pollMs = 1000;
    Poco::Net::DatagramSocket socket;
    WorkerThread receiver; // polls the socket; started by start, joined by stop
};
