#include "writers/WavSamples.h"

#include "core/WavFormat.h"

#include <algorithm>
#include <bit>
#include <cstring>

static_assert(std::endian::native == std::endian::little, "WAV float samples are copied as they lie in memory");

namespace wavsamples {

void clampInto(const float* in, std::size_t count, float* out)
{
    for (std::size_t i = 0; i < count; ++i)
        out[i] = clamp(in[i]);
}

namespace {

// Samples are converted in stretches of this many: a loop of a length fixed at compile time
// is one the compiler takes several samples at a time.
constexpr std::size_t kStretch = 64;

// Clamped, scaled and truncated toward zero into `values`; into `asStored` what a reader
// decodes back from them (exact: `back` is a power of two). Both are the caller's own arrays,
// so the compiler knows they overlap nothing.
inline void quantise(const float* in, std::size_t count, float scale, float back, std::int32_t (&values)[kStretch],
                     float (&asStored)[kStretch])
{
    for (std::size_t i = 0; i < count; ++i) {
        values[i] = static_cast<std::int32_t>(clamp(in[i]) * scale);
        asStored[i] = static_cast<float>(values[i]) * back;
    }
}

void store16(const std::int32_t* values, std::size_t count, std::uint8_t* out)
{
    for (std::size_t i = 0; i < count; ++i) {
        const auto v = static_cast<std::int16_t>(values[i]);
        std::memcpy(out + 2 * i, &v, 2);
    }
}

// Eight samples in three 64-bit words, little-endian, each built in a register and stored as
// it is: words put together in memory and read back wider stall the store buffer. The rest
// byte by byte.
void store24(const std::int32_t* values, std::size_t count, std::uint8_t* out)
{
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8, out += 24) {
        std::uint64_t v[8];
        for (std::size_t j = 0; j < 8; ++j)
            v[j] = static_cast<std::uint32_t>(values[i + j]) & 0xFFFFFFu;
        const std::uint64_t w0 = v[0] | v[1] << 24 | v[2] << 48;
        const std::uint64_t w1 = v[2] >> 16 | v[3] << 8 | v[4] << 32 | v[5] << 56;
        const std::uint64_t w2 = v[5] >> 8 | v[6] << 16 | v[7] << 40;
        std::memcpy(out, &w0, 8);
        std::memcpy(out + 8, &w1, 8);
        std::memcpy(out + 16, &w2, 8);
    }
    for (; i < count; ++i, out += 3) {
        const auto u = static_cast<std::uint32_t>(values[i]);
        out[0] = static_cast<std::uint8_t>(u);
        out[1] = static_cast<std::uint8_t>(u >> 8);
        out[2] = static_cast<std::uint8_t>(u >> 16);
    }
}

} // namespace

void encodePcm(const float* in, std::size_t count, unsigned bits, std::uint8_t* out, float* asStored)
{
    const bool wide = bits != 16;
    const float scale = wide ? 8388607.0f : 32767.0f;
    const float back = wide ? 1.0f / 8388608.0f : 1.0f / 32768.0f;
    const std::size_t width = wide ? 3 : 2;
    std::int32_t values[kStretch];
    float stored[kStretch];
    for (std::size_t done = 0; done < count; done += kStretch) {
        const std::size_t n = std::min(kStretch, count - done);
        if (n == kStretch)
            quantise(in + done, kStretch, scale, back, values, stored);
        else
            quantise(in + done, n, scale, back, values, stored);
        std::memcpy(asStored + done, stored, n * sizeof(float));
        if (wide)
            store24(values, n, out + done * width);
        else
            store16(values, n, out + done * width);
    }
}

void decode(const std::uint8_t* in, std::size_t count, std::uint16_t formatTag, unsigned bits, float* out)
{
    if (formatTag == kWavFormatFloat) {
        std::memcpy(out, in, count * sizeof(float));
        return;
    }
    switch (bits) {
    case 8:
        for (std::size_t i = 0; i < count; ++i)
            out[i] = static_cast<float>(static_cast<int>(in[i]) - 128) / 128.0f;
        break;
    case 16:
        for (std::size_t i = 0; i < count; ++i) {
            auto v = static_cast<std::int16_t>(in[2 * i] | (in[2 * i + 1] << 8));
            out[i] = static_cast<float>(v) / 32768.0f;
        }
        break;
    case 24:
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint8_t* p = in + 3 * i;
            std::int32_t v = p[0] | (p[1] << 8) | (p[2] << 16);
            if (v & 0x800000)
                v -= 0x1000000;
            out[i] = static_cast<float>(v) / 8388608.0f;
        }
        break;
    default:
        for (std::size_t i = 0; i < count; ++i) {
            std::int32_t v;
            std::memcpy(&v, in + 4 * i, 4);
            out[i] = static_cast<float>(v) / 2147483648.0f;
        }
        break;
    }
}

} // namespace wavsamples
