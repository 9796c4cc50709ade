#pragma once
#include "kit/HttpTestClient.h"

#include <cstdint>
#include <string>

// One finished answer of a preview route, its chunked body decoded.
struct PreviewReply {
    int status = 0;
    HttpHeaderList headers;
    std::string body;
    // The body ended as announced (the last chunk, or its whole Content-Length); false when
    // the connection was cut short.
    bool complete = false;

    std::string header(const std::string& name) const;
};

// GET of the target on the web port at `port`, read until the server closes the connection.
PreviewReply fetchPreview(std::uint16_t port, const std::string& target);

// The URL as the query value of "hls/proxy?url=".
std::string encodedUrl(const std::string& url);
