/*
 * Loads a whole file, walks its RIFF chunks from byte 12 and stops at the first data chunk, whose
 * whole frames it decodes to double. A failure is returned in `error` with `ok` left false, and
 * whatever was read before it stays filled in.
 */
#include "kit/WavFile.h"

#include <algorithm>
#include <cstring>
#include <fstream>

namespace {

// The caller makes sure that at + 3 is inside the buffer. The top byte is widened to unsigned
// before the shift, because as an int a byte of 0x80 or more would reach the sign bit.
std::uint32_t u32(const std::vector<unsigned char>& b, std::size_t at)
{
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

std::uint16_t u16(const std::vector<unsigned char>& b, std::size_t at)
{
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

double sampleAt(const std::vector<unsigned char>& b, std::size_t at, std::uint16_t tag, unsigned bits)
{
    // The floats are copied with memcpy because `at` need not be aligned for them.
    if (tag == 3 && bits == 32) {
        float f;
        std::memcpy(&f, &b[at], 4);
        return f;
    }
    if (tag == 3 && bits == 64) {
        double d;
        std::memcpy(&d, &b[at], 8);
        return d;
    }
    switch (bits) {
    case 8:
        return (static_cast<int>(b[at]) - 128) / 128.0;
    case 16:
        return static_cast<std::int16_t>(u16(b, at)) / 32768.0;
    case 24: {
        std::int32_t v = b[at] | (b[at + 1] << 8) | (b[at + 2] << 16);
        // Extends the sign by hand: FF FF FF is 0xFFFFFF, less 0x1000000 is -1.
        return (v >= 0x800000 ? v - 0x1000000 : v) / 8388608.0;
    }
    default:
        return static_cast<std::int32_t>(u32(b, at)) / 2147483648.0;
    }
}

} // namespace

WavFile WavFile::read(const std::string& path)
{
    WavFile w;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        w.error = "cannot open " + path;
        return w;
    }
    in.seekg(0, std::ios::end);
    std::vector<unsigned char> b(static_cast<std::size_t>(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(b.size()));
    w.fileSize = b.size();
    // The length test comes first so that both comparisons stay inside the buffer.
    if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0) {
        w.error = "not RIFF/WAVE";
        return w;
    }
    w.riffSize = u32(b, 4);
    bool haveFmt = false;
    std::size_t at = 12;
    while (at + 8 <= b.size()) {
        Chunk c { std::string(reinterpret_cast<const char*>(&b[at]), 4), u32(b, at + 4), at + 8 };
        w.chunks.push_back(c);
        if (c.id == "fmt ") {
            // Longer fmt chunks are fine: only the first 16 bytes are read, and the step at the
            // end of the loop skips the rest.
            if (c.size < 16 || c.offset + 16 > b.size()) {
                w.error = "short fmt chunk";
                return w;
            }
            w.formatTag = u16(b, c.offset);
            w.channels = u16(b, c.offset + 2);
            w.sampleRate = u32(b, c.offset + 4);
            w.byteRate = u32(b, c.offset + 8);
            w.blockAlign = u16(b, c.offset + 12);
            w.bitsPerSample = u16(b, c.offset + 14);
            haveFmt = true;
        } else if (c.id == "data") {
            if (!haveFmt || w.channels == 0 || w.bitsPerSample % 8 != 0) {
                w.error = "data without a usable fmt chunk";
                return w;
            }
            w.dataOffset = c.offset;
            w.dataSize = c.size;
            w.dataPresent = b.size() - c.offset;
            const std::size_t bytesPerSample = w.bitsPerSample / 8;
            const std::size_t frameSize = bytesPerSample * w.channels;
            // Takes what is both declared and present, rounded down to whole frames: 10 bytes of
            // 16-bit stereo give 8, so 4 samples.
            const std::uint64_t usable = std::min<std::uint64_t>(w.dataSize, w.dataPresent) / frameSize * frameSize;
            w.samples.reserve(usable / bytesPerSample);
            for (std::uint64_t i = 0; i < usable; i += bytesPerSample)
                w.samples.push_back(sampleAt(b, c.offset + i, w.formatTag, w.bitsPerSample));
            w.ok = true;
            return w;
        }
        // Sizes leave out the pad byte, so a 3-byte chunk moves on by 4. Bodies other than data
        // may run past the end of the file; that just ends the walk.
        at = c.offset + c.size + (c.size & 1);
    }
    w.error = "no data chunk";
    return w;
}
