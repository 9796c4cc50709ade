/*
 * Takes the blocks of a video feed through three stages into hour files. writeBlock gathers bytes
 * in `held` until a transport stream is recognised, awaitKeyframe then holds packets until a
 * decoder could start, and from there writeStream appends the blocks and changes files at the
 * hour. `synced` and `awaitingKeyframe` choose the stage, so code that loses the stream or the
 * file has to reset them. There is no lock: the calls must come from one thread.
 */
#include "engine/VideoSegmentFile.h"

#include "core/ArchiveLayout.h"
#include "core/Log.h"
#include "core/SettingsStore.h"
#include "core/TextUtil.h"
#include "core/TsPacket.h"
#include "core/TsPes.h"
#include "engine/SegmentPath.h"

namespace {

Poco::Logger& logger()
{
    return Poco::Logger::get("AudioEngine");
}

std::string startMessage(VideoFeedKind feed)
{
    return feed == VideoFeedKind::Hls ? "Started initial HLS video segment for channel " :
                                        "Started initial video segment for channel ";
}

std::string rolloverMessage(VideoFeedKind feed, int hour)
{
    return std::string(feed == VideoFeedKind::Hls ? "Rolled over HLS video segment" : "Rolled over video segment") +
           " (clock hour " + std::to_string(hour) + ":00) for channel ";
}

std::string rolloverFailure(VideoFeedKind feed)
{
    switch (feed) {
    case VideoFeedKind::Tee:
        return "video hour rollover";
    case VideoFeedKind::Hls:
        return "HLS video rollover";
    case VideoFeedKind::Direct:
        break;
    }
    return "video rollover";
}

} // namespace

VideoSegmentFile::VideoSegmentFile(SettingsStore& settings, const Clock& clock, std::string channelId)
    : settings(settings)
    , clock(clock)
    , channelId(std::move(channelId))
{
}

VideoSegmentFile::~VideoSegmentFile() = default;

std::size_t VideoSegmentFile::packetStart(const char* data, std::size_t size)
{
    return tspacket::findStart(reinterpret_cast<const std::uint8_t*>(data), size, 0, kPacketsInARow - 1,
                               tspacket::PastEnd::Confirms);
}

// The last of the packets in a row must have its first byte inside the block. With 188-byte
// packets and a start of 0 that byte is at 564, so 564 bytes are not enough and 565 are.
bool VideoSegmentFile::streamRecognised(std::size_t start, std::size_t size)
{
    return start + (kPacketsInARow - 1) * tspacket::size < size;
}

bool VideoSegmentFile::openFile(VideoFeedKind feed, std::int64_t now, const LocalDateTime& local, bool rollover)
{
    segmentHour = local.hour;
    segmentUtcOffset = local.utcOffsetSeconds;
    // Stays empty when the configured folder is refused, which skips the creation below and counts
    // as a failed open.
    segmentPath.clear();
    const std::string refused = settings.recordingPathProblem(settings.channelConfig(channelId).recordingPath);
    if (!refused.empty())
        LOG_ERROR(logger(), "Channel " + escapeForLog(channelId) + ": refusing to record video there: " +
                                escapeForLog(refused));
    else
        segmentPath = buildSegmentPath(logger(), settings.channelArchiveRoot(channelId), channelId, clock, now,
                                       rollover, "ts");
    if (!segmentPath.empty()) {
        std::string error;
        const platform::FolderBeneath folder = openSegmentFolder(segmentPath, true, &error);
        if (!folder.isOpen())
            LOG_ERROR(logger(), "Cannot create video segment directory for " + escapeForLog(segmentPath) + ": " +
                                    escapeForLog(error));
        else if (!videoFile.create(folder, segmentPath.substr(segmentPath.find_last_of('/') + 1), &error))
            LOG_ERROR(logger(), "Cannot create video segment " + escapeForLog(segmentPath) + ": " + escapeForLog(error));
    }
    open = !segmentPath.empty() && videoFile.isOpen();
    if (!open) {
        // The stream is looked for again before the next file, which is a first one.
        synced = false;
        awaitingKeyframe = true;
    }
    segmentStart = now;
    const std::string shown = escapeForLog(segmentPath);
    if (open)
        LOG_INFO(logger(), (rollover ? rolloverMessage(feed, local.hour) : startMessage(feed)) + channelId + ": " + shown);
    else if (rollover)
        LOG_ERROR(logger(), "Channel " + channelId + ": " + rolloverFailure(feed) + " could not open '" + shown +
                                "' -- VIDEO IS BEING DISCARDED");
    else
        LOG_ERROR(logger(), "Failed to open video segment: " + shown);
    return open;
}

// Can leave a file open and still empty: `awaitingKeyframe` is not touched, so writeBlock goes on
// holding bytes back until a starting point is found.
bool VideoSegmentFile::openIfClosed(VideoFeedKind feed)
{
    if (open)
        return true;
    const std::int64_t now = clock.nowTicks();
    return openFile(feed, now, clock.toLocal(now), false);
}

// True means the block was taken, which includes bytes merely held or dropped as no transport
// stream; false comes only from writeStream when a first file cannot be opened.
bool VideoSegmentFile::writeBlock(const char* data, std::size_t size, VideoFeedKind feed)
{
    if (synced)
        return awaitingKeyframe ? awaitKeyframe(data, size, feed) : writeStream(data, size, feed);
    // Held bytes are the undecided tail only: the packets a start still waits for.
    held.append(data, size);
    // With no candidate the start equals the size and everything held is dropped. With 300 bytes
    // and a candidate at 100, the 200 bytes from there stay, too few to decide, and the next block
    // is added to them.
    const std::size_t start = packetStart(held.data(), held.size());
    held.erase(0, start);
    if (!streamRecognised(0, held.size()))
        return true;
    synced = true;
    // Moved out first, because awaitKeyframe appends its input to `held`: passing the buffer
    // itself would double the bytes.
    std::string stream;
    stream.swap(held);
    return awaitingKeyframe ? awaitKeyframe(stream.data(), stream.size(), feed)
                            : writeStream(stream.data(), stream.size(), feed);
}

bool VideoSegmentFile::awaitKeyframe(const char* data, std::size_t size, VideoFeedKind feed)
{
    held.append(data, size);
    std::size_t at = scanned;
    for (; at + tspacket::size <= held.size(); at += tspacket::size) {
        const auto* packet = reinterpret_cast<const std::uint8_t*>(held.data() + at);
        if (packet[0] != tspacket::syncByte) {
            // The packets were lost: the stream is looked for again from here.
            std::string rest = held.substr(at);
            // `rest` is a copy because this clears `held`. The byte at its front is no sync byte,
            // so the search in writeBlock moves past it and each such restart works on fewer
            // bytes.
            forgetStream();
            return writeBlock(rest.data(), rest.size(), feed);
        }
        const TsPacketInfo info = readTsPacket(packet);
        if (info.unitStart && info.pid == 0)
            patAt = at;
        if (info.unitStart && info.pes && info.streamId >= 0xE0 && info.streamId <= 0xEF)
            ++picturesSeen;
        ++packetsWaited;
        const bool keyframe = startsVideoKeyframe(info);
        // The first picture raises the limit: one seen at packet 1000 extends the wait from 1024
        // packets to 16384. The count includes packets already dropped from `held`, so the wait
        // stays bounded.
        const bool waitOver = packetsWaited >= (picturesSeen == 0 ? kPacketsWithoutPictures : kPacketsWithoutKeyframe);
        if (keyframe || waitOver) {
            // From the PAT before it; without one from the keyframe itself (or, after the
            // wait, from what is held).
            const std::size_t from = patAt != std::string::npos ? patAt : keyframe ? at : 0;
            std::string stream = held.substr(from);
            forgetStream();
            synced = true;
            awaitingKeyframe = false;
            return writeStream(stream.data(), stream.size(), feed);
        }
    }
    // What lies before the latest PAT can no longer start the file.
    const std::size_t keep = patAt == std::string::npos ? at : patAt;
    // With ten whole packets scanned (1880 bytes) and the latest PAT at 1316, 1316 bytes go,
    // `scanned` becomes 564 and the PAT sits at 0. Without a PAT all scanned packets go and only a
    // partial one stays.
    held.erase(0, keep);
    scanned = at - keep;
    if (patAt != std::string::npos)
        patAt = 0;
    return true;
}

void VideoSegmentFile::forgetStream()
{
    synced = false;
    held.clear();
    scanned = 0;
    patAt = std::string::npos;
    packetsWaited = 0;
    picturesSeen = 0;
}

bool VideoSegmentFile::writeStream(const char* data, std::size_t size, VideoFeedKind feed)
{
    // One reading of the clock serves the whole block, so the hour test and the new file see the
    // same time.
    const std::int64_t now = clock.nowTicks();
    const LocalDateTime local = clock.toLocal(now);
    if (open && needsHourRollover(segmentHour, segmentUtcOffset, segmentStart, now, local)) {
        // The old hour ends where the block's first packet starts.
        const std::size_t head = packetStart(data, size);
        videoFile.append(data, head, nullptr);
        videoFile.close();
        data += head;
        size -= head;
        // On failure openFile has already reset `synced` and `awaitingKeyframe`, so the next block
        // starts the search anew.
        if (!openFile(feed, now, local, true))
            return true; // the block is lost; the next one opens a first file again
        synced = size > 0; // a block without a packet start leaves the new file waiting for one
    } else if (!open && !openFile(feed, now, local, false)) {
        return false;
    }
    videoFile.append(data, size, nullptr);
    return true;
}

void VideoSegmentFile::stop()
{
    // Done even with no file open, since bytes may be held for a recording that never got one;
    // they are dropped, and the next recording waits for its own keyframe.
    forgetStream();
    awaitingKeyframe = true;
    if (!open)
        return;
    videoFile.close();
    open = false;
    segmentHour = -1;
    LOG_INFO(logger(), "Stopped writing video segment for channel " + channelId);
}
