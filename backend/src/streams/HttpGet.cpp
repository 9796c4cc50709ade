/*
 * Sends a GET for one address and leaves the answer's body open for reading. open() repeats hop()
 * until the answer is no redirect or one that may not be followed; hop() asks the guard, sends the
 * request and may send it again with a login. Each request() replaces the connection, the response
 * and the body stream together, so a stream or session reference taken earlier is no longer valid.
 * open() has to succeed before readChunk(), which reads through a pointer into the connection.
 */
#include "streams/HttpGet.h"

#include "core/OwnPortGuard.h"
#include "platform/TlsClientContext.h"
#include "streams/RelativeUrl.h"
#include "streams/SocketInterrupter.h"

#include <algorithm>

#include <Poco/Exception.h>
#include <Poco/Net/HTTPBasicCredentials.h>
#include <Poco/Net/HTTPCredentials.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPSClientSession.h>

namespace {

bool isRedirectStatus(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Host header value: the port only when it is not the scheme's default (a virtual host on
// another port needs it).
std::string hostHeader(const Poco::URI& uri)
{
    std::string host = uri.getHost();
    // Only an IPv6 literal has a colon in its host; the brackets keep it apart from the port, as
    // in [::1]:8080.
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
    // The destructor's body runs before the members are destroyed, so the interrupter lets go
    // while the connection still exists.
    if (options.interrupter)
        options.interrupter->detach();
}

const Poco::Net::HTTPResponse& HttpGet::open(const std::string& url)
{
    current = Poco::URI(url);
    redirects = 0;
    pending = Poco::URI();
    hop();
    while (isRedirect()) {
        Poco::URI next = location();
        // With the default limit of 5, a sixth redirect is not followed: its target goes to
        // pending, while current and response stay those of the redirect itself.
        if (redirects >= options.maxRedirects || (next.getScheme() != "http" && next.getScheme() != "https")) {
            pending = next;
            break;
        }
        current = next;
        ++redirects;
        hop();
    }
    return response;
}

void HttpGet::hop()
{
    // Asked again for each hop, since an accepted address can redirect to a refused one.
    if (options.guard) {
        const std::string refused =
            requestTargetProblem(*options.guard, current.getHost(), current.getPort(), options.timeout);
        if (!refused.empty())
            throw Refused(redirects > 0 ? "a redirect leads to a refused address: " + refused : refused);
    }
    request(false);
    // The user information is read from this hop's address. A second 401 is not retried and
    // becomes the answer.
    if (response.getStatus() == Poco::Net::HTTPResponse::HTTP_UNAUTHORIZED && !current.getUserInfo().empty()
        && Poco::Net::HTTPCredentials::isBasicCredentials(response.get("WWW-Authenticate", "")))
        request(true);
}

bool HttpGet::isRedirect() const
{
    const int status = response.getStatus();
    const bool redirectStatus = options.anyRedirectStatus ? status >= 300 && status <= 399 : isRedirectStatus(status);
    return redirectStatus && response.has("Location");
}

Poco::URI HttpGet::location() const
{
    Poco::URI next(current);
    resolveReferenceInPlace(next, response.get("Location"));
    return next;
}

HttpGet::BodyEnd HttpGet::readChunk(std::vector<std::uint8_t>& chunk, std::chrono::steady_clock::time_point deadline)
{
    std::streambuf& body = *bodyStream->rdbuf();
    size_t filled = 0;
    BodyEnd end = BodyEnd::Ended;
    try {
        while (filled < chunk.size()) {
            const std::streamsize held = body.in_avail();
            if (held <= 0) {
                // The deadline is looked at only when the buffer is empty, so a refill already
                // waiting can overrun it by up to the receive time-out.
                if (std::chrono::steady_clock::now() >= deadline) {
                    end = BodyEnd::TimedOut;
                    break;
                }
                // sgetc() refills the buffer, waiting if need be, but consumes nothing; the next
                // round finds the bytes through in_avail() and copies them.
                if (body.sgetc() == std::char_traits<char>::eof())
                    break;
                continue;
            }
            const auto want = static_cast<std::streamsize>(std::min<size_t>(held, chunk.size() - filled));
            filled += static_cast<size_t>(body.sgetn(reinterpret_cast<char*>(chunk.data() + filled), want));
        }
    } catch (const Poco::TimeoutException&) {
        end = BodyEnd::TimedOut;
    } catch (const Poco::Exception&) {
        // A reset or a broken TLS record ends the body like a close does.
    }
    // filled counts completed copies only, so what was read before an exception is still handed
    // over.
    chunk.resize(filled);
    return end;
}

void HttpGet::request(bool withLogin)
{
    if (options.interrupter)
        options.interrupter->detach();
    // The pointer leads into a stream the session owns, so it is cleared before the session goes.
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
    // set() replaces a header of the same name, so an extra header can override the ones above.
    for (const auto& [name, value] : options.extraHeaders)
        req.set(name, value);
    if (withLogin) {
        std::string user;
        std::string password;
        Poco::Net::HTTPCredentials::extractCredentials(current, user, password);
        Poco::Net::HTTPBasicCredentials(user, password).authenticate(req);
    }
    connection->sendRequest(req);
    // The session connects while sending, so its socket is attached only now, in time for the wait
    // for the answer.
    if (options.interrupter)
        options.interrupter->attach(connection->socket());
    response = Poco::Net::HTTPResponse();
    bodyStream = &connection->receiveResponse(response);
}
