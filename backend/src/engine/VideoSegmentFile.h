#pragma once
#include "engine/Clock.h"
#include "streams/VideoFeed.h"

#include <cstdint>
#include <fstream>
#include <string>

class SettingsStore;

// The hour files of one channel's video: raw transport-stream bytes in ".ts" files named and
// placed like the audio segments. A new file starts at a packet (a 0x47 byte that repeats one
// packet on); at the hour the bytes before the next packet end the old file and the new one,
// HH-00-00.ts, starts with that packet. Owned and used by the channel's video recorder thread.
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

    // Where the first packet of a block starts; `size` when none does.
    static std::size_t packetStart(const char* data, std::size_t size);

private:
    bool openFile(VideoFeedKind feed, std::int64_t now, const LocalDateTime& local, bool rollover);
    void append(const char* data, std::size_t size);

    SettingsStore& settings;
    const Clock& clock;
    const std::string channelId;
    std::string segmentPath;
    std::ofstream videoFile;
    bool open = false;
    bool awaitingPacket = false; // nothing written to the open file yet
    int segmentHour = -1;
    std::int64_t segmentStart = 0;
};
