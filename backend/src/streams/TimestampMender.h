#pragma once
#include <cstdint>

// Keeps one stream's decoding timestamps rising. The RTSP demuxer steps them back by about
// a second when the first RTCP report maps them to the sender's clock; dropping the packets
// that follow would lose that second of audio, so every later packet is shifted forward to
// continue where the stream was. Belongs to the relay's thread.
class TimestampMender {
public:
    // Both in the stream's time base; noTimestamp marks a packet without one (left as it is).
    void mend(int64_t& dts, int64_t& pts, int64_t duration, int64_t noTimestamp);

private:
    int64_t shift = 0;
    int64_t lastDts = 0;
    int64_t lastStep = 1;
    bool seen = false;
};
