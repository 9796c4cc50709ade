#pragma once
#include "archive/MpegFrameHeader.h"

#include <cstdint>
#include <vector>

// The silent frames that stand for a stretch without recording in an MPEG audio export:
// the header of the segment's own frames with the protection bit set (no CRC follows) and
// the padding bit set as a constant bit rate needs it, then zero bytes. One run of frames
// per silence piece: the padding accumulator starts at 0 for each. The export's size and its
// writer both count through this, so the announced length is what goes out.
class SilentMpegFrames {
public:
    explicit SilentMpegFrames(const MpegFrameHeader& source);

    // The length of the next frame of the run; `padded` tells whether it carries the padding byte.
    std::uint32_t next(bool& padded);
    // Appends the next frame of the run to `out`.
    void append(std::vector<std::uint8_t>& out);
    // The bytes of `count` frames of a fresh run.
    static std::uint64_t bytes(const MpegFrameHeader& source, std::uint64_t count);

private:
    std::uint8_t header_[4] {};
    std::uint64_t rate_ = 48000;
    std::uint64_t base_ = 0;
    std::uint64_t remainder_ = 0;
    std::uint64_t accumulator_ = 0;
};
