#pragma once
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/URI.h>

#include <chrono>
#include <istream>
#include <memory>
#include <string>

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
    };

    explicit HttpGet(Options options);
    ~HttpGet();

    HttpGet(const HttpGet&) = delete;
    HttpGet& operator=(const HttpGet&) = delete;

    // Sends "GET" with the User-Agent, "Accept: */*" and the Host header (the port added when
    // it is not the scheme's default; user information is never sent) and receives the
    // answer's header. A redirect (301, 302, 303, 307, 308) to an http or https address is
    // followed up to maxRedirects times; otherwise the redirect is the answer. Throws the
    // framework's exceptions for address, connection, TLS and protocol failures.
    const Poco::Net::HTTPResponse& open(const std::string& url);

    // After open: the body of the answer, and the connection that carries it.
    std::istream& body() { return *bodyStream; }
    Poco::Net::HTTPClientSession& session() { return *connection; }
    // The address of the final answer.
    const Poco::URI& uri() const { return current; }

private:
    void request(); // one hop to current

    Options options;
    Poco::URI current;
    Poco::Net::Context::Ptr tls; // made on the first https hop
    std::unique_ptr<Poco::Net::HTTPClientSession> connection;
    Poco::Net::HTTPResponse response;
    std::istream* bodyStream = nullptr;
};
