/*
 * Two questions about a request are answered here from its addresses and headers: was it made on
 * this machine, and does its Origin agree with its Host. The first narrows step by step: the peer
 * must be on a loopback address the test setting does not list, no proxy header may be present,
 * and the Host header must name this machine. A request whose address or headers cannot be read
 * gets the negative answer. The only state is the address set built in the constructor, so calls
 * need neither a lock nor an order.
 */
#include "remote/LocalRequestPolicy.h"

#include "core/Log.h"
#include "core/TextUtil.h"
#include "platform/HostLookup.h"
#include "remote/RequestWarnings.h"

#include <Poco/Logger.h>
#include <Poco/Net/DNS.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/String.h>
#include <Poco/URI.h>

#include <cstdlib>

namespace {

Poco::Logger& authLogger()
{
    return Poco::Logger::get("UiAuth");
}

// Addresses that the test setting makes count as remote.
std::set<std::string> addressesTreatedAsRemote()
{
    std::set<std::string> out;
    const char* text = std::getenv("VEXMORA_TEST_REMOTE_CLIENTS");
    if (!text || !*text)
        return out;
    std::string item;
    for (const char* p = text;; ++p) {
        if (*p == ',' || *p == '\0') {
            item = trim(item);
            Poco::Net::IPAddress address;
            // Kept in the form the address prints itself, because isLoopbackPeer looks up
            // peer.toString(); an IPv6 address spelled differently in the setting still matches.
            if (Poco::Net::IPAddress::tryParse(item, address))
                out.insert(address.toString());
            item.clear();
            if (*p == '\0')
                break;
        } else {
            item += *p;
        }
    }
    LOG_WARNING(authLogger(), "Test setting VEXMORA_TEST_REMOTE_CLIENTS is set: " + std::to_string(out.size())
                                  + " loopback address(es) count as remote clients");
    return out;
}

// The host name of a Host header in lower case, without brackets, port and a final dot;
// empty when the header is not of the form host[:port].
std::string hostNameOf(const std::string& header)
{
    std::string name;
    std::string rest;
    // Brackets mark an IPv6 literal, whose own colons must not be taken for the port: "[::1]:8080"
    // splits into the name "::1" and the rest ":8080".
    if (!header.empty() && header[0] == '[') {
        const size_t close = header.find(']');
        if (close == std::string::npos)
            return std::string();
        name = header.substr(1, close - 1);
        rest = header.substr(close + 1);
    } else {
        // Without brackets one colon starts the port, so "localhost:8080" gives "localhost" and
        // ":8080". A second colon means a bare IPv6 address, where the port cannot be told apart,
        // and the header is rejected.
        const size_t colon = header.find(':');
        if (colon != std::string::npos && header.find(':', colon + 1) != std::string::npos)
            return std::string();
        name = header.substr(0, colon);
        rest = colon == std::string::npos ? std::string() : header.substr(colon);
    }
    // After the name only a colon and digits may follow. A colon with no digits passes; "[::1]x"
    // does not.
    if (!rest.empty() && (rest[0] != ':' || rest.find_first_not_of("0123456789", 1) != std::string::npos))
        return std::string();
    // Must come before the character check, which lists lower-case letters only, and before the
    // caller's comparisons.
    Poco::toLowerInPlace(name);
    // A name or an address literal, nothing around it: the address parser would take
    // "127.0.0.1 evil" for 127.0.0.1.
    const char* allowed = header[0] == '[' ? "0123456789abcdef:." : "abcdefghijklmnopqrstuvwxyz0123456789-._";
    if (name.find_first_not_of(allowed) != std::string::npos)
        return std::string();
    if (!name.empty() && name.back() == '.')
        name.pop_back();
    return name;
}

} // namespace

LocalRequestPolicy::LocalRequestPolicy()
    : treatedAsRemote(addressesTreatedAsRemote())
{
}

bool LocalRequestPolicy::isLoopbackAddress(const Poco::Net::IPAddress& address)
{
    return platform::unmappedAddress(address).isLoopback();
}

bool LocalRequestPolicy::isLoopbackPeer(const Poco::Net::IPAddress& peer) const
{
    if (!treatedAsRemote.empty() && treatedAsRemote.count(peer.toString()))
        return false;
    return isLoopbackAddress(peer);
}

bool LocalRequestPolicy::isLoopbackClient(const Poco::Net::HTTPServerRequest& request) const
{
    try {
        return isLoopbackPeer(request.clientAddress().host());
    } catch (const Poco::Exception& e) {
        LOG_WARNING(authLogger(), "clientAddress() failed: " + e.displayText());
    } catch (...) {
    }
    // Both handlers end up here: a client whose address cannot be read gets no exemption.
    return false;
}

bool LocalRequestPolicy::hostNamesThisMachine(const std::string& hostHeader, const Poco::Net::IPAddress& localAddress)
{
    // A missing header and a malformed one differ: the first passes here, the second comes back
    // from hostNameOf as an empty name and is refused below.
    if (hostHeader.empty())
        return true;
    const std::string name = hostNameOf(hostHeader);
    if (name.empty())
        return false;
    if (name == "localhost")
        return true;
    Poco::Net::IPAddress literal;
    // An address literal is decided here for good and never compared with the host name. The
    // address the connection arrived at counts too, as when the UI is opened on this machine by
    // its network address.
    if (Poco::Net::IPAddress::tryParse(name, literal))
        return isLoopbackAddress(literal) || literal == localAddress;
    try {
        return name == Poco::toLower(Poco::Net::DNS::hostName());
    } catch (...) {
        return false;
    }
}

bool LocalRequestPolicy::isLocalRequest(const Poco::Net::HTTPServerRequest& request) const
{
    if (!isLoopbackClient(request))
        return false;
    try {
        // A reverse proxy on this machine connects from loopback on behalf of any client.
        if (forwardedByProxy(request))
            return false;
        return hostNamesThisMachine(request.get("Host", std::string()), request.serverAddress().host());
    } catch (...) {
        return false;
    }
}

bool LocalRequestPolicy::forwardedByProxy(const Poco::Net::HTTPRequest& request)
{
    // Each header a proxy may name its client in (nginx's X-Real-IP as well).
    for (const char* header : {"Forwarded", "X-Forwarded-For", "X-Real-IP"})
        if (request.has(header))
            return true;
    return false;
}

bool LocalRequestPolicy::checkOrigin(const Poco::Net::HTTPRequest& request)
{
    std::string origin;
    std::string host;
    try {
        origin = request.get("Origin", std::string());
    } catch (const std::exception& e) {
        requestWarning(request, authLogger(), "Origin header read failed: " + exceptionText(e));
        return false;
    }
    if (origin.empty())
        return true;
    try {
        host = request.get("Host", std::string());
    } catch (const std::exception& e) {
        requestWarning(request, authLogger(), "Host header read failed: " + exceptionText(e));
        return false;
    }
    // Unlike in hostNamesThisMachine, an empty Host fails here: there is nothing to compare the
    // Origin with.
    if (host.empty())
        return false;
    std::string originHostPort;
    try {
        const Poco::URI uri(origin);
        // An IPv6 literal comes without its brackets; the Host header has them.
        originHostPort = uri.getHost().find(':') == std::string::npos ? uri.getHost() : "[" + uri.getHost() + "]";
        if (uri.getPort() != 0)
            originHostPort += ":" + std::to_string(uri.getPort());
    } catch (const Poco::SyntaxException& e) {
        requestWarning(request, authLogger(),
                       "Unparseable Origin '" + escapeForLog(origin) + "': " + escapeForLog(e.displayText()));
        return false;
    } catch (const Poco::Exception& e) {
        requestWarning(request, authLogger(), "Origin parse failed: " + escapeForLog(e.displayText()));
        return false;
    }
    // Both sides are cut, so "box:80" from the Origin equals a Host of "box" or "box:80", while
    // "box:8080" needs the same port in the Host header.
    if (stripDefaultPort(originHostPort) == stripDefaultPort(host))
        return true;
    requestWarning(request, authLogger(),
                   "Cross-origin request refused: Origin '" + escapeForLog(origin) + "' != Host '" + escapeForLog(host)
                       + "'");
    return false;
}

std::string LocalRequestPolicy::stripDefaultPort(const std::string& host)
{
    // At most one suffix is cut. A bracketed literal without a port, such as "[fe80::80]", ends in
    // its bracket and stays whole.
    for (const std::string suffix : {":80", ":443"}) {
        if (host.size() > suffix.size() && host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0)
            return host.substr(0, host.size() - suffix.size());
    }
    return host;
}
