#pragma once
#include "engine/Clock.h"
#include "streams/VideoFeed.h"
#include "writers/SegmentFile.h"

#include <cstdint>
#include <string>

class SettingsStore;

// The hour files of one channel's video: raw transport-stream bytes in ".ts" files named and
// placed like the audio segments. Bytes count as a transport stream only where several packets
// in a row start with the sync byte: until then nothing is written and no file opens (audio
// that reaches the tee before a reprobe, garbage). The first file of a recording starts where a
// decoder can: at the PAT before the stream's first keyframe (or at the keyframe's packet), so
// that it plays from its first byte; a stream whose pictures show no keyframe, or that has no
// pictures at all (audio in a transport stream), starts after a bounded wait all the same. At
// the hour the bytes before the next packet end the old file and the new one, HH-00-00.ts,
// starts with that packet. Owned and used by the channel's video recorder thread.
class VideoSegmentFile : public VideoBlockSink {
public:
    VideoSegmentFile(SettingsStore& settings, const Clock& clock, std::string channelId);
    ~VideoSegmentFile() override;

    bool openIfClosed(VideoFeedKind feed) override;
    bool writeBlock(const char* data, std::size_t size, VideoFeedKind feed) override;
    // Video is no longer wanted: the open file is closed ("Stopped writing video segment").
    void stop();

    bool isOpen() const { return open; }
    const std::string& path() const { return segmentPath; }

    // Packets in a row that start with the sync byte before bytes count as a transport stream.
    static constexpr std::size_t kPacketsInARow = 4;
    // The first place where the sync byte starts kPacketsInARow packets in a row, the packets
    // past the block's end counted as starting there; `size` when there is none. The stream is
    // recognised there once all of them lie inside the block (`streamRecognised`).
    static std::size_t packetStart(const char* data, std::size_t size);
    static bool streamRecognised(std::size_t start, std::size_t size);
    // The longest wait for a first keyframe, in packets: when no picture came at all, and when
    // pictures came but none a decoder can start at (3 MB, seconds of any broadcast rate).
    static constexpr std::size_t kPacketsWithoutPictures = 1024;
    static constexpr std::size_t kPacketsWithoutKeyframe = 16384;

private:
    bool openFile(VideoFeedKind feed, std::int64_t now, const LocalDateTime& local, bool rollover);
    bool writeStream(const char* data, std::size_t size, VideoFeedKind feed);
    // Before the first file of a recording: holds the stream (from its latest PAT) until a
    // keyframe or the end of the wait, then writes it from there.
    bool awaitKeyframe(const char* data, std::size_t size, VideoFeedKind feed);
    void forgetStream();

    SettingsStore& settings;
    const Clock& clock;
    const std::string channelId;
    std::string segmentPath;
    SegmentFile videoFile;
    bool open = false;
    bool synced = false; // the bytes are in a recognised transport stream, at a packet or inside one
    std::string held;    // the tail of the last blocks while a stream is not yet recognised,
                         // then (waiting for a keyframe) the stream from a packet start on
    bool awaitingKeyframe = true; // no file of this recording has had a byte yet
    std::size_t scanned = 0;      // bytes of `held` looked at while waiting for a keyframe
    std::size_t patAt = std::string::npos; // the latest PAT in `held`
    std::size_t packetsWaited = 0;
    std::size_t picturesSeen = 0;
    int segmentHour = -1;
    int segmentUtcOffset = 0;
    std::int64_t segmentStart = 0;
};
