/*
 * Copies the body of one HTTP answer to the sink block by block and decides how long to wait
 * before the caller may connect again. connect() wraps transfer(), which opens the address, then
 * the sink, then loops over HttpGet::readChunk(). An ending that throws is logged and paused for
 * in connect(); the other endings pause for a bad status or go through backOff(). The current
 * backoff is kept in the object, so it grows only while the same object serves successive
 * connections.
 */
#include "streams/DirectVideoFeed.h"

#include "core/Log.h"
#include "core/TextUtil.h"
#include "streams/HttpGet.h"
#include "streams/StreamAddress.h"

#include <Poco/Exception.h>

#include <algorithm>
#include <vector>

namespace {

constexpr const char* kUserAgent = "VexmoraLogger/1.0 VLC/3.0.18";

Poco::Logger& logger()
{
    return Poco::Logger::get("AudioEngine");
}

} // namespace

DirectVideoFeed::DirectVideoFeed(VideoFeedContext& context, VideoBlockSink& sink)
    : ctx(context)
    , sink(sink)
{
}

void DirectVideoFeed::connect()
{
    try {
        transfer();
    } catch (const std::exception& e) {
        LOG_WARNING(logger(), "Video stream capture exception for channel " + ctx.channelId + ": " +
                                  escapeForLog(exceptionText(e)));
        ctx.pause(ctx.timings.failureRetry);
    }
}

void DirectVideoFeed::backOff(bool quick)
{
    // A long transfer clears the backoff, so the next short one starts again at firstBackoff.
    if (!quick) {
        backoff = std::chrono::milliseconds(0);
        return;
    }
    // With the 1 s and 30 s named in the header the waits run 1, 2, 4, 8, 16, 30, 30 s.
    backoff = backoff.count() == 0 ? ctx.timings.firstBackoff : std::min(backoff * 2, ctx.timings.longestBackoff);
    ctx.pause(backoff);
}

void DirectVideoFeed::transfer()
{
    HttpGet get(ctx.httpOptions(kUserAgent));
    const Poco::Net::HTTPResponse& response = get.open(ctx.streamUrl);
    const int status = response.getStatus();
    if (status != Poco::Net::HTTPResponse::HTTP_OK) {
        if (ctx.statusWarningDue(status, true))
            LOG_WARNING(logger(), "Video stream HTTP status " + std::to_string(status) + " for " +
                                      escapeForLog(maskUrlPassword(ctx.streamUrl)) + " (retrying...)");
        ctx.pause(ctx.timings.directStatusRetry);
        return;
    }
    ctx.lastWarnedStatus = 200;
    const auto began = std::chrono::steady_clock::now();
    // The file opens as soon as the stream answers, before any of its bytes arrive.
    if (!sink.openIfClosed(VideoFeedKind::Direct)) {
        backOff(true);
        return;
    }
    std::vector<std::uint8_t> block;
    while (ctx.wanted()) {
        // readChunk() shrinks the block to what it read, and a block of size zero would look like
        // the end of the stream.
        block.resize(64 * 1024);
        const HttpGet::BodyEnd end = get.readChunk(block);
        // Written before the ending is examined, so bytes that arrived ahead of a time-out are
        // kept.
        if (!block.empty() &&
            !sink.writeBlock(reinterpret_cast<const char*>(block.data()), block.size(), VideoFeedKind::Direct)) {
            backOff(true);
            return;
        }
        if (end == HttpGet::BodyEnd::TimedOut)
            throw Poco::TimeoutException("no video data for 10 s");
        // A short block is not yet the end; only an empty one is.
        if (block.empty()) {
            LOG_INFO(logger(), "Video stream reached EOF, reconnecting...");
            break;
        }
    }
    backOff(std::chrono::steady_clock::now() - began < ctx.timings.shortTransfer);
}
