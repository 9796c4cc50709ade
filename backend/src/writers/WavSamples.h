#pragma once
#include <cstddef>
#include <cstdint>

// How WAV segments store their samples. The writer and the waveform builder share it, so
// the side file written while recording and one built later from the file are the same;
// the encoding writers hand their encoders samples clamped the same way.
namespace wavsamples {

// The range a segment stores: [-1, 1]; a NaN becomes -1 (negative full scale).
inline float clamp(float v)
{
    const float low = v >= -1.0f ? v : -1.0f; // selects, so that loops over samples vectorise
    return low > 1.0f ? 1.0f : low;
}

// `count` samples clamped into `out` (the 32-bit float form, stored as it lies).
void clampInto(const float* in, std::size_t count, float* out);

// `count` samples as 16- or 24-bit PCM: clamped, scaled by 32767 or 8388607 and truncated
// toward zero into `out` (little-endian), and into `asStored` the values a reader decodes
// back from those bytes.
void encodePcm(const float* in, std::size_t count, unsigned bits, std::uint8_t* out, float* asStored);

// `count` stored samples to floats: IEEE float (format tag 3) as stored; PCM as value /
// 2^(bits-1) (8-bit PCM is unsigned with 128 as zero).
void decode(const std::uint8_t* in, std::size_t count, std::uint16_t formatTag, unsigned bits, float* out);

} // namespace wavsamples
