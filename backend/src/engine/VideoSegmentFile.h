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
// that reaches the tee before a reprobe, garbage). A new file starts with such a packet; at the
// hour the bytes before the next packet end the old file and the new one, HH-00-00.ts, starts
// with that packet. Owned and used by the channel's video recorder thread.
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

private:
    bool openFile(VideoFeedKind feed, std::int64_t now, const LocalDateTime& local, bool rollover);
    bool writeStream(const char* data, std::size_t size, VideoFeedKind feed);

    SettingsStore& settings;
    const Clock& clock;
    const std::string channelId;
    std::string segmentPath;
    SegmentFile videoFile;
    bool open = false;
    bool synced = false; // the bytes are in a recognised transport stream, at a packet or inside one
    std::string held;    // the tail of the last blocks while a stream is not yet recognised
    int segmentHour = -1;
    int segmentUtcOffset = 0;
    std::int64_t segmentStart = 0;
};
