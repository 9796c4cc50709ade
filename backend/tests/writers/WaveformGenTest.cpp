// The waveform points and header, computed in memory.
#include "kit/WaveformFile.h"
#include "kit/WavSignal.h"
#include "writers/WaveformGen.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// Runs the samples through one generator in blocks of at most blockFrames frames. All calls append
// to the same buffer, and finish must come last because it emits the point of a final group
// shorter than 256 frames.
std::vector<std::int8_t> pointsOf(const std::vector<float>& samples, unsigned channels, std::size_t blockFrames = 1000)
{
    WaveformGen gen(48000, channels);
    std::vector<std::uint8_t> bytes;
    const std::size_t frames = samples.size() / channels;
    for (std::size_t f = 0; f < frames; f += blockFrames)
        gen.feed(samples.data() + f * channels, std::min(blockFrames, frames - f), &bytes);
    gen.finish(&bytes);
    EXPECT_EQ(bytes.size(), 2u * gen.pointCount());
    // The bytes are two's complement values, so 0x81 becomes -127.
    return std::vector<std::int8_t>(bytes.begin(), bytes.end());
}

std::vector<float> repeat(std::initializer_list<float> frame, std::size_t frames)
{
    std::vector<float> out;
    for (std::size_t i = 0; i < frames; ++i)
        out.insert(out.end(), frame);
    return out;
}

const float nan = std::numeric_limits<float>::quiet_NaN();

// The expected values are pairs, minimum then maximum, one pair per point.
struct PointCase {
    const char* name;
    unsigned channels;
    std::vector<float> samples;
    std::vector<std::int8_t> expected;
};

TEST(WaveformGenTest, PointsFollowTheMonoMixOfEach256Frames)
{
    // The ramp runs from -0.5 to just below 0. Scaled by 127 that is -63.5, rounded to -64, and
    // about -0.25, rounded to 0. Frame 257 alone makes the second point: 0.25 * 127 = 31.75, so 32
    // twice.
    std::vector<float> ramp257;
    for (int i = 0; i < 257; ++i)
        ramp257.push_back(i < 256 ? -0.5f + i / 512.0f : 0.25f);
    // Both channels carry the same sign, so the mix keeps the full swing, unlike the case of
    // opposite channels, which cancels to 0.
    std::vector<float> square;
    for (int i = 0; i < 256; ++i)
        square.insert(square.end(), { i % 2 ? 1.0f : -1.0f, i % 2 ? 1.0f : -1.0f });
    std::vector<float> nanThenValue = repeat({ nan }, 255);
    nanThenValue.push_back(0.3f);

    const std::vector<PointCase> cases = {
        { "256 frames give one point", 1, repeat({ 0.1f }, 256), { 13, 13 } },
        { "257 frames give two, the second from one frame", 1, ramp257, { -64, 0, 32, 32 } },
        { "full-scale square", 2, square, { -127, 127 } },
        { "left +1 and right -1 mix to 0", 2, repeat({ 1.0f, -1.0f }, 256), { 0, 0 } },
        { "digital silence", 2, repeat({ 0.0f, 0.0f }, 300), { 0, 0, 0, 0 } },
        { "constant 0.5 rounds half away from zero", 1, repeat({ 0.5f }, 256), { 64, 64 } },
        { "constant -0.5", 1, repeat({ -0.5f }, 10), { -64, -64 } },
        { "beyond full scale is held at 127", 1, repeat({ 3.0f }, 5), { 127, 127 } },
        { "only NaN", 1, repeat({ nan }, 256), { -127, -127 } },
        { "a value after NaN replaces it as minimum", 1, nanThenValue, { 38, 38 } },
        { "nothing fed gives no point", 2, {}, {} },
    };
    for (const auto& c : cases)
        EXPECT_EQ(pointsOf(c.samples, c.channels), c.expected) << c.name;
}

TEST(WaveformGenTest, MatchesTheDefinitionWhateverTheBlockSizes)
{
    // 48077 frames make 187 full points and one from the last 205 frames. The block sizes end one
    // frame short of a point, exactly on it, across it and many points further, so state carried
    // between calls is exercised.
    for (unsigned channels : { 1u, 2u }) {
        const auto signal = wavSignalBlock(0, 48000 + 77, channels, 48000);
        const auto expected = expectedWaveformValues(signal, channels);
        ASSERT_EQ(expected.size(), 2u * 188);
        for (std::size_t block : { 1u, 255u, 256u, 480u, 4096u })
            EXPECT_EQ(pointsOf(signal, channels, block), expected) << channels << " ch, blocks of " << block;
    }
}

TEST(WaveformGenTest, HeaderIsVersion2With8BitValuesAndOneChannel)
{
    // The count has four different bytes, so a wrong byte order cannot pass: 0x01020304 is stored
    // as 4, 3, 2, 1. Likewise 44100 is 0xAC44, stored as 44 AC, and 256 frames per point as 0, 1,
    // 0, 0.
    const auto h = WaveformGen::header(44100, 0x01020304);
    const std::array<std::uint8_t, 24> expected = {
        2, 0, 0, 0,  1, 0, 0, 0,  0x44, 0xAC, 0, 0,  0, 1, 0, 0,  4, 3, 2, 1,  1, 0, 0, 0,
    };
    EXPECT_EQ(h, expected);
}

TEST(WaveformGenTest, DefaultsForZeroRateAndChannels)
{
    WaveformGen gen(0, 0);
    EXPECT_EQ(gen.sampleRate(), 48000u);
    EXPECT_EQ(gen.channels(), 1u);
}

} // namespace
