// The level meter against the BS.1770 references: the K-filter coefficients, the EBU Tech
// 3341 signals and libebur128 as an independent meter at every capture rate.
#include "engine/LevelMeter.h"

#include <ebur128.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace {

// A stretch of a test signal: seconds of a sine at a level in dBFS (peak), in every channel.
struct Stretch {
    double seconds;
    double dbfs;
};

// A continuous sine through the stretches, interleaved.
std::vector<float> sineSignal(int rate, int channels, double frequency, const std::vector<Stretch>& stretches)
{
    std::vector<float> out;
    long n = 0;
    for (const Stretch& s : stretches) {
        const double amplitude = std::pow(10.0, s.dbfs / 20.0);
        const long frames = std::lround(s.seconds * rate);
        for (long i = 0; i < frames; ++i, ++n) {
            const float v = static_cast<float>(amplitude * std::sin(2.0 * M_PI * frequency * n / rate));
            for (int c = 0; c < channels; ++c)
                out.push_back(v);
        }
    }
    return out;
}

// Noise with a level that changes every stretch, different in each channel: programme-like
// material where the gates matter.
std::vector<float> noiseSignal(int rate, int channels, const std::vector<Stretch>& stretches)
{
    std::vector<float> out;
    std::uint32_t state = 12345;
    auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        return static_cast<double>(state) / 4294967296.0 * 2.0 - 1.0;
    };
    for (const Stretch& s : stretches) {
        const double amplitude = std::pow(10.0, s.dbfs / 20.0);
        const long frames = std::lround(s.seconds * rate);
        for (long i = 0; i < frames; ++i)
            for (int c = 0; c < channels; ++c)
                out.push_back(static_cast<float>(amplitude * next() * (c == 0 ? 1.0 : 0.6)));
    }
    return out;
}

// Meters the signal in blocks of 1024 frames, as the writer thread takes them.
void meterAll(LevelMeter& meter, const std::vector<float>& signal, int channels)
{
    const std::size_t block = 1024 * static_cast<std::size_t>(channels);
    for (std::size_t pos = 0; pos < signal.size(); pos += block)
        meter.meter(signal.data() + pos, std::min(block, signal.size() - pos), channels);
}

std::optional<double> integratedOf(const std::vector<float>& signal, int rate, int channels)
{
    LevelMeter meter;
    meter.setRate(rate);
    meterAll(meter, signal, channels);
    return meter.loudness().integrated();
}

double libebur128Integrated(const std::vector<float>& signal, int rate, int channels)
{
    std::unique_ptr<ebur128_state, void (*)(ebur128_state*)> state(
        ebur128_init(channels, rate, EBUR128_MODE_I), [](ebur128_state* s) { ebur128_destroy(&s); });
    if (channels == 1)
        ebur128_set_channel(state.get(), 0, EBUR128_LEFT);
    EXPECT_EQ(ebur128_add_frames_float(state.get(), signal.data(), signal.size() / channels), EBUR128_SUCCESS);
    double loudness = 0.0;
    EXPECT_EQ(ebur128_loudness_global(state.get(), &loudness), EBUR128_SUCCESS);
    return loudness;
}

TEST(LoudnessMeter, KWeightingAt48kHzHasTheTabulatedCoefficients)
{
    Biquad pre, hp;
    pre.z1 = hp.z2 = 0.5; // the design zeroes the state
    designKWeighting(48000, pre, hp);
    EXPECT_NEAR(pre.b0, 1.53512485958697, 1e-12);
    EXPECT_NEAR(pre.b1, -2.69169618940638, 1e-12);
    EXPECT_NEAR(pre.b2, 1.19839281085285, 1e-12);
    EXPECT_NEAR(pre.a1, -1.69065929318241, 1e-12);
    EXPECT_NEAR(pre.a2, 0.73248077421585, 1e-12);
    EXPECT_EQ(hp.b0, 1.0);
    EXPECT_EQ(hp.b1, -2.0);
    EXPECT_EQ(hp.b2, 1.0);
    EXPECT_NEAR(hp.a1, -1.99004745483398, 1e-12);
    EXPECT_NEAR(hp.a2, 0.99007225036621, 1e-12);
    EXPECT_EQ(pre.z1, 0.0);
    EXPECT_EQ(hp.z2, 0.0);
}

// EBU Tech 3341 minimum requirements that concern integrated loudness: stereo 1 kHz sines
// at 48 kHz, each expected to read -23.0 (case 2: -33.0) within 0.1 LU.
struct EbuCase {
    const char* name;
    std::vector<Stretch> stretches;
    double expected;
};

const std::vector<EbuCase>& ebuCases()
{
    static const std::vector<EbuCase> cases = {
        {"case1", {{20, -23}}, -23.0},
        {"case2", {{20, -33}}, -33.0},
        {"case3", {{10, -36}, {60, -23}, {10, -36}}, -23.0},
        {"case4", {{10, -72}, {10, -36}, {60, -23}, {10, -36}, {10, -72}}, -23.0},
        {"case5", {{20, -26}, {20.1, -20}, {20, -26}}, -23.0},
    };
    return cases;
}

TEST(LoudnessMeter, EbuTech3341CasesReadTheirIntegratedLoudness)
{
    for (const EbuCase& c : ebuCases()) {
        SCOPED_TRACE(c.name);
        const auto integrated = integratedOf(sineSignal(48000, 2, 1000.0, c.stretches), 48000, 2);
        ASSERT_TRUE(integrated.has_value());
        EXPECT_NEAR(*integrated, c.expected, 0.1);
    }
}

TEST(LoudnessMeter, FullScale997HzSineInOneChannelReadsMinus3Point01)
{
    const auto signal = sineSignal(48000, 1, 997.0, {{10, 0.0}});
    LevelMeter meter;
    meter.setRate(48000);
    meterAll(meter, signal, 1);
    ASSERT_TRUE(meter.loudness().integrated().has_value());
    EXPECT_NEAR(*meter.loudness().integrated(), -3.01, 0.05);
    // A window of whole cycles (997 in a second), long after the filters settled.
    meter.clearWindow();
    meter.meter(signal.data() + signal.size() - 48000, 48000, 1);
    const LevelFigures f = meter.window(1);
    EXPECT_NEAR(f.lufs, -3.01, 0.005);
    EXPECT_NEAR(f.peak, 1.0f, 1e-4);
    EXPECT_NEAR(f.rms, 0.7071f, 1e-4);
    EXPECT_EQ(f.peakR, f.peakL);
    EXPECT_EQ(f.rmsR, f.rmsL);
    EXPECT_EQ(f.corr, 0.0f);
}

TEST(LoudnessMeter, FullScale997HzSineOnBothChannelsReadsZero)
{
    const auto signal = sineSignal(48000, 2, 997.0, {{2, 0.0}});
    LevelMeter meter;
    meter.setRate(48000);
    meterAll(meter, signal, 2);
    meter.clearWindow();
    meter.meter(signal.data() + signal.size() - 2 * 48000, 2 * 48000, 2);
    const LevelFigures f = meter.window(2);
    EXPECT_NEAR(f.lufs, 0.0, 0.005);
    EXPECT_NEAR(f.peak, 1.0f, 1e-4);
    EXPECT_NEAR(f.rms, 0.7071f, 1e-4);
    EXPECT_NEAR(f.corr, 1.0f, 1e-6);
    EXPECT_EQ(f.rmsL, f.rmsR);
}

// The same signals and programme-like noise through libebur128 at every capture rate, mono
// and stereo. The histogram keeps each block to 0.1 LU, so the two may differ by 0.05 LU.
TEST(LoudnessMeter, AgreesWithLibebur128AtEveryRate)
{
    std::vector<EbuCase> signals = ebuCases();
    signals.push_back({"997Hz", {{10, 0.0}}, 0});
    const std::vector<Stretch> programme = {{8, -18}, {5, -30}, {12, -24}, {3, -60}, {6, -14}};
    for (int rate : {32000, 44100, 48000}) {
        for (int channels : {1, 2}) {
            for (const EbuCase& c : signals) {
                SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(rate) + " Hz, "
                             + std::to_string(channels) + " ch");
                const double frequency = c.expected == 0 ? 997.0 : 1000.0;
                const auto signal = sineSignal(rate, channels, frequency, c.stretches);
                const auto ours = integratedOf(signal, rate, channels);
                ASSERT_TRUE(ours.has_value());
                EXPECT_NEAR(*ours, libebur128Integrated(signal, rate, channels), 0.1);
            }
            SCOPED_TRACE("noise at " + std::to_string(rate) + " Hz, " + std::to_string(channels) + " ch");
            const auto noise = noiseSignal(rate, channels, programme);
            const auto ours = integratedOf(noise, rate, channels);
            ASSERT_TRUE(ours.has_value());
            EXPECT_NEAR(*ours, libebur128Integrated(noise, rate, channels), 0.1);
        }
    }
}

// The meter takes a block in stretches: whatever the blocks' sizes, the figures are those of
// the same audio in whole blocks (to the rounding of single precision).
TEST(LoudnessMeter, BlocksOfAnySizeMeterAlike)
{
    for (const int channels : {1, 2}) {
        SCOPED_TRACE(channels);
        const std::vector<float> signal = noiseSignal(48000, channels, {{0.7, -20.0}, {0.5, -6.0}, {0.3, -40.0}});
        LevelMeter whole;
        whole.setRate(48000);
        meterAll(whole, signal, channels);
        LevelMeter pieces;
        pieces.setRate(48000);
        const std::size_t sizes[] = {1, 63, 64, 65, 127, 4801, 2};
        std::size_t pos = 0;
        for (std::size_t i = 0; pos < signal.size(); ++i) {
            const std::size_t n = std::min(sizes[i % std::size(sizes)] * channels, signal.size() - pos);
            pieces.meter(signal.data() + pos, n, channels);
            pos += n;
        }
        const LevelFigures a = whole.window(channels), b = pieces.window(channels);
        EXPECT_EQ(pieces.frames(), whole.frames());
        EXPECT_EQ(b.peak, a.peak);
        EXPECT_EQ(b.peakL, a.peakL);
        EXPECT_EQ(b.peakR, a.peakR);
        EXPECT_NEAR(b.rms, a.rms, 1e-6);
        EXPECT_NEAR(b.rmsL, a.rmsL, 1e-6);
        EXPECT_NEAR(b.rmsR, a.rmsR, 1e-6);
        EXPECT_NEAR(b.corr, a.corr, 1e-6);
        EXPECT_NEAR(b.lufs, a.lufs, 1e-4);
        ASSERT_TRUE(whole.loudness().integrated() && pieces.loudness().integrated());
        EXPECT_NEAR(*pieces.loudness().integrated(), *whole.loudness().integrated(), 1e-4);
        EXPECT_EQ(pieces.loudness().blocks(), whole.loudness().blocks());
    }
}

TEST(LoudnessMeter, LoudBlocksGateOutTheQuietOnes)
{
    // A minute each at -20 and -40 LUFS: the relative gate lies near -33, so only the loud
    // minute (and the few blocks across the change) counts.
    const auto integrated = integratedOf(sineSignal(48000, 2, 1000.0, {{60, -20}, {60, -40}}), 48000, 2);
    ASSERT_TRUE(integrated.has_value());
    EXPECT_NEAR(*integrated, -20.0, 0.1);
}

TEST(LoudnessMeter, SilenceReadsNothingAndAClearStartsAfresh)
{
    LevelMeter meter;
    meter.setRate(48000);
    const std::vector<float> silence(2 * 48000, 0.0f);
    meterAll(meter, silence, 2);
    EXPECT_FALSE(meter.loudness().integrated().has_value());
    const LevelFigures f = meter.window(2);
    EXPECT_EQ(f.peak, 0.0f);
    EXPECT_EQ(f.rms, 0.0f);
    EXPECT_EQ(f.corr, 0.0f);
    EXPECT_EQ(f.lufs, -70.0);

    const auto tone = sineSignal(48000, 2, 1000.0, {{1, -23}});
    meterAll(meter, tone, 2);
    ASSERT_TRUE(meter.loudness().integrated().has_value());
    meter.loudness().clear();
    EXPECT_FALSE(meter.loudness().integrated().has_value());
    // 390 ms of new audio complete no gating block; 400 ms complete the first.
    meter.meter(tone.data(), 2 * 18720, 2);
    EXPECT_FALSE(meter.loudness().integrated().has_value());
    meter.meter(tone.data(), 2 * 480, 2);
    ASSERT_TRUE(meter.loudness().integrated().has_value());
    EXPECT_NEAR(*meter.loudness().integrated(), -23.0, 0.1);
}

TEST(LoudnessMeter, NonFiniteSamplesCountAsSilence)
{
    LevelMeter meter;
    meter.setRate(48000);
    auto tone = sineSignal(48000, 2, 1000.0, {{1, -23}});
    tone[100] = std::numeric_limits<float>::quiet_NaN();
    tone[301] = std::numeric_limits<float>::infinity();
    meterAll(meter, tone, 2);
    const LevelFigures f = meter.window(2);
    EXPECT_TRUE(std::isfinite(f.rms) && std::isfinite(f.lufs) && std::isfinite(f.corr));
    EXPECT_NEAR(f.peak, std::pow(10.0, -23.0 / 20.0), 1e-4);
    ASSERT_TRUE(meter.loudness().integrated().has_value());
    EXPECT_NEAR(*meter.loudness().integrated(), -23.0, 0.1);
}

// What meter returns is the block's own peak (the silence alarm's reading of fresh audio):
// the largest finite magnitude of this block alone, in either channel, mono or stereo.
TEST(LoudnessMeter, MeterReturnsTheBlocksOwnFinitePeak)
{
    LevelMeter meter;
    meter.setRate(48000);
    std::vector<float> loud(2 * 3000, 0.1f);
    loud[2 * 2500 + 1] = -0.75f; // right channel, in the second stretch
    loud[7] = std::numeric_limits<float>::infinity();
    EXPECT_FLOAT_EQ(meter.meter(loud.data(), loud.size(), 2), 0.75f);
    const std::vector<float> quiet(2 * 100, -0.01f);
    EXPECT_FLOAT_EQ(meter.meter(quiet.data(), quiet.size(), 2), 0.01f) << "an earlier block's peak leaked in";
    std::vector<float> mono(500, 0.0f);
    mono[499] = 0.5f;
    EXPECT_FLOAT_EQ(meter.meter(mono.data(), mono.size(), 1), 0.5f);
    EXPECT_FLOAT_EQ(meter.window(2).peak, 0.75f);
}

// The channels' filters run side by side: a mono block after stereo ones reads its own
// channel only, whatever the right channel's filters last held.
TEST(LoudnessMeter, AMonoBlockAfterStereoOnesReadsOnlyItsOwnChannel)
{
    LevelMeter meter;
    meter.setRate(48000);
    auto rightOnly = sineSignal(48000, 2, 1000.0, {{0.5, 0.0}});
    for (std::size_t i = 0; i < rightOnly.size(); i += 2)
        rightOnly[i] = 0.0f;
    meterAll(meter, rightOnly, 2);
    EXPECT_GT(meter.window(2).lufs, -10.0);
    meter.clearWindow();
    meter.loudness().clear();
    meterAll(meter, std::vector<float>(24000, 0.0f), 1);
    EXPECT_EQ(meter.window(1).lufs, -70.0);
    EXPECT_FALSE(meter.loudness().integrated().has_value()); // silence, under the absolute gate
}

TEST(LoudnessMeter, ARateChangeRestartsEverything)
{
    LevelMeter meter;
    meter.setRate(48000);
    meterAll(meter, sineSignal(48000, 2, 1000.0, {{1, -23}}), 2);
    meter.setRate(44100);
    EXPECT_EQ(meter.loudness().subBlockLength(), 4410);
    EXPECT_EQ(meter.frames(), 0u);
    EXPECT_FALSE(meter.loudness().integrated().has_value());
}

} // namespace
