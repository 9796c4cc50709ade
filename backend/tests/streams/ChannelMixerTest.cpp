// The channel mix a stream decoder makes for the recording's one or two channels, checked
// on single frames: what lands on each side of each source layout.
#include "streams/ChannelMixer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

constexpr std::uint64_t kStereo = 0x3;      // FL FR
constexpr std::uint64_t kFivePointOne = 0x60F; // FL FR FC LFE SL SR

TEST(ChannelMixerTest, EachLayoutLandsOnTheRecordingsChannels)
{
    struct Case {
        const char* what;
        unsigned in;
        std::uint64_t mask;
        unsigned out;
        std::vector<float> frame;
        std::vector<float> mixed;
    };
    const float c = 0.70710678f;
    const float norm = 1.0f + c + c; // 5.1's louder side: FL + FC + SL
    const Case cases[] = {
        {"mono to stereo", 1, 0, 2, {0.5f}, {0.5f, 0.5f}},
        {"stereo to mono", 2, kStereo, 1, {0.8f, 0.2f}, {0.5f}},
        {"stereo stays", 2, kStereo, 2, {0.8f, -0.2f}, {0.8f, -0.2f}},
        {"mono stays", 1, 0, 1, {0.3f}, {0.3f}},
        {"5.1 front left", 6, kFivePointOne, 2, {1, 0, 0, 0, 0, 0}, {1 / norm, 0}},
        {"5.1 centre to both at -3 dB", 6, kFivePointOne, 2, {0, 0, 1, 0, 0, 0}, {c / norm, c / norm}},
        {"5.1 LFE is left out", 6, kFivePointOne, 2, {0, 0, 0, 1, 0, 0}, {0, 0}},
        {"5.1 side right", 6, kFivePointOne, 2, {0, 0, 0, 0, 0, 1}, {0, c / norm}},
        {"5.1 all at full scale never clips", 6, kFivePointOne, 2, {1, 1, 1, 1, 1, 1}, {1, 1}},
        {"5.1 to mono", 6, kFivePointOne, 1, {1, 0, 0, 0, 0, 0}, {0.5f / norm}},
        {"an unknown layout takes its first two", 4, 0, 2, {0.1f, 0.2f, 0.9f, 0.9f}, {0.1f, 0.2f}},
    };
    for (const auto& t : cases) {
        ChannelMixer mixer(t.in, t.mask, t.out);
        const float* mixed = mixer.mix(t.frame.data(), 1);
        for (unsigned o = 0; o < t.out; ++o)
            EXPECT_NEAR(mixed[o], t.mixed[o], 1e-6) << t.what << ", channel " << o;
    }
}

} // namespace
