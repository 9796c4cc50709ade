/*
 * Cache validators are derived from a file's size and modification time, and a conditional request
 * that still matches them is answered with 304. answerIfNotModified sets the headers before it
 * decides, so they are also on the response when it returns false and the caller goes on to send
 * the content.
 */
#include "remote/MediaCaching.h"

#include <Poco/DateTime.h>
#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/DateTimeParser.h>
#include <Poco/StringTokenizer.h>
#include <Poco/Timestamp.h>

#include <cstdio>

namespace {

constexpr std::int64_t nanosPerSecond = 1000000000;

std::string httpDate(std::int64_t seconds)
{
    return Poco::DateTimeFormatter::format(Poco::Timestamp::fromEpochTime(static_cast<std::time_t>(seconds)),
                                           Poco::DateTimeFormat::HTTP_FORMAT);
}

} // namespace

MediaCaching MediaCaching::of(const platform::ReadOnlyFile& file, std::int64_t nowNanos)
{
    MediaCaching caching;
    const std::int64_t modified = file.modifiedNanos();
    // A file changed 29 s ago is growing, one changed exactly 30 s ago is finished. A modification
    // time of 0 or one in the future also counts as growing.
    if (modified == 0 || nowNanos - modified < growingSeconds * nanosPerSecond)
        return caching;
    caching.growing = false;
    char tag[64];
    // The time goes in with its nanoseconds, so two changes within one second still give different
    // tags. Two numbers of at most 16 hex digits, the dash and the quotes make 35 characters,
    // which fit the buffer.
    std::snprintf(tag, sizeof tag, "\"%llx-%llx\"", static_cast<unsigned long long>(file.size()),
                  static_cast<unsigned long long>(modified));
    caching.etag = tag;
    caching.modifiedSeconds = modified / nanosPerSecond;
    caching.lastModified = httpDate(caching.modifiedSeconds);
    return caching;
}

bool MediaCaching::notModified(const Poco::Net::HTTPServerRequest& request) const
{
    if (growing)
        return false;
    // When present this header decides alone: without a matching tag the answer is false, even if
    // the date would match. Splitting at commas is sound because our own tag contains none.
    if (request.has("If-None-Match")) {
        Poco::StringTokenizer tags(request.get("If-None-Match"), ",",
                                   Poco::StringTokenizer::TOK_TRIM | Poco::StringTokenizer::TOK_IGNORE_EMPTY);
        for (const std::string& tag : tags)
            if (tag == "*" || tag == etag || tag == "W/" + etag)
                return true;
        return false;
    }
    if (!request.has("If-Modified-Since"))
        return false;
    Poco::DateTime since;
    int zone = 0;
    // A date that cannot be parsed counts as no condition, so the content is sent in full.
    if (!Poco::DateTimeParser::tryParse(Poco::DateTimeFormat::HTTP_FORMAT, request.get("If-Modified-Since"), since, zone))
        return false;
    // Both in whole seconds: a file changed within the second Last-Modified named is no newer.
    return modifiedSeconds <= static_cast<std::int64_t>(since.timestamp().epochTime()) - zone;
}

void MediaCaching::setHeaders(Poco::Net::HTTPServerResponse& response) const
{
    if (growing) {
        response.set("Cache-Control", "no-cache");
        return;
    }
    response.set("Cache-Control", "private, max-age=86400");
    response.set("ETag", etag);
    response.set("Last-Modified", lastModified);
}

bool answerIfNotModified(const Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                         const MediaCaching& caching)
{
    caching.setHeaders(response);
    if (!caching.notModified(request))
        return false;
    response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_NOT_MODIFIED);
    response.setContentLength(0);
    response.send();
    return true;
}
