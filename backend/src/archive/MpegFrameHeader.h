#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <istream>

// One decoded MPEG-1 audio frame header (ISO/IEC 11172-3), and the scans of MP3 and MP2
// segments for frames that the probes and the MPEG cutter share. None of them decodes audio
// or throws.
struct MpegFrameHeader {
    int layer = 0;         // 1, 2 or 3
    int bitrateKbps = 0;
    int sampleRate = 0;    // 44100, 48000 or 32000
    int mode = 0;          // 0 stereo, 1 joint stereo, 2 dual channel, 3 single channel
    bool padding = false;
    int frameBytes = 0;    // this frame's length, padding included
    int samplesPerFrame = 0;
    std::array<std::uint8_t, 4> header {};
};

// Reads the header in the 4 bytes at `bytes`: MPEG-1 only (MPEG-2 and 2.5 are refused), not
// free format, no reserved bit-rate or sampling index.
bool parseMpegFrameHeader(const std::uint8_t* bytes, MpegFrameHeader& h);

// The length of a file of `size` bytes at the bit rate of the first header found in its
// first 8192 bytes (a constant bit rate over the whole file, tags included); 0 when there is
// none. Leaves the stream where it was.
double estimateMpegDuration(std::istream& in, std::uint64_t size);

// The offset of the first header in the buffer that the next frame's header confirms (same
// layer and rate), or, with `acceptAtEnd`, whose frame ends exactly at the end of the
// buffer; -1 when there is none.
std::int32_t findMpegFrameStart(const std::uint8_t* data, std::size_t length, bool acceptAtEnd);

// The offset of the first four bytes that merely look like a frame sync, MPEG-2 and free
// format included (no reserved version, layer, bit-rate or sampling index); -1 when none.
std::int32_t findLooseMpegSync(const std::uint8_t* data, std::size_t length);
