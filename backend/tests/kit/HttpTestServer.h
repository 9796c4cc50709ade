#pragma once
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kit {

// What the test server answers to one request, including the ways it can misbehave.
// Use the factories for the usual cases and adjust fields as needed.
struct HttpTestReply {
    int status = 200;
    std::string contentType = "video/mp2t";
    std::vector<std::pair<std::string, std::string>> headers; // further header fields
    std::shared_ptr<const std::string> body;
    bool repeatBody = false;     // send the body again and again until the client or the server goes
    double bytesPerSecond = 0;   // pacing of the body; 0 sends it as fast as the socket takes it
    size_t writeSize = 0;        // bytes per write; 0: 16 KiB, or 1/50 s of a paced body
    bool contentLength = false;  // announce the body's length; else the body ends with the connection
    bool chunked = false;        // send the body in chunked coding (instead of either of the above)
    size_t closeAfter = std::numeric_limits<size_t>::max(); // after this many body bytes: closed (a chunked body still ends properly)
    size_t stallAfter = std::numeric_limits<size_t>::max(); // after this many body bytes: silence, connection held
    bool stallBeforeHeader = false; // read the request, answer nothing, hold the connection
    bool dropConnection = false;    // read the request, close without an answer
    // "user:password": a request without that Basic login gets 401 with a Basic challenge.
    std::string basicLogin;

    // 200 with the body, then the connection closes.
    static HttpTestReply stream(std::shared_ptr<const std::string> body, double bytesPerSecond = 0);
    // 200 with the body repeated until the client goes.
    static HttpTestReply endless(std::shared_ptr<const std::string> body, double bytesPerSecond = 0);
    // Any status with a short text body (404, 500, ...).
    static HttpTestReply answer(int code);
    static HttpTestReply redirect(int code, const std::string& location);
    // 200 with an HTML page.
    static HttpTestReply html(const std::string& page);
    // 200 and the header, then silence.
    static HttpTestReply stall();
    // No answer at all, the connection held open.
    static HttpTestReply silent();
    // The connection closed without an answer.
    static HttpTestReply drop();
    // 200, then the body a few bytes at a time.
    static HttpTestReply drip(std::shared_ptr<const std::string> body, size_t bytesPerWrite,
                              std::chrono::milliseconds interval);
};

struct HttpTestRequest {
    std::string method;
    std::string uri;  // as sent: path and query
    std::string path; // without the query
    std::vector<std::pair<std::string, std::string>> headers; // in the order received
    std::string body; // when the request announced one (at most 1 MiB kept)
    std::chrono::steady_clock::time_point at; // when its header had arrived

    // The value of the first header of that name (case-insensitive), or empty.
    std::string header(const std::string& name) const;
    bool has(const std::string& name) const;
};

// An HTTP or HTTPS server on 127.0.0.1 (a free port) for tests: serves each path as routed,
// records every request, and misbehaves on command. Handlers run on the server's own
// thread pool; every method may be called from any thread. The destructor ends every
// connection, held stalls included, and joins the pool.
class HttpTestServer {
public:
    struct Tls {
        std::string certFile; // PEM, the server certificate first
        std::string keyFile;
    };

    HttpTestServer();                        // plain HTTP
    explicit HttpTestServer(const Tls& tls); // HTTPS
    // HTTPS on a fixed port of 127.0.0.1 (only inside a private network namespace).
    HttpTestServer(const Tls& tls, uint16_t port);
    ~HttpTestServer();

    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    // Sets (or replaces) the answer for a path; it holds for the requests that come after.
    // Paths without a route answer 404.
    void route(const std::string& path, HttpTestReply reply);
    // Serves the files below folder under the URL prefix (e.g. "/hls/"), read at each
    // request (a live playlist may change), with the content type of their extension; a
    // path with ".." or a missing file answers 404. Routes take precedence.
    void serveFolder(const std::string& prefix, const std::string& folder);

    uint16_t port() const;
    // "http://127.0.0.1:<port><path>" (https for a TLS server); host replaces 127.0.0.1.
    std::string url(const std::string& path, const std::string& host = "127.0.0.1") const;

    std::vector<HttpTestRequest> requests() const;
    size_t requestCount(const std::string& path) const;
    // Waits until at least count requests for path have arrived; false on time-out.
    bool waitForRequests(const std::string& path, size_t count, std::chrono::milliseconds timeout) const;

    // Waits until at least count connections hold a stall; false on time-out. A release
    // ends only the stalls held at that moment: a handler that a busy machine has not yet
    // brought to its stall would miss it.
    bool waitForStalls(size_t count, std::chrono::milliseconds timeout) const;

    // Ends the stalls being held now (those connections close); later requests stall again.
    void releaseStalls();

private:
    struct State;
    class Handler;
    class Factory;
    void startServer(bool tls, const Tls& files, uint16_t port);

    std::shared_ptr<State> state;
    struct Server;
    std::unique_ptr<Server> server;
};

} // namespace kit
