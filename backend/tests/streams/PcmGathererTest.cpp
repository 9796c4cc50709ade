// The joining of a decoder's short blocks before the callback: what the callback gets, block
// by block, for a sequence of blocks and hand-overs, and that every sample arrives once, in
// its order.
#include "streams/PcmGatherer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

struct Step {
    std::uint32_t frames; // 0 with channels 0: a hand-over
    std::uint32_t channels;
};
constexpr Step handOver{0, 0};

struct Delivered {
    std::uint32_t frames;
    std::uint32_t channels;
    bool operator==(const Delivered&) const = default;
};

} // namespace

TEST(PcmGathererTest, JoinsShortBlocksUpToTheLimitAndPassesLongOnesAsTheyAre)
{
    struct Case {
        const char* what;
        std::vector<Step> steps;
        std::vector<Delivered> delivered;
    };
    const Case cases[] = {
        {"short blocks wait until they fill the limit", {{3, 2}, {3, 2}, {3, 2}, {1, 2}}, {{10, 2}}},
        {"a hand-over gives what is gathered", {{3, 2}, {4, 2}, handOver}, {{7, 2}}},
        {"a block that does not fit hands over first", {{6, 2}, {6, 2}, handOver}, {{6, 2}, {6, 2}}},
        {"a block of the limit passes as it is", {{10, 1}}, {{10, 1}}},
        {"a long block passes after what was gathered", {{3, 2}, {25, 2}, {2, 2}, handOver}, {{3, 2}, {25, 2}, {2, 2}}},
        {"another channel count hands over first", {{3, 2}, {3, 1}, handOver}, {{3, 2}, {3, 1}}},
        {"a hand-over when empty does nothing", {handOver, {3, 2}, handOver, handOver}, {{3, 2}}},
        {"an empty block is nothing", {{0, 2}, {4, 0}, handOver}, {}},
    };
    for (const auto& c : cases) {
        std::vector<Delivered> delivered;
        std::vector<float> received;
        PcmGatherer gatherer([&](const float* s, std::uint32_t frames, std::uint32_t channels) {
            delivered.push_back({frames, channels});
            received.insert(received.end(), s, s + frames * channels);
        });
        gatherer.begin(10);
        std::vector<float> sent;
        for (const Step& step : c.steps) {
            if (step.frames == 0 && step.channels == 0) {
                gatherer.handOver();
                continue;
            }
            std::vector<float> block(step.frames * step.channels);
            for (float& v : block)
                v = static_cast<float>(sent.size() + (&v - block.data()));
            if (step.channels > 0)
                sent.insert(sent.end(), block.begin(), block.end());
            gatherer.add(block.data(), step.frames, step.channels);
        }
        EXPECT_EQ(delivered, c.delivered) << c.what;
        EXPECT_EQ(received, sent) << c.what;
        EXPECT_EQ(gatherer.pendingFrames(), 0u) << c.what;
    }
}

TEST(PcmGathererTest, BeginAndAFailedCallbackLeaveNothingBehind)
{
    int calls = 0;
    bool fail = true;
    PcmGatherer gatherer([&](const float*, std::uint32_t, std::uint32_t) {
        ++calls;
        if (std::exchange(fail, false))
            throw std::runtime_error("writer gone");
    });
    const std::vector<float> block(8, 0.5f);
    gatherer.begin(100);
    gatherer.add(block.data(), 4, 2);
    EXPECT_THROW(gatherer.handOver(), std::runtime_error);
    EXPECT_EQ(gatherer.pendingFrames(), 0u);
    gatherer.handOver();
    EXPECT_EQ(calls, 1); // the failed block is not given again

    gatherer.add(block.data(), 4, 2);
    gatherer.begin(100); // a new start drops what an earlier one left
    gatherer.handOver();
    EXPECT_EQ(calls, 1);
    gatherer.add(block.data(), 2, 2);
    gatherer.handOver();
    EXPECT_EQ(calls, 2);
}
