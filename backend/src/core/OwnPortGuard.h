#pragma once
#include <Poco/Net/IPAddress.h>
#include <Poco/Net/SocketAddress.h>

#include <chrono>
#include <cstdint>
#include <set>
#include <string>

class SettingsStore;

// Keeps every request the program sends itself (webhooks and their test, alarm mail, update
// transfers) away from its own web and control ports: a webhook aimed at 127.0.0.1:9157
// would otherwise reach the API as a local client and could change the settings. A target is
// refused when its port is one of the program's and its host, resolved, is any address of
// this machine: loopback, the wildcard address, or an address of one of its interfaces.
// Immutable; any thread; nothing throws.
class OwnPortGuard {
public:
    // The web port and the two control ports the settings name (their defaults without
    // settings), whether the control ports are enabled or not.
    explicit OwnPortGuard(const SettingsStore* settings);
    explicit OwnPortGuard(std::set<std::uint16_t> ports);

    // Why no request may go to host:port, or empty when it may. A name that cannot be resolved
    // on one of the program's ports is refused as well (the connection would resolve it again).
    std::string problem(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout) const;
    // The same for an address already resolved (the one a client is about to connect to).
    std::string problem(const Poco::Net::SocketAddress& address) const;

    const std::set<std::uint16_t>& ports() const { return ownPorts; }

    // Loopback (an IPv4-mapped one included), the wildcard, or an address of an interface.
    static bool isThisMachine(const Poco::Net::IPAddress& address);

private:
    std::set<std::uint16_t> ownPorts;
};

// A link-local address (169.254.0.0/16, fe80::/10) is where cloud hosts answer with their
// machine's credentials, and no receiver of alarms or source of streams lives there: why no
// request may go to `host` when it is one or resolves to one, or empty when it may. A name
// that cannot be resolved is left to the connection, which says why. Nothing throws.
std::string linkLocalProblem(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout);

// The two refusals together: the logger's own ports on this machine, then link-local hosts.
std::string requestTargetProblem(const OwnPortGuard& guard, const std::string& host, std::uint16_t port,
                                 std::chrono::milliseconds timeout);

// The host a stream address connects to (http, https, rtsp and every other scheme with a
// host, not udp or rtp, which receive), judged as requestTargetProblem judges a request's:
// why the logger may not record from `url`, or empty. With `names` false only hosts written
// as addresses (and "localhost") are judged, so that nothing waits on name resolution; an
// address that cannot be read is left to the address rules.
std::string streamTargetProblem(const OwnPortGuard& guard, const std::string& url, bool names,
                                std::chrono::milliseconds timeout);
