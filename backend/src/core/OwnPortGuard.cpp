/*
 * Decides whether a host and port may be connected to, answering with a reason or an empty string.
 * OwnPortGuard compares the port with its set first and only then asks whether the address belongs
 * to this machine; linkLocalProblem looks at the address alone. requestTargetProblem joins both,
 * and streamTargetProblem takes host and port from a URL before handing them to it. Names are
 * resolved with the caller's timeout.
 */
#include "core/OwnPortGuard.h"

#include "core/BuildInfo.h"
#include "core/SettingsStore.h"
#include "platform/HostLookup.h"

#include <Poco/Net/NetworkInterface.h>
#include <Poco/URI.h>

#include <cstring>

namespace {

// The control ports when there are no settings: the settings' own defaults.
constexpr std::uint16_t kDefaultUdpPort = 9263;
constexpr std::uint16_t kDefaultWsPort = 9264;

std::string refusal(const std::string& target)
{
    return target + " is one of this logger's own ports on this machine; the logger sends no request there";
}

// The same address whatever the scope: a resolved name carries none, an interface's
// link-local address does.
bool sameAddress(const Poco::Net::IPAddress& a, const Poco::Net::IPAddress& b)
{
    // The lengths are compared first so that memcmp reads within both addresses.
    return a.family() == b.family() && a.length() == b.length() && std::memcmp(a.addr(), b.addr(), a.length()) == 0;
}

} // namespace

OwnPortGuard::OwnPortGuard(const SettingsStore* settings)
    : ownPorts{buildinfo::webPort, settings ? settings->udpPort() : kDefaultUdpPort,
               settings ? settings->wsPort() : kDefaultWsPort}
{
}

OwnPortGuard::OwnPortGuard(std::set<std::uint16_t> ports)
    : ownPorts(std::move(ports))
{
}

bool OwnPortGuard::isThisMachine(const Poco::Net::IPAddress& address)
{
    // An IPv4 address in IPv6 form would not match an interface's IPv4 entry, whose family
    // differs.
    const Poco::Net::IPAddress plain = platform::unmappedAddress(address);
    if (plain.isLoopback() || plain.isWildcard())
        return true;
    try {
        // The second argument takes in interfaces that are down as well.
        for (const Poco::Net::NetworkInterface& nic : Poco::Net::NetworkInterface::list(true, false)) {
            for (const auto& entry : nic.addressList())
                if (sameAddress(entry.get<Poco::Net::NetworkInterface::IP_ADDRESS>(), plain))
                    return true;
        }
    } catch (...) {
        return true; // unknown: this machine it may be
    }
    return false;
}

std::string OwnPortGuard::problem(const Poco::Net::SocketAddress& address) const
{
    if (!ownPorts.count(address.port()) || !isThisMachine(address.host()))
        return std::string();
    return refusal(address.toString());
}

std::string OwnPortGuard::problem(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout) const
{
    // Other ports return before any name is resolved, so they cost no wait.
    if (!ownPorts.count(port))
        return std::string();
    const std::string target = host + ":" + std::to_string(port);
    std::string error;
    const std::vector<Poco::Net::SocketAddress> addresses = platform::resolveHost(host, port, timeout, error);
    if (addresses.empty())
        return "cannot tell whether " + target + " is this logger itself: " + (error.empty() ? "no address" : error);
    // One address of this machine is enough to refuse, since the connection may choose any of
    // them.
    for (const Poco::Net::SocketAddress& address : addresses)
        if (isThisMachine(address.host()))
            return refusal(target);
    return std::string();
}

std::string linkLocalProblem(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout)
{
    // The error text is not used: no addresses means an empty loop and no objection.
    std::string error;
    for (const Poco::Net::SocketAddress& address : platform::resolveHost(host, port, timeout, error))
        if (platform::unmappedAddress(address.host()).isLinkLocal())
            return host + " is a link-local address (" + address.host().toString()
                   + "); the logger sends no request there";
    return std::string();
}

std::string requestTargetProblem(const OwnPortGuard& guard, const std::string& host, std::uint16_t port,
                                 std::chrono::milliseconds timeout)
{
    // On one of the own ports both checks resolve the host, each with the full timeout.
    const std::string own = guard.problem(host, port, timeout);
    return own.empty() ? linkLocalProblem(host, port, timeout) : own;
}

std::string streamTargetProblem(const OwnPortGuard& guard, const std::string& url, bool names,
                                std::chrono::milliseconds timeout)
{
    try {
        const Poco::URI uri(url);
        const std::string scheme = uri.getScheme();
        if (uri.getHost().empty() || scheme == "udp" || scheme == "rtp")
            return std::string();
        Poco::Net::IPAddress literal;
        // With names false, "localhost" and written addresses go on to be judged, while a host
        // such as "studio" returns empty here.
        if (!names && uri.getHost() != "localhost" && !Poco::Net::IPAddress::tryParse(uri.getHost(), literal))
            return std::string();
        // A URL without a port gets its scheme's well-known one, 80 for http, so the guard still
        // has a number to compare.
        return requestTargetProblem(guard, uri.getHost(), uri.getPort(), timeout);
    } catch (const std::exception&) {
        return std::string();
    }
}
