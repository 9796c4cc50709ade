// The PCM encoding of WAV segments, against the rule written out sample by sample: clamped to
// full scale (NaN to negative full scale), scaled, truncated toward zero, little-endian, and
// the value a reader decodes back. Runs of every length up to past two stretches of the
// encoder, so each way a run ends (a whole stretch, eight samples packed together, the rest
// one by one) is met.
#include "writers/WavSamples.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace {

std::vector<float> samples(std::size_t count)
{
    const float special[] = {0.0f, 1.0f, -1.0f, 1.5f, -7.0f, std::numeric_limits<float>::quiet_NaN(),
                             std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                             0.5f, -0.5f, 1e-6f, -1e-6f, 0.99999994f, -0.99999994f};
    std::vector<float> out;
    for (std::size_t i = 0; i < count; ++i)
        out.push_back(i < std::size(special) ? special[i] : static_cast<float>(std::sin(0.37 * i)));
    return out;
}

TEST(WavSamples, PcmOfEveryRunLengthIsTheRuleSampleBySample)
{
    for (const unsigned bits : {16u, 24u}) {
        const unsigned width = bits / 8;
        const float scale = bits == 16 ? 32767.0f : 8388607.0f;
        const float full = bits == 16 ? 32768.0f : 8388608.0f;
        for (std::size_t count = 0; count <= 140; ++count) {
            SCOPED_TRACE(std::to_string(bits) + " bits, " + std::to_string(count) + " samples");
            const std::vector<float> in = samples(count);
            std::vector<std::uint8_t> out(count * width + 1, 0xAB); // one byte past the end stays
            std::vector<float> stored(count + 1, 42.0f);
            wavsamples::encodePcm(in.data(), count, bits, out.data(), stored.data());
            for (std::size_t i = 0; i < count; ++i) {
                const float x = std::isnan(in[i]) ? -1.0f : std::fmax(-1.0f, std::fmin(1.0f, in[i]));
                const auto v = static_cast<std::int32_t>(x * scale);
                std::int32_t got = 0;
                for (unsigned b = 0; b < width; ++b)
                    got |= static_cast<std::int32_t>(out[i * width + b]) << (8 * b);
                if (got & (1 << (bits - 1)))
                    got -= 1 << bits;
                ASSERT_EQ(got, v) << "sample " << i << " (" << in[i] << ")";
                ASSERT_EQ(stored[i], static_cast<float>(v) / full) << "sample " << i;
            }
            EXPECT_EQ(out[count * width], 0xAB);
            EXPECT_EQ(stored[count], 42.0f);
        }
    }
}

} // namespace
