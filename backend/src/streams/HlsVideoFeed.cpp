/*
 * Records an HLS stream by polling its playlist and passing the segments not yet handled to the
 * sink. run() repeats poll(), which spends its first pass on a master playlist if there is one,
 * then compares the listed addresses with seen and calls record() for the fresh ones in order. An
 * error in one segment stays inside record(), while an error in the playlist ends the poll and
 * reaches run(), which pauses and tries again.
 */
#include "streams/HlsVideoFeed.h"

#include "core/Log.h"
#include "core/TextUtil.h"
#include "core/TsPacket.h"
#include "streams/RelativeUrl.h"
#include "streams/StreamAddress.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace {

constexpr const char* kUserAgent = "Vexmora-Logger/1.0 (HlsRecorder)";

Poco::Logger& logger()
{
    return Poco::Logger::get("AudioEngine");
}

std::string masked(const std::string& url)
{
    return escapeForLog(maskUrlPassword(url));
}

// The lines of a playlist without their line ends, empty ones left out.
std::vector<std::string> playlistLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // getline() cuts at the line feed only; the carriage return of a CRLF playlist would
        // otherwise become part of the segment address.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty())
            lines.push_back(line);
    }
    return lines;
}

// The whole body of an answer, refused past `limit` bytes; a body cut short of its announced
// length is a failure too, not a shorter segment.
std::string readBody(HttpGet& get, const Poco::Net::HTTPResponse& response, std::size_t limit, const char* what)
{
    std::string body;
    std::vector<std::uint8_t> chunk;
    for (;;) {
        chunk.resize(64 * 1024);
        const HttpGet::BodyEnd end = get.readChunk(chunk);
        body.append(chunk.begin(), chunk.end());
        // Checked after each append, so at most one 64 KiB chunk beyond the limit is held before
        // the body is refused.
        if (body.size() > limit)
            throw std::runtime_error(std::string(what) + " is larger than " + std::to_string(limit >> 20) + " MiB");
        if (end == HttpGet::BodyEnd::TimedOut)
            throw std::runtime_error(std::string(what) + " stopped arriving");
        if (chunk.empty())
            break;
    }
    // readChunk() reports a reset connection as an ordinary end, so the announced length is what
    // tells a cut body from a whole one.
    if (response.hasContentLength() && static_cast<std::uint64_t>(response.getContentLength64()) > body.size())
        throw std::runtime_error(std::string(what) + " ended after " + std::to_string(body.size()) + " of " +
                                 std::to_string(response.getContentLength64()) + " bytes");
    return body;
}

} // namespace

HlsVideoFeed::HlsVideoFeed(VideoFeedContext& context, VideoBlockSink& sink)
    : ctx(context)
    , sink(sink)
{
}

// The tag only tells a master playlist from a media playlist; the result is the first line not
// starting with #, whatever its bandwidth. It is returned as written, and the caller resolves it.
// Reading line[0] relies on playlistLines() leaving out empty lines.
std::string HlsVideoFeed::firstVariant(const std::string& text)
{
    if (text.find("#EXT-X-STREAM-INF") == std::string::npos)
        return std::string();
    for (const std::string& line : playlistLines(text))
        if (line[0] != '#')
            return line;
    return std::string();
}

HlsVideoFeed::MediaPlaylist HlsVideoFeed::parseMediaPlaylist(const std::string& text, const std::string& playlistUrl)
{
    static const std::string kTarget = "#EXT-X-TARGETDURATION:";
    MediaPlaylist playlist;
    for (const std::string& line : playlistLines(text)) {
        if (line.rfind(kTarget, 0) == 0) {
            const char* start = line.c_str() + kTarget.size();
            char* end = nullptr;
            const double value = std::strtod(start, &end);
            // When no number could be read, end equals start and the default of 6 s stays. NaN has
            // to be turned away here because it would pass through the clamp in pollWait() and
            // could not be converted to an integer.
            if (end != start && std::isfinite(value))
                playlist.targetDuration = value;
        } else if (line[0] != '#') {
            playlist.segments.push_back(resolveRelativeUrl(playlistUrl, line));
        }
    }
    return playlist;
}

// Whole seconds times 500 is half the duration in milliseconds: 6.9 s counts as 6 and gives 3000
// ms, 2 s gives 1000 ms and is raised to 1500 ms, and no wait exceeds an hour.
std::chrono::milliseconds HlsVideoFeed::pollWait(double targetDuration)
{
    // Clamped before the conversion: a target of 1e300 seconds is not a wait.
    const double half = std::clamp(std::trunc(targetDuration) * 500.0, 1500.0, 3600.0 * 1000.0);
    return std::chrono::milliseconds(static_cast<long long>(half));
}

void HlsVideoFeed::run()
{
    while (ctx.wanted()) {
        // The try sits inside the loop, so a failed poll costs one pause and the resolved variant,
        // seen and joined carry over to the next.
        try {
            poll();
        } catch (const std::exception& e) {
            LOG_WARNING(logger(), "HLS video capture exception for channel " + ctx.channelId + ": " +
                                      escapeForLog(exceptionText(e)));
            ctx.pause(ctx.timings.hlsFailureRetry);
        }
    }
}

void HlsVideoFeed::poll()
{
    // Once a variant is resolved, later polls go straight to it and the master is not read again.
    const std::string playlistUrl = mediaPlaylistUrl.empty() ? ctx.streamUrl : mediaPlaylistUrl;
    HttpGet get(ctx.httpOptions(kUserAgent));
    const Poco::Net::HTTPResponse& response = get.open(playlistUrl);
    if (response.getStatus() != Poco::Net::HTTPResponse::HTTP_OK) {
        if (ctx.statusWarningDue(response.getStatus(), false))
            LOG_WARNING(logger(), "HLS playlist HTTP status " + std::to_string(response.getStatus()) + " for " +
                                      masked(playlistUrl) + " (channel " + ctx.channelId + ")");
        ctx.pause(ctx.timings.hlsStatusRetry);
        return;
    }
    const std::string text = readBody(get, response, maxPlaylistBytes, "The playlist");

    if (mediaPlaylistUrl.empty()) {
        const std::string variant = firstVariant(text);
        if (!variant.empty()) {
            mediaPlaylistUrl = resolveRelativeUrl(ctx.streamUrl, variant);
            LOG_INFO(logger(), "Resolved HLS master variant for " + ctx.channelId + ": " +
                                          masked(mediaPlaylistUrl));
            // No pause here, so run() fetches the variant's own playlist at once.
            return;
        }
    }

    const MediaPlaylist playlist = parseMediaPlaylist(text, playlistUrl);
    // Only addresses the playlist no longer lists are forgotten: a long playlist never has
    // its old entries fetched again.
    std::set<std::string> listed(playlist.segments.begin(), playlist.segments.end());
    // erase() returns the following iterator, which keeps the loop valid while entries go.
    // Afterwards seen holds no more addresses than the playlist lists.
    for (auto it = seen.begin(); it != seen.end();)
        it = listed.count(*it) ? std::next(it) : seen.erase(it);
    // A playlist may list one address twice; the search in fresh keeps it from being fetched twice
    // in the same poll.
    std::vector<std::string> fresh;
    for (const std::string& url : playlist.segments)
        if (!seen.count(url) && std::find(fresh.begin(), fresh.end(), url) == fresh.end())
            fresh.push_back(url);
    // Joining the live stream: only its two newest segments.
    if (!joined && fresh.size() > 2) {
        // If the first playlist lists segments 1 to 6, 1 to 4 are marked as seen and 5 and 6
        // remain to be recorded. The insert has to precede the erase, which destroys those
        // strings.
        seen.insert(fresh.begin(), fresh.end() - 2);
        fresh.erase(fresh.begin(), fresh.end() - 2);
    }
    // An empty playlist does not count as joining, so the cut to two segments still applies when
    // the first ones appear.
    joined = joined || !playlist.segments.empty();

    for (const std::string& url : fresh) {
        if (!ctx.wanted() || !record(url))
            break;
    }
    // The wait starts after the downloads, so their duration adds to the interval between polls.
    ctx.pause(pollWait(playlist.targetDuration));
}

// False comes back only when the sink turns the block down, which ends this round. A bad status,
// an empty body or a failed download returns true, so the remaining segments still get their turn.
// In all these cases the address stays out of seen and is tried again at the next poll if still
// listed.
bool HlsVideoFeed::record(const std::string& url)
{
    try {
        HttpGet get(ctx.httpOptions(kUserAgent));
        const Poco::Net::HTTPResponse& response = get.open(url);
        if (response.getStatus() != Poco::Net::HTTPResponse::HTTP_OK)
            return true; // not seen: asked for again while the playlist lists it
        // The segment is collected whole before anything is written, so a download that breaks off
        // leaves no partial segment in the sink.
        const std::string body = readBody(get, response, maxSegmentBytes, "The segment");
        if (body.empty())
            return true;
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(body.data());
        if (!tspacket::startsAt(bytes, body.size(), 0, 1, tspacket::PastEnd::Ends)) {
            // fMP4 or an encrypted segment: its bytes are no transport stream to store.
            if (!warnedNotTs)
                LOG_WARNING(logger(), "HLS segment of channel " + ctx.channelId + " is not an MPEG transport stream, "
                                      "skipped: " + masked(url));
            warnedNotTs = true;
            // Marked as seen although nothing was stored; otherwise the same unusable segment
            // would be downloaded at every poll.
            seen.insert(url);
            return true;
        }
        if (!sink.writeBlock(body.data(), body.size(), VideoFeedKind::Hls))
            return false;
        seen.insert(url);
    } catch (const std::exception& e) {
        LOG_WARNING(logger(), "HLS segment download error for " + ctx.channelId + " (" + masked(url) +
                                  "): " + escapeForLog(exceptionText(e)));
    }
    return true;
}
