#pragma once
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/URI.h>

#include <chrono>
#include <cstdint>
#include <istream>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

class OwnPortGuard;
class SocketInterrupter;

// One GET of a stream address over HTTP or HTTPS that follows redirects, holding the
// connection while the caller reads the body. HTTPS verifies the chain and the host name
// (platform/TlsClientContext.h). Used on one thread; a new object per connection attempt.
class HttpGet {
public:
    struct Options {
        std::string userAgent;
        std::chrono::milliseconds timeout{8000}; // connect, send, and receive up to the header
        int maxRedirects = 5;
        SocketInterrupter* interrupter = nullptr; // attached to every connection while it is in use
        std::vector<std::pair<std::string, std::string>> extraHeaders; // sent after the usual ones
        // Every 3xx answer with a Location counts as a redirect, not only 301/302/303/307/308.
        bool anyRedirectStatus = false;
        // When set, no hop (the first, and every redirect) goes to the logger's own ports on
        // this machine or to a link-local host: open throws HttpGet::Refused before connecting.
        const OwnPortGuard* guard = nullptr;
    };

    // A hop the guard refused; what() says why, naming the host.
    struct Refused : std::runtime_error {
        using std::runtime_error::runtime_error;
    };

    // How a chunk read from the body ended.
    enum class BodyEnd { Ended, TimedOut };

    explicit HttpGet(Options options);
    ~HttpGet();

    HttpGet(const HttpGet&) = delete;
    HttpGet& operator=(const HttpGet&) = delete;

    // Sends "GET" with the User-Agent, "Accept: */*", the Host header (the port added when
    // it is not the scheme's default) and the extra headers, and receives the answer's header.
    // The user information of an address goes only to its own server, and only when that
    // server asks for a login with a Basic challenge (401): the request is then sent once
    // more with it. A redirect to another server takes no login along. A redirect (301, 302, 303, 307, 308, or any 3xx with
    // anyRedirectStatus) to an http or https address is followed up to maxRedirects times;
    // otherwise the redirect is the answer. Throws the framework's exceptions for address,
    // connection, TLS and protocol failures, and Refused for a hop the guard refuses.
    const Poco::Net::HTTPResponse& open(const std::string& url);

    // After open: the body of the answer, and the connection that carries it.
    std::istream& body() { return *bodyStream; }
    Poco::Net::HTTPClientSession& session() { return *connection; }
    // The address of the final answer.
    const Poco::URI& uri() const { return current; }
    // Redirects followed by open.
    int redirectsFollowed() const { return redirects; }
    // When the final answer is a redirect that was not followed (too many, or to another
    // scheme): its Location resolved against uri(); else empty.
    const Poco::URI& unfollowedRedirect() const { return pending; }

    // Fills the chunk from the body: up to its size, fewer when the body ends, the connection
    // goes, the receive time-out passes or the deadline is reached (TimedOut for the last
    // two). Copies only what the stream buffer already holds, so no received byte is lost
    // when the next refill fails. The chunk is resized to what was read.
    BodyEnd readChunk(std::vector<std::uint8_t>& chunk,
                      std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

private:
    void hop(); // one hop to current, logged in when its server asks
    void request(bool withLogin);
    bool isRedirect() const;
    Poco::URI location() const; // the answer's Location resolved against current

    Options options;
    Poco::URI current;
    Poco::Net::Context::Ptr tls; // made on the first https hop
    std::unique_ptr<Poco::Net::HTTPClientSession> connection;
    Poco::Net::HTTPResponse response;
    std::istream* bodyStream = nullptr;
    int redirects = 0;
    Poco::URI pending;
};
