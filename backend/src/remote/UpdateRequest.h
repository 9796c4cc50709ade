#pragma once
#include "core/OwnPortGuard.h"

#include <Poco/Buffer.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>

#include <chrono>
#include <cstdint>
#include <istream>
#include <memory>
#include <string>

// One HTTPS GET of the update client, holding the connection while the caller reads the
// body. The server's certificate chain and host name are checked against the system's
// trusted authorities as they are at the time of the request (platform/TlsClientContext.h);
// no redirect is followed and no proxy is used. Used on one thread; a new object per request.
class UpdateRequest {
public:
    // Resolves the host, connects, shakes hands and sends "GET" with the User-Agent
    // "Vexmora-Logger/1.0", then receives the answer's header, each step within the time-out
    // (as is every later read of the body). True for a status of 200 to 299; otherwise
    // `error` says why: "invalid URL" (not an https:// address with a host and no user
    // information), the resolver's text, "connect to <host>:<port> failed: <text>",
    // "TLS with <host> failed: <text>", "request failed: <text>", or "HTTP <status>" (a
    // redirect fails with its own status), or the guard's text for an address that is one
    // of the logger's own ports (nothing is sent there).
    bool open(const std::string& url, std::chrono::milliseconds timeout, const OwnPortGuard& guard, std::string& error);

    // After open: the next bytes of the body, at most `size`; 0 at its end (the declared
    // length reached, or the connection closed). Throws the framework's exception when a read
    // fails or times out.
    std::size_t read(char* buffer, std::size_t size);
    // The declared Content-Length, or -1 when the answer declares none.
    std::int64_t contentLength() const;

private:
    std::unique_ptr<Poco::Net::HTTPSClientSession> session;
    Poco::Net::HTTPResponse response;
    std::istream* bodyStream = nullptr; // chunked bodies
    // Other bodies are read from the connection itself, in as large reads as it gives, after
    // the bytes that came with the header.
    Poco::Buffer<char> early{0};
    std::size_t earlyRead = 0;
    std::uint64_t left = 0; // of the declared length
};
