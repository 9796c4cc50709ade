/*
 * Writes HTTP/1.1 requests by hand on plain sockets and takes the answers apart again. get and
 * post fill in a request, format turns it into bytes, and raw sends them on a new connection and
 * reads until the server closes, which is why format asks for "Connection: close" by default. A
 * kept-alive connection cannot wait for that end, so it cuts its answers by their Content-Length.
 * The stream reader gathers bytes as they come and searches them against a deadline. Bodies stay
 * as received: chunked ones are not decoded.
 */
#include "kit/HttpTestClient.h"

#include <Poco/JSON/Parser.h>
#include <Poco/Net/NetException.h>
#include <Poco/String.h>

#include <csignal>
#include <regex>

namespace {

bool hasName(const HttpHeaderList& headers, const std::string& name)
{
    for (const auto& [n, v] : headers)
        if (Poco::icompare(n, name) == 0)
            return true;
    return false;
}

std::string readToEnd(Poco::Net::StreamSocket& socket)
{
    std::string out;
    char buf[65536];
    try {
        // A result of 0 is the server's orderly close, the normal end of an answer.
        for (;;) {
            const int n = socket.receiveBytes(buf, sizeof buf);
            if (n <= 0)
                break;
            out.append(buf, static_cast<size_t>(n));
        }
    } catch (const Poco::Exception&) {
        // A reset after the answer, or the time-out: keep what arrived.
    }
    return out;
}

} // namespace

std::string HttpReply::header(const std::string& name) const
{
    for (const auto& [n, v] : headers)
        if (Poco::icompare(n, name) == 0)
            return v;
    return std::string();
}

bool HttpReply::hasHeader(const std::string& name) const
{
    return hasName(headers, name);
}

Poco::JSON::Object::Ptr HttpReply::json() const
{
    // Broken JSON and valid JSON of another kind, such as an array, both throw and so both give
    // null.
    try {
        Poco::JSON::Parser parser;
        return parser.parse(body).extract<Poco::JSON::Object::Ptr>();
    } catch (...) {
        return nullptr;
    }
}

std::string HttpReply::errorText() const
{
    const auto object = json();
    return object ? object->optValue<std::string>("error", "(no error member)") : "(not JSON: " + body + ")";
}

std::string HttpReply::sessionToken() const
{
    std::smatch m;
    const std::string cookie = header("Set-Cookie");
    // The pattern must match the whole value: exactly 64 lower-case digits, then a semicolon, so a
    // cookie without attributes gives an empty text. Only the first Set-Cookie header is looked
    // at. `m` points into `cookie`, which therefore has to be a named variable.
    return std::regex_match(cookie, m, std::regex("logger_session=([0-9a-f]{64});.*")) ? m[1].str() : std::string();
}

HttpReply parseHttpReply(const std::string& bytes)
{
    HttpReply reply;
    // Without a blank line everything counts as head and the body stays empty.
    const size_t end = bytes.find("\r\n\r\n");
    const std::string head = bytes.substr(0, end);
    reply.body = end == std::string::npos ? std::string() : bytes.substr(end + 4);
    size_t lineEnd = head.find("\r\n");
    const std::string statusLine = head.substr(0, lineEnd);
    if (statusLine.compare(0, 5, "HTTP/") != 0)
        return reply;
    // In "HTTP/1.1 404 Not Found" the spaces are at 8 and 12, so the code is the 3 characters from
    // 9 and the reason is the rest. Without a reason there is no second space and the code runs to
    // the end of the line.
    const size_t sp1 = statusLine.find(' ');
    const size_t sp2 = statusLine.find(' ', sp1 + 1);
    reply.status = std::stoi(statusLine.substr(sp1 + 1, sp2 - sp1 - 1));
    reply.reason = sp2 == std::string::npos ? std::string() : statusLine.substr(sp2 + 1);
    // `lineEnd` moves on before a line is judged, so skipping one without a colon still makes
    // progress. The last header has no line end in `head`, which ends the loop after it.
    while (lineEnd != std::string::npos) {
        const size_t start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
        const size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        reply.headers.emplace_back(line.substr(0, colon), Poco::trim(line.substr(colon + 1)));
    }
    return reply;
}

HttpReply KeptAliveConnection::next()
{
    char chunk[4096];
    for (;;) {
        const std::size_t end = buffer.find("\r\n\r\n");
        if (end != std::string::npos) {
            HttpReply reply = parseHttpReply(buffer.substr(0, end + 4));
            // The leading "0" makes a missing header count as length 0, and "042" still reads as
            // 42.
            const std::size_t length = std::stoul("0" + reply.header("Content-Length"));
            if (buffer.size() >= end + 4 + length) {
                reply.body = buffer.substr(end + 4, length);
                // Removes this answer alone; bytes of the next one may already have arrived and
                // stay for the next call.
                buffer.erase(0, end + 4 + length);
                return reply;
            }
        }
        int n = 0;
        try {
            n = socket.receiveBytes(chunk, sizeof chunk);
        } catch (const Poco::Exception&) {
        }
        // `n` is still 0 after an exception, so a time-out and a closed connection end here alike.
        if (n <= 0)
            return HttpReply {};
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

HttpTestClient::HttpTestClient(std::uint16_t port, std::string sourceAddress, std::string serverHost)
    : serverPort(port)
    , source(std::move(sourceAddress))
    , host(std::move(serverHost))
{
    // Holds for the whole process. By default the signal would end the test when it writes to a
    // connection the server has closed.
    std::signal(SIGPIPE, SIG_IGN);
}

Poco::Net::StreamSocket HttpTestClient::connect() const
{
    Poco::Net::StreamSocket socket(Poco::Net::SocketAddress::IPv4);
    // Bound before connecting, since this address is what the server sees as its peer. Port 0 lets
    // the system choose one.
    socket.impl()->bind(Poco::Net::SocketAddress(source, 0), false);
    socket.connect(Poco::Net::SocketAddress(host, serverPort), Poco::Timespan(5, 0));
    socket.setReceiveTimeout(Poco::Timespan(15, 0));
    return socket;
}

std::string HttpTestClient::format(const HttpTestRequest& request) const
{
    std::string out = request.method + " " + request.target + " HTTP/1.1\r\n";
    if (!hasName(request.headers, "Host"))
        out += "Host: " + host + ":" + std::to_string(serverPort) + "\r\n";
    if (!hasName(request.headers, "Connection"))
        out += "Connection: close\r\n";
    // With a Transfer-Encoding header the body goes out as it is, so the caller has to supply it
    // already encoded.
    if (!request.body.empty() && !hasName(request.headers, "Content-Length")
        && !hasName(request.headers, "Transfer-Encoding"))
        out += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
    // A Cookie among the request's own headers is sent in addition to this one.
    if (!sessionCookie.empty())
        out += "Cookie: logger_session=" + sessionCookie + "\r\n";
    for (const auto& [name, value] : request.headers)
        out += name + ": " + value + "\r\n";
    return out + "\r\n" + request.body;
}

HttpReply HttpTestClient::send(const HttpTestRequest& request) const
{
    return raw(format(request));
}

HttpReply HttpTestClient::get(const std::string& target, const HttpHeaderList& headers) const
{
    HttpTestRequest request;
    request.target = target;
    request.headers = headers;
    return send(request);
}

HttpReply HttpTestClient::post(const std::string& target, const std::string& body, const std::string& contentType,
                               const HttpHeaderList& headers) const
{
    HttpTestRequest request;
    request.method = "POST";
    request.target = target;
    request.body = body;
    request.headers = headers;
    if (!contentType.empty())
        request.headers.emplace_back("Content-Type", contentType);
    return send(request);
}

bool closedByServer(Poco::Net::StreamSocket& socket)
{
    try {
        // Nothing to read means neither data nor an end has arrived, so the connection counts as
        // open.
        if (!socket.poll(Poco::Timespan(0), Poco::Net::Socket::SELECT_READ))
            return false;
        char c;
        // Takes one byte off the socket if data is waiting, so call this only when no further
        // answer is to be read.
        return socket.receiveBytes(&c, 1) <= 0;
    } catch (const Poco::Exception&) {
        return true;
    }
}

void trySend(Poco::Net::StreamSocket& socket, const std::string& bytes)
{
    try {
        socket.sendBytes(bytes.data(), static_cast<int>(bytes.size()));
    } catch (const Poco::Exception&) {
    }
}

HttpReply HttpTestClient::raw(const std::string& bytes) const
{
    Poco::Net::StreamSocket socket = connect();
    try {
        socket.sendBytes(bytes.data(), static_cast<int>(bytes.size()));
    } catch (const Poco::Exception&) {
        // The server may answer and close before it has read everything.
    }
    return parseHttpReply(readToEnd(socket));
}

HttpStreamReader::HttpStreamReader(const HttpTestClient& client, const HttpTestRequest& request)
    : socket(client.connect())
{
    const std::string text = client.format(request);
    socket.sendBytes(text.data(), static_cast<int>(text.size()));
}

// True only when bytes were added. A time-out leaves `peerClosed` unset, so reading can go on
// later; an end or an error sets it for good.
bool HttpStreamReader::readSome(std::chrono::milliseconds timeout)
{
    if (peerClosed)
        return false;
    try {
        // Poco counts in microseconds: 250 ms become 250000.
        if (!socket.poll(Poco::Timespan(static_cast<long>(timeout.count()) * 1000), Poco::Net::Socket::SELECT_READ))
            return false;
        char buf[65536];
        const int n = socket.receiveBytes(buf, sizeof buf);
        if (n <= 0) {
            peerClosed = true;
            return false;
        }
        bytes.append(buf, static_cast<size_t>(n));
        return true;
    } catch (const Poco::Exception&) {
        peerClosed = true;
        return false;
    }
}

bool HttpStreamReader::waitFor(const std::string& text, std::chrono::milliseconds timeout, size_t from)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Searches the body from `from` again after each read, so a text split over two reads is
        // found. The search comes before the deadline check, so text already received counts even
        // with a zero time-out or after the close.
        const std::string b = body();
        if (b.size() > from && b.find(text, from) != std::string::npos)
            return true;
        // Only the remaining time is passed on, so a trickle of other data cannot stretch the
        // wait.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || peerClosed)
            return false;
        readSome(left);
    }
}

bool HttpStreamReader::waitForClose(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!peerClosed) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        // What arrives meanwhile is kept and can still be read with body().
        readSome(left);
    }
    return true;
}

std::string HttpStreamReader::head() const
{
    // Gives everything received so far while the blank line is still to come.
    return bytes.substr(0, bytes.find("\r\n\r\n"));
}

std::string HttpStreamReader::body() const
{
    const size_t end = bytes.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : bytes.substr(end + 4);
}

void HttpStreamReader::close()
{
    try {
        socket.close();
    } catch (...) {
    }
    // Set for the caller's own close too, so that later waits do not touch the closed socket.
    peerClosed = true;
}
