#pragma once
#include <memory>
#include <string>

namespace kit {

// An MPEG transport stream made by ffmpeg at test time: a 1 kHz stereo tone in MP2 at
// 48 kHz, optionally with a small MPEG-2 video track. Kept in memory; serve it with
// HttpTestServer at bytesPerSecond() for the real rate.
struct TsFixture {
    std::shared_ptr<const std::string> bytes;
    double seconds = 0;

    double bytesPerSecond() const { return static_cast<double>(bytes->size()) / seconds; }
};

bool haveFfmpeg();
// Made once per process for each (seconds, withVideo); throws std::runtime_error with
// ffmpeg's complaint when it fails.
const TsFixture& tsFixture(double seconds, bool withVideo = false);
// H.264 video (160x90, 25 frames/s, a keyframe every 2 s) and AAC stereo audio, which
// browsers play; made once per process for each length.
const TsFixture& h264TsFixture(double seconds);

} // namespace kit
