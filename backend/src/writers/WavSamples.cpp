#include "writers/WavSamples.h"

#include "core/WavFormat.h"

#include <bit>
#include <cstring>

static_assert(std::endian::native == std::endian::little, "WAV float samples are copied as they lie in memory");

namespace wavsamples {

void clampInto(const float* in, std::size_t count, float* out)
{
    for (std::size_t i = 0; i < count; ++i)
        out[i] = clamp(in[i]);
}

void encodePcm(const float* in, std::size_t count, unsigned bits, std::uint8_t* out, float* asStored)
{
    if (bits == 16) {
        for (std::size_t i = 0; i < count; ++i) {
            auto v = static_cast<std::int16_t>(clamp(in[i]) * 32767.0f);
            out[2 * i] = static_cast<std::uint8_t>(v);
            out[2 * i + 1] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(v) >> 8);
            asStored[i] = static_cast<float>(v) / 32768.0f;
        }
    } else {
        for (std::size_t i = 0; i < count; ++i) {
            auto v = static_cast<std::int32_t>(clamp(in[i]) * 8388607.0f);
            auto u = static_cast<std::uint32_t>(v);
            out[3 * i] = static_cast<std::uint8_t>(u);
            out[3 * i + 1] = static_cast<std::uint8_t>(u >> 8);
            out[3 * i + 2] = static_cast<std::uint8_t>(u >> 16);
            asStored[i] = static_cast<float>(v) / 8388608.0f;
        }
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
