// The converter of a stream whose rate differs from its channel's: a second of a tone fed in
// blocks of any size comes out as a second at the new rate, at the same pitch in every
// channel, its delayed tail included.
#include "kit/VlcPcmSink.h"
#include "streams/PcmResampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

struct Conversion {
    std::uint32_t from;
    std::uint32_t to;
    std::uint32_t channels;
    std::size_t block; // frames per call
};

TEST(PcmResamplerTest, ASecondOfAToneStaysASecondAtTheSamePitch)
{
    const std::vector<Conversion> cases = {
        {44100, 48000, 2, 1152}, {22050, 48000, 2, 576}, {48000, 44100, 1, 1024}, {32000, 48000, 1, 7}, {48000, 32000, 2, 44100}};
    for (const Conversion& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to) + ", " + std::to_string(c.channels)
                     + " ch, blocks of " + std::to_string(c.block));
        std::vector<float> in(static_cast<std::size_t>(c.from) * c.channels);
        for (std::size_t f = 0; f < c.from; ++f)
            for (std::uint32_t ch = 0; ch < c.channels; ++ch)
                in[f * c.channels + ch] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 1000.0 * static_cast<double>(f) / c.from));

        PcmResampler resampler(c.from, c.to, c.channels);
        std::vector<float> out;
        for (std::size_t f = 0; f < c.from; f += c.block) {
            const std::size_t frames = std::min<std::size_t>(c.block, c.from - f);
            const std::size_t got = resampler.process(in.data() + f * c.channels, frames);
            out.insert(out.end(), resampler.output(), resampler.output() + got * c.channels);
        }
        const std::size_t tail = resampler.flush();
        out.insert(out.end(), resampler.output(), resampler.output() + tail * c.channels);

        EXPECT_NEAR(static_cast<double>(out.size() / c.channels), c.to, 2.0);
        for (std::uint32_t ch = 0; ch < c.channels; ++ch)
            EXPECT_NEAR(kit::toneFrequency(out, c.channels, ch, c.to), 1000.0, 1.0) << "channel " << ch;
        EXPECT_NEAR(kit::peakLevel(out), 0.5f, 0.01f);
    }
}

} // namespace
