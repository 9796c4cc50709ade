#include "streams/HttpGet.h"

#include "platform/TlsClientContext.h"
#include "streams/SocketInterrupter.h"

#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPSClientSession.h>

namespace {

bool isRedirect(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Host header value: the port only when it is not the scheme's default (a virtual host on
// another port needs it).
std::string hostHeader(const Poco::URI& uri)
{
    std::string host = uri.getHost();
    if (host.find(':') != std::string::npos)
        host = "[" + host + "]";
    const unsigned short defaultPort = uri.getScheme() == "https" ? 443 : 80;
    if (uri.getPort() != defaultPort)
        host += ":" + std::to_string(uri.getPort());
    return host;
}

} // namespace

HttpGet::HttpGet(Options opts)
    : options(std::move(opts))
{
}

HttpGet::~HttpGet()
{
    if (options.interrupter)
        options.interrupter->detach();
}

const Poco::Net::HTTPResponse& HttpGet::open(const std::string& url)
{
    current = Poco::URI(url);
    request();
    for (int hop = 0; hop < options.maxRedirects && isRedirect(response.getStatus()) && response.has("Location");
         ++hop) {
        std::string location = response.get("Location");
        // The framework resolves a network-path reference ("//host/path") as a path.
        if (location.rfind("//", 0) == 0)
            location.insert(0, current.getScheme() + ":");
        Poco::URI next(current);
        next.resolve(location);
        if (next.getScheme() != "http" && next.getScheme() != "https")
            break;
        current = next;
        request();
    }
    return response;
}

void HttpGet::request()
{
    if (options.interrupter)
        options.interrupter->detach();
    bodyStream = nullptr;
    connection.reset();
    if (current.getScheme() == "https") {
        if (!tls)
            tls = platform::makeTlsClientContext();
        connection = std::make_unique<Poco::Net::HTTPSClientSession>(current.getHost(), current.getPort(), tls);
    } else {
        connection = std::make_unique<Poco::Net::HTTPClientSession>(current.getHost(), current.getPort());
    }
    const Poco::Timespan timeout(std::chrono::duration_cast<std::chrono::microseconds>(options.timeout).count());
    connection->setTimeout(timeout, timeout, timeout);

    std::string target = current.getPathAndQuery();
    if (target.empty() || target.front() != '/')
        target.insert(0, "/");
    Poco::Net::HTTPRequest req(Poco::Net::HTTPRequest::HTTP_GET, target, Poco::Net::HTTPMessage::HTTP_1_1);
    req.set("User-Agent", options.userAgent);
    req.set("Accept", "*/*");
    req.set("Host", hostHeader(current));
    connection->sendRequest(req);
    if (options.interrupter)
        options.interrupter->attach(connection->socket());
    response = Poco::Net::HTTPResponse();
    bodyStream = &connection->receiveResponse(response);
}
