/*
 * Fetches an answer from the web port and removes its chunked framing, so that tests can compare
 * the body itself and tell a whole answer from one cut short.
 */
#include "remote/PreviewClient.h"

#include "core/TextUtil.h"

#include <Poco/URI.h>

std::string PreviewReply::header(const std::string& name) const
{
    for (const auto& [key, value] : headers) {
        if (lowerAscii(key) == lowerAscii(name))
            return value;
    }
    return std::string();
}

namespace {

// The chunks' data in order; `complete` when the last (empty) chunk arrived.
std::string dechunk(const std::string& raw, bool& complete)
{
    std::string body;
    std::size_t at = 0;
    complete = false;
    for (;;) {
        const std::size_t lineEnd = raw.find("\r\n", at);
        if (lineEnd == std::string::npos)
            return body;
        // The size is hexadecimal, so "1f" means 31 bytes; a line that does not start with a
        // number makes std::stoul throw.
        const std::size_t size = std::stoul(raw.substr(at, lineEnd - at), nullptr, 16);
        if (size == 0) {
            complete = true;
            return body;
        }
        // The data or its closing CRLF is not all there. For "a", CRLF, "hello" the chunk
        // announces 10 bytes and brings 5: "hello" is kept and `complete` stays false.
        if (lineEnd + 2 + size + 2 > raw.size()) {
            body += raw.substr(lineEnd + 2, size);
            return body;
        }
        body += raw.substr(lineEnd + 2, size);
        at = lineEnd + 2 + size + 2;
    }
}

} // namespace

PreviewReply fetchPreview(std::uint16_t port, const std::string& target)
{
    const HttpReply raw = HttpTestClient(port).get(target);
    PreviewReply reply;
    reply.status = raw.status;
    reply.headers = raw.headers;
    if (lowerAscii(raw.header("Transfer-Encoding")) == "chunked") {
        reply.body = dechunk(raw.body, reply.complete);
    } else {
        reply.body = raw.body;
        const std::string length = raw.header("Content-Length");
        // Without a Content-Length the closed connection is the only end there is, so the body
        // counts as complete.
        reply.complete = length.empty() || std::stoull(length) == raw.body.size();
    }
    return reply;
}

std::string encodedUrl(const std::string& url)
{
    std::string out;
    // The listed characters are escaped too; otherwise an `&` or `#` inside the URL would end the
    // query value early. "a&b" becomes "a%26b".
    Poco::URI::encode(url, "?#&=+;,/:@$ %", out);
    return out;
}
