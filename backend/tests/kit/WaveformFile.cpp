/*
 * Reads a waveform side file into header fields and signed values, and separately computes from
 * samples the values such a file should hold, so that a test can compare the two. `ok` says only
 * that the header was complete; its fields are stored as found.
 */
#include "kit/WaveformFile.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>

namespace {

std::int32_t i32(const std::vector<std::uint8_t>& b, std::size_t at)
{
    return static_cast<std::int32_t>(b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) |
                                     (static_cast<std::uint32_t>(b[at + 3]) << 24));
}

// 0.5 is 63.5 before rounding and gives 64; -0.5 gives -64. The early returns keep huge and
// infinite values away from lround, and -128 is never produced.
std::int8_t toValue(float v)
{
    if (v >= 1.0f)
        return 127;
    if (v <= -1.0f)
        return -127;
    return static_cast<std::int8_t>(std::clamp<long>(std::lround(v * 127.0f), -127, 127));
}

} // namespace

WaveformFile WaveformFile::read(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        WaveformFile w;
        w.error = "cannot open " + path;
        return w;
    }
    return parse(std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
}

WaveformFile WaveformFile::parse(const std::vector<std::uint8_t>& bytes)
{
    WaveformFile w;
    w.raw = bytes;
    if (bytes.size() < 24) {
        w.error = "shorter than the 24-byte header";
        return w;
    }
    w.version = i32(bytes, 0);
    w.flags = static_cast<std::uint32_t>(i32(bytes, 4));
    w.sampleRate = i32(bytes, 8);
    w.framesPerPoint = i32(bytes, 12);
    w.pointCount = static_cast<std::uint32_t>(i32(bytes, 16));
    w.channels = i32(bytes, 20);
    for (std::size_t i = 24; i < bytes.size(); ++i)
        w.values.push_back(static_cast<std::int8_t>(bytes[i]));
    w.ok = true;
    return w;
}

// Averages the channels of each frame, then takes a minimum and maximum per block: 600 frames give
// 3 points, so 6 values, the last pair from 88 frames.
std::vector<std::int8_t> expectedWaveformValues(const std::vector<float>& interleaved, unsigned channels)
{
    std::vector<float> mix;
    // Drops an incomplete last frame. `channels` must be at least 1, or i would not advance.
    for (std::size_t i = 0; i + channels <= interleaved.size(); i += channels) {
        float sum = 0.0f;
        for (unsigned c = 0; c < channels; ++c)
            sum += interleaved[i + c];
        mix.push_back(sum / static_cast<float>(channels));
    }
    std::vector<std::int8_t> values;
    for (std::size_t start = 0; start < mix.size(); start += 256) {
        auto first = mix.begin() + static_cast<std::ptrdiff_t>(start);
        auto last = mix.begin() + static_cast<std::ptrdiff_t>(std::min(start + 256, mix.size()));
        // The block holds at least one frame because start < mix.size(), so both iterators can be
        // dereferenced.
        auto [lo, hi] = std::minmax_element(first, last);
        values.push_back(toValue(*lo));
        values.push_back(toValue(*hi));
    }
    return values;
}
