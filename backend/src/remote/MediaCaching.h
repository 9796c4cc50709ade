#pragma once
#include "platform/ReadOnlyFile.h"

#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>

#include <cstdint>
#include <string>

// How a browser may keep an archive file (a segment, a waveform side file). One that is
// still being recorded (written within the last `growingSeconds`: the writers add to their
// file at least once a second) is sent "no-cache" and without validators, so that every look
// fetches what has been recorded since. A finished one carries an ETag (its size and time of
// last change) and Last-Modified, may be kept privately for a day (archive audio is behind
// the login: no shared cache may keep it), and a conditional request that still matches is
// answered 304 without a body.
struct MediaCaching {
    static constexpr std::int64_t growingSeconds = 30;

    bool growing = true;
    std::string etag;         // with its quotes; empty while growing
    std::string lastModified; // an HTTP date; empty while growing
    std::int64_t modifiedSeconds = 0;

    // For a file as it is now; `nowNanos` is the wall clock in nanoseconds since 1970.
    static MediaCaching of(const platform::ReadOnlyFile& file, std::int64_t nowNanos);
    // For content made for this answer alone (a waveform built from its segment).
    static MediaCaching uncached() { return {}; }

    // Whether the request's If-None-Match (or, without one, its If-Modified-Since) names this
    // version: the answer is then 304. Never for a growing file.
    bool notModified(const Poco::Net::HTTPServerRequest& request) const;
    // Sets Cache-Control and, for a finished file, ETag and Last-Modified.
    void setHeaders(Poco::Net::HTTPServerResponse& response) const;
};

// The headers of `caching`, then 304 when the request's conditions match: true when that
// answer was sent and nothing more is to be sent.
bool answerIfNotModified(const Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                         const MediaCaching& caching);
