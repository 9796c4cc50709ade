#pragma once
#include <Poco/JSON/Object.h>
#include <Poco/Net/StreamSocket.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

using HttpHeaderList = std::vector<std::pair<std::string, std::string>>;

// One answer as it came over the wire (the connection was read to its end).
struct HttpReply {
    int status = 0; // 0: no status line arrived
    std::string reason;
    HttpHeaderList headers;
    std::string body;

    // First value of the header (name compared without case), empty when absent.
    std::string header(const std::string& name) const;
    bool hasHeader(const std::string& name) const;
    // The body parsed as a JSON object; null when it is not one.
    Poco::JSON::Object::Ptr json() const;
    // The member "error" of a JSON body, or a text that says why there is none.
    std::string errorText() const;
    // The 64 hexadecimal digits of a "logger_session" cookie that the answer sets, or empty.
    std::string sessionToken() const;
};

// One request; Host (127.0.0.1:port), Connection: close and, for a non-empty body,
// Content-Length are added unless the headers name them.
struct HttpTestRequest {
    std::string method = "GET";
    std::string target = "/";
    HttpHeaderList headers;
    std::string body;
};

// A test client of the web port that speaks raw HTTP/1.1 over its own connection per
// request, from a chosen source address (127.0.0.2 stands for a remote machine in tests),
// so that hostile and malformed requests can be sent as they are. It reaches the server at
// `serverHost` (its sockets are made on the calling thread, in that thread's network).
// Ignores SIGPIPE.
class HttpTestClient {
public:
    explicit HttpTestClient(std::uint16_t port, std::string sourceAddress = "127.0.0.1",
                            std::string serverHost = "127.0.0.1");

    HttpReply send(const HttpTestRequest& request) const;
    HttpReply get(const std::string& target, const HttpHeaderList& headers = {}) const;
    HttpReply post(const std::string& target, const std::string& body,
                   const std::string& contentType = "application/json", const HttpHeaderList& headers = {}) const;
    // Sends exactly these bytes and reads the answer.
    HttpReply raw(const std::string& bytes) const;

    // The request's bytes as send() writes them.
    std::string format(const HttpTestRequest& request) const;
    // A connected socket from the client's source address.
    Poco::Net::StreamSocket connect() const;

    std::uint16_t port() const { return serverPort; }

    // Sent as the cookie "logger_session" when not empty.
    std::string sessionCookie;

private:
    std::uint16_t serverPort;
    std::string source;
    std::string host;
};

// Whether the server has closed (or reset) the connection; does not wait.
bool closedByServer(Poco::Net::StreamSocket& socket);
// Sends without caring whether the server still listens.
void trySend(Poco::Net::StreamSocket& socket, const std::string& bytes);

// Parses "HTTP/1.1 200 OK\r\nName: value\r\n...\r\n\r\nbody".
HttpReply parseHttpReply(const std::string& bytes);

// A connection kept open over several requests, its answers read one at a time (each
// declares its length; an interim "100 Continue" is an answer of its own).
struct KeptAliveConnection {
    Poco::Net::StreamSocket socket;
    std::string buffer; // received and not yet read as an answer

    // The next answer; status 0 when the connection ended or the socket's time-out ran out first.
    HttpReply next();
};

// A response read as it arrives (server-sent events): the raw bytes so far.
class HttpStreamReader {
public:
    HttpStreamReader(const HttpTestClient& client, const HttpTestRequest& request);

    // Reads until the body holds `text` (counting from `from`); false on time-out or close.
    bool waitFor(const std::string& text, std::chrono::milliseconds timeout, size_t from = 0);
    // Reads until the server closes the connection; false on time-out.
    bool waitForClose(std::chrono::milliseconds timeout);
    // Everything after the header block.
    std::string body() const;
    std::string head() const;
    bool closed() const { return peerClosed; }
    void close();

private:
    bool readSome(std::chrono::milliseconds timeout);

    Poco::Net::StreamSocket socket;
    std::string bytes;
    bool peerClosed = false;
};
