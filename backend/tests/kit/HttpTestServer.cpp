#include "kit/HttpTestServer.h"

#include "kit/Priority.h"
#include "platform/Listener.h"

#include <Poco/Base64Encoder.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/NetSSL.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Path.h>
#include <Poco/String.h>
#include <Poco/ThreadPool.h>
#include <Poco/URI.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>

namespace kit {

// The body is shared, so the copy of a route that a handler takes does not copy its bytes.
HttpTestReply HttpTestReply::stream(std::shared_ptr<const std::string> body, double bytesPerSecond)
{
    HttpTestReply r;
    r.body = std::move(body);
    r.bytesPerSecond = bytesPerSecond;
    return r;
}

HttpTestReply HttpTestReply::endless(std::shared_ptr<const std::string> body, double bytesPerSecond)
{
    HttpTestReply r = stream(std::move(body), bytesPerSecond);
    // sendBody starts over at the end of the body, and handleRequest declares no length for it.
    r.repeatBody = true;
    return r;
}

HttpTestReply HttpTestReply::answer(int code)
{
    HttpTestReply r;
    r.status = code;
    r.contentType = "text/plain";
    r.body = std::make_shared<const std::string>("status " + std::to_string(code) + "\n");
    r.contentLength = true;
    return r;
}

HttpTestReply HttpTestReply::redirect(int code, const std::string& location)
{
    HttpTestReply r = answer(code);
    r.headers.emplace_back("Location", location);
    return r;
}

HttpTestReply HttpTestReply::html(const std::string& page)
{
    HttpTestReply r = stream(std::make_shared<const std::string>(page));
    r.contentType = "text/html; charset=utf-8";
    return r;
}

HttpTestReply HttpTestReply::stall()
{
    HttpTestReply r;
    // The header still goes out; sendBody then holds before the first byte, because 0 sent bytes
    // already reach the limit of 0.
    r.stallAfter = 0;
    return r;
}

HttpTestReply HttpTestReply::silent()
{
    HttpTestReply r;
    // The handler holds before the status line and, once released, ends without an answer.
    r.stallBeforeHeader = true;
    return r;
}

HttpTestReply HttpTestReply::drop()
{
    HttpTestReply r;
    r.dropConnection = true;
    return r;
}

HttpTestReply HttpTestReply::drip(std::shared_ptr<const std::string> body, size_t bytesPerWrite,
                                  std::chrono::milliseconds interval)
{
    // Turns the interval into a rate: 100 bytes every 250 ms are 400 bytes per second. With writes
    // of 100 bytes, sendBody then pauses 250 ms after each.
    HttpTestReply r = stream(std::move(body), static_cast<double>(bytesPerWrite) * 1000.0 / interval.count());
    r.writeSize = bytesPerWrite;
    return r;
}

std::string HttpTestRequest::header(const std::string& name) const
{
    for (const auto& [key, value] : headers) {
        if (Poco::icompare(key, name) == 0)
            return value;
    }
    return {};
}

// Tells a missing header from an empty one, for which header() gives the same result.
bool HttpTestRequest::has(const std::string& name) const
{
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto& h) { return Poco::icompare(h.first, name) == 0; });
}

// Shared by the server object and its handlers, which may outlive a request's routing.
struct HttpTestServer::State {
    // Guards all fields below. Waiters with different conditions share `changed`, so it is
    // signalled with notify_all.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::map<std::string, HttpTestReply> routes;
    std::vector<std::pair<std::string, std::string>> folders; // URL prefix, folder
    std::vector<HttpTestRequest> requests;
    bool stopping = false;
    // Goes up with each release. A stall ends when the number differs from the one it started
    // with, so a release frees those held now and not later ones.
    uint64_t stallGeneration = 0;
    size_t holding = 0; // connections holding a stall

    size_t countFor(const std::string& path) const // with the mutex held
    {
        return static_cast<size_t>(
            std::count_if(requests.begin(), requests.end(), [&](const HttpTestRequest& r) { return r.path == path; }));
    }

    // Waits until the time, a stop, or (when holding a stall) a release; false when the
    // handler should end.
    bool sleepUntil(std::chrono::steady_clock::time_point until)
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Only a stop cuts the sleep short; a wake-up for a new request just checks and sleeps on.
        // A time already past returns at once.
        changed.wait_until(lock, until, [&] { return stopping; });
        return !stopping;
    }

    void holdStall()
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Read under the same lock that the wait gives up, so a release cannot slip in between
        // unnoticed.
        const uint64_t generation = stallGeneration;
        ++holding;
        // Wakes waitForStalls, which looks at `holding`.
        changed.notify_all();
        changed.wait(lock, [&] { return stopping || stallGeneration != generation; });
        --holding;
    }
};

class HttpTestServer::Handler : public Poco::Net::HTTPRequestHandler {
public:
    explicit Handler(std::shared_ptr<State> s)
        : state(std::move(s))
    {
    }

    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override
    {
        // Recorded before the reply is acted on, so dropped and silent requests are counted too.
        const HttpTestReply reply = record(request);
        // One request per connection: the close is what ends a body with neither chunks nor a
        // declared length.
        response.setKeepAlive(false);
        if (reply.dropConnection)
            return; // nothing sent: the connection closes after the handler
        if (reply.stallBeforeHeader) {
            state->holdStall();
            return;
        }
        response.setStatus(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(reply.status));
        response.setContentType(reply.contentType);
        for (const auto& [name, value] : reply.headers)
            response.set(name, value);
        // A named variable, because `body` may refer to it until sendBody is done.
        const std::string empty;
        const std::string& body = reply.body ? *reply.body : empty;
        if (reply.chunked)
            response.setChunkedTransferEncoding(true);
        else if (reply.contentLength && !reply.repeatBody)
            response.setContentLength64(static_cast<Poco::Int64>(body.size()));
        std::ostream& out = response.send();
        // Pushes the header out now; a reply that stalls at byte 0 would otherwise keep it in the
        // buffer.
        out.flush();
        sendBody(reply, body, out);
    }

private:
    // Returns a copy, so the handler can send for as long as it likes without the lock while the
    // test changes routes.
    HttpTestReply record(Poco::Net::HTTPServerRequest& request)
    {
        HttpTestRequest seen;
        seen.at = std::chrono::steady_clock::now();
        seen.method = request.getMethod();
        seen.uri = request.getURI();
        seen.path = Poco::URI(request.getURI()).getPath();
        for (const auto& [name, value] : request)
            seen.headers.emplace_back(name, value);
        if (request.hasContentLength() || request.getChunkedTransferEncoding()) {
            char buf[8192];
            std::istream& in = request.stream();
            // The last, short block makes read() fail, and gcount() still tells its size: 10000
            // bytes come as 8192, then 1808, then 0, which ends the loop.
            while (in.read(buf, sizeof buf) || in.gcount() > 0) {
                // Keeps the first 1048576 bytes, 128 full blocks. The rest is read and dropped, so
                // the client can finish sending.
                if (seen.body.size() < 1048576)
                    seen.body.append(buf, static_cast<size_t>(in.gcount()));
            }
        }
        std::string file;
        std::optional<HttpTestReply> routed;
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            if (const auto it = state->routes.find(seen.path); it != state->routes.end())
                routed = it->second;
            // The first folder registered with a matching prefix wins, not the longest. With
            // prefix "/hls/" and folder "/tmp/x", "/hls/a.ts" becomes "/tmp/x/a.ts".
            const auto folder = std::find_if(state->folders.begin(), state->folders.end(),
                                             [&](const auto& f) { return seen.path.rfind(f.first, 0) == 0; });
            if (!routed && folder != state->folders.end())
                file = folder->second + "/" + seen.path.substr(folder->first.size());
            // Added after the body was read, so a test woken by waitForRequests finds the request
            // complete.
            state->requests.push_back(seen);
            state->changed.notify_all();
        }
        // Compared in encoded form, with the "Basic " in front. The refused attempt is already
        // recorded, so a client that answers the challenge counts as two requests.
        if (routed && !routed->basicLogin.empty() && seen.header("Authorization") != basic(routed->basicLogin)) {
            HttpTestReply challenge = HttpTestReply::answer(401);
            challenge.headers.emplace_back("WWW-Authenticate", "Basic realm=\"kit\"");
            return challenge;
        }
        if (routed)
            return *routed;
        // Two dots in a row are refused anywhere in the path, also in a name like "a..b.ts".
        // Routes were answered above and may contain them.
        if (file.empty() || seen.path.find("..") != std::string::npos)
            return HttpTestReply::answer(404);
        return fileReply(file);
    }

    static std::string basic(const std::string& login)
    {
        std::ostringstream out;
        Poco::Base64Encoder encoder(out);
        // No line breaks, which a header value cannot hold.
        encoder.rdbuf()->setLineLength(0);
        encoder << login;
        // Writes the last group and its padding, so it has to come before the text is taken: "a:b"
        // gives "YTpi".
        encoder.close();
        return "Basic " + out.str();
    }

    // Reads the file anew for each request, so a test can change it between two requests.
    static HttpTestReply fileReply(const std::string& file)
    {
        std::ifstream in(file, std::ios::binary);
        if (!in)
            return HttpTestReply::answer(404);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        static const std::map<std::string, std::string> types = {
            {"m3u8", "application/vnd.apple.mpegurl"}, {"mpd", "application/dash+xml"}, {"ts", "video/mp2t"},
            {"m4s", "video/iso.segment"}, {"mp4", "video/mp4"}, {"mp3", "audio/mpeg"}, {"aac", "audio/aac"},
            {"ogg", "audio/ogg"}, {"html", "text/html"}, {"json", "application/json"}};
        // The extension comes without its dot and is compared with case: "A.TS" goes out as
        // application/octet-stream.
        const auto type = types.find(Poco::Path(file).getExtension());
        HttpTestReply reply = HttpTestReply::stream(std::make_shared<const std::string>(bytes.str()));
        reply.contentType = type != types.end() ? type->second : "application/octet-stream";
        reply.contentLength = true;
        return reply;
    }

    // Writes slice by slice until the body ends, a limit is reached, the client leaves or the
    // server stops. Without a size of its own, a paced slice is a fiftieth of a second: 16000
    // bytes per second give 320 bytes every 20 ms. Rates below 50 give one byte.
    void sendBody(const HttpTestReply& reply, const std::string& body, std::ostream& out)
    {
        // Paced bodies go out in small slices, as a live source sends them.
        const size_t writeSize = reply.writeSize > 0 ? reply.writeSize
            : reply.bytesPerSecond > 0                ? std::max<size_t>(1, static_cast<size_t>(reply.bytesPerSecond / 50))
                                                      : 16384;
        const auto start = std::chrono::steady_clock::now();
        size_t sent = 0;
        size_t offset = 0;
        while (true) {
            // Checked before the end of the body, so a limit equal to its size holds the
            // connection open after the last byte instead of closing it.
            if (sent >= reply.stallAfter) {
                state->holdStall();
                return;
            }
            if (sent >= reply.closeAfter)
                return; // the connection closes, short of a declared length
            if (offset == body.size()) {
                // An empty body ends here even when it should repeat; it would otherwise loop
                // without sending anything.
                if (!reply.repeatBody || body.empty())
                    return;
                offset = 0;
            }
            // Cuts the slice so that a limit is met exactly: with slices of 16384 and a stall
            // after 20000, the second has 3616 bytes. The subtractions cannot wrap, as the checks
            // above ensure that `sent` is below both limits.
            const size_t n = std::min({writeSize, body.size() - offset, reply.stallAfter - sent, reply.closeAfter - sent});
            out.write(body.data() + offset, static_cast<std::streamsize>(n));
            out.flush();
            if (!out)
                return; // the client went away
            offset += n;
            sent += n;
            if (reply.bytesPerSecond > 0) {
                // Reckoned from the start and not from the last write, so delays do not add up: at
                // 16000 bytes per second, byte 8000 is due after 0.5 s.
                const auto due = start
                    + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                     std::chrono::duration<double>(static_cast<double>(sent) / reply.bytesPerSecond));
                if (!state->sleepUntil(due))
                    return;
            } else {
                // Without a pace there is no sleep to notice the stop, so it is checked here; an
                // endless body would otherwise keep the destructor waiting.
                std::lock_guard<std::mutex> lock(state->mutex);
                if (state->stopping)
                    return;
            }
        }
    }

    std::shared_ptr<State> state;
};

class HttpTestServer::Factory : public Poco::Net::HTTPRequestHandlerFactory {
public:
    explicit Factory(std::shared_ptr<State> s)
        : state(std::move(s))
    {
    }
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override
    {
        // Poco deletes the handler after the request.
        return new Handler(state);
    }

private:
    std::shared_ptr<State> state;
};

// Members are destroyed in reverse order, so `http` goes before the socket and the pool it works
// with.
struct HttpTestServer::Server {
    bool tls = false;
    Poco::ThreadPool pool{2, 32};
    std::unique_ptr<Poco::Net::ServerSocket> socket;
    std::unique_ptr<Poco::Net::HTTPServer> http;
};

HttpTestServer::HttpTestServer()
    : state(std::make_shared<State>())
{
    // Port 0 lets the system pick a free one, which port() then reports.
    startServer(false, {}, 0);
}

HttpTestServer::HttpTestServer(const Tls& tls)
    : state(std::make_shared<State>())
{
    startServer(true, tls, 0);
}

HttpTestServer::HttpTestServer(const Tls& tls, uint16_t port)
    : state(std::make_shared<State>())
{
    startServer(true, tls, port);
}

void HttpTestServer::startServer(bool tls, const Tls& files, uint16_t port)
{
    // A client that goes away mid-body must not end the test process.
    std::signal(SIGPIPE, SIG_IGN);
    // The pool's threads and the acceptor (which starts the pool's later threads) are made here.
    const ThreadsAboveTheProgram raised;
    server = std::make_unique<Server>();
    server->tls = tls;
    if (tls) {
        Poco::Net::initializeSSL();
        // VERIFY_NONE on the server side means that clients are not asked for a certificate.
        Poco::Net::Context::Ptr context = new Poco::Net::Context(
            Poco::Net::Context::TLS_SERVER_USE, files.keyFile, files.certFile, "", Poco::Net::Context::VERIFY_NONE);
        server->socket = std::make_unique<Poco::Net::SecureServerSocket>(context);
    } else {
        server->socket = std::make_unique<Poco::Net::ServerSocket>();
    }
    platform::bindListener(*server->socket, Poco::Net::SocketAddress("127.0.0.1", port), 64);
    auto* params = new Poco::Net::HTTPServerParams;
    // As many as the pool holds. A held stall keeps its thread, so 32 of them leave none for
    // further connections.
    params->setMaxThreads(32);
    params->setMaxQueued(64);
    params->setTimeout(Poco::Timespan(10, 0));
    // The server takes over the factory and the parameters, so neither is deleted here.
    server->http = std::make_unique<Poco::Net::HTTPServer>(new Factory(state), server->pool, *server->socket, params);
    server->http->start();
}

HttpTestServer::~HttpTestServer()
{
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        // Set under the lock, so a handler about to wait cannot miss it.
        state->stopping = true;
    }
    state->changed.notify_all();
    // Also breaks off current connections, which ends handlers blocked on a client; joinAll then
    // waits for their threads.
    server->http->stopAll(true);
    server->pool.joinAll();
}

void HttpTestServer::route(const std::string& path, HttpTestReply reply)
{
    std::lock_guard<std::mutex> lock(state->mutex);
    // Replaces an earlier reply for the path. Requests already being answered keep the copy they
    // took.
    state->routes[path] = std::move(reply);
}

void HttpTestServer::serveFolder(const std::string& prefix, const std::string& folder)
{
    std::lock_guard<std::mutex> lock(state->mutex);
    state->folders.emplace_back(prefix, folder);
}

uint16_t HttpTestServer::port() const
{
    return server->socket->address().port();
}

std::string HttpTestServer::url(const std::string& path, const std::string& host) const
{
    return std::string(server->tls ? "https://" : "http://") + host + ":" + std::to_string(port()) + path;
}

std::vector<HttpTestRequest> HttpTestServer::requests() const
{
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->requests;
}

size_t HttpTestServer::requestCount(const std::string& path) const
{
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->countFor(path);
}

bool HttpTestServer::waitForRequests(const std::string& path, size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(state->mutex);
    // Counts from the server's start, not from this call: after one earlier request, waiting for
    // another needs a count of 2.
    return state->changed.wait_for(lock, timeout, [&] { return state->countFor(path) >= count; });
}

bool HttpTestServer::waitForStalls(size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(state->mutex);
    // Counts stalls held at this moment, on all paths and of both kinds, before the header and
    // within the body.
    return state->changed.wait_for(lock, timeout, [&] { return state->holding >= count; });
}

void HttpTestServer::releaseStalls()
{
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        ++state->stallGeneration;
    }
    state->changed.notify_all();
}

} // namespace kit
