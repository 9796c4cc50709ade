#pragma once
#include <set>
#include <string>

namespace Poco::Net {
class HTTPRequest;
class HTTPServerRequest;
class IPAddress;
} // namespace Poco::Net

// Which requests come from this machine, and which come from a page of another site: the
// loopback exemption of the web port's login gate and the Origin check of its
// state-changing requests (the control ports use the same). Immutable after construction;
// any thread; nothing throws. Logs on "UiAuth".
//
// Loopback exemption: a client on this machine counts as local only when its Host header
// names this machine (or it sends none); a browser page of another site that reaches us
// through a rebound DNS name counts as remote, and so does a request that a reverse proxy
// passes on (it carries "Forwarded", "X-Forwarded-For" or "X-Real-IP", whatever their values).
//
// Test setting: the environment variable VEXMORA_TEST_REMOTE_CLIENTS, a comma-separated
// list of IPv4 or IPv6 addresses, makes clients with those addresses count as remote even
// on a loopback address (tests bind their client to 127.0.0.2). It can only take the
// exemption away, never grant it; it is read when the policy is made and logged as a
// warning.
class LocalRequestPolicy {
public:
    LocalRequestPolicy();

    // Whether a peer of any of our ports (a datagram's sender too) is on a loopback address
    // and not listed by the test setting.
    bool isLoopbackPeer(const Poco::Net::IPAddress& peer) const;
    // Whether the TCP peer is on a loopback address (and not listed by the test setting).
    bool isLoopbackClient(const Poco::Net::HTTPServerRequest& request) const;
    // The loopback exemption: a loopback client whose Host header names this machine, in a
    // request that no proxy forwarded.
    bool isLocalRequest(const Poco::Net::HTTPServerRequest& request) const;
    // Whether a reverse proxy passed the request on: it carries "Forwarded",
    // "X-Forwarded-For" or "X-Real-IP", whatever their values.
    static bool forwardedByProxy(const Poco::Net::HTTPRequest& request);

    // Passes a request without Origin, or one whose Origin names the host and port of its
    // Host header (the default port of the scheme may be left out on either side).
    static bool checkOrigin(const Poco::Net::HTTPRequest& request);

    // 127.0.0.0/8, ::1 and the IPv4-mapped form of a 127.x address.
    static bool isLoopbackAddress(const Poco::Net::IPAddress& address);
    // Whether a Host header (with or without a port) names this machine: localhost, a
    // loopback address, the address the connection arrived at, or the machine's host name.
    // An absent (empty) header passes: browsers always send one.
    static bool hostNamesThisMachine(const std::string& hostHeader, const Poco::Net::IPAddress& localAddress);
    // Cuts a trailing ":80" or ":443" from a text longer than that suffix.
    static std::string stripDefaultPort(const std::string& host);

private:
    std::set<std::string> treatedAsRemote;
};
