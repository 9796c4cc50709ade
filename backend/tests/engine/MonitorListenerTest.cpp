// One live listener's queue: what a slow, a changed and a closed listener get, and the
// buffers a listener that keeps up goes round with.
#include "engine/MonitorListener.h"

#include <gtest/gtest.h>

#include <set>

using namespace std::chrono_literals;

namespace {

// A two-sample block whose value tells which it was.
void deliverNumbered(MonitorListener& listener, int n, int rate = 48000)
{
    const std::int16_t block[2] = {static_cast<std::int16_t>(n), static_cast<std::int16_t>(n)};
    listener.deliver(block, 2, rate);
}

std::vector<int> numbers(const std::vector<MonitorListener::Block>& blocks)
{
    std::vector<int> found;
    for (const auto& b : blocks)
        found.push_back(b.at(0));
    return found;
}

} // namespace

TEST(MonitorListenerTest, AStalledListenerKeepsTheNewestBlocksAndCountsTheRest)
{
    MonitorListener listener(1, "ch1", 48000);
    const int sent = static_cast<int>(MonitorListener::maxBlocks) + 5;
    for (int n = 0; n < sent; ++n)
        deliverNumbered(listener, n);

    std::vector<MonitorListener::Block> blocks;
    EXPECT_EQ(listener.take(blocks, 0ms), MonitorListener::maxBlocks);
    const std::vector<int> got = numbers(blocks);
    EXPECT_EQ(got.front(), 5);
    EXPECT_EQ(got.back(), sent - 1);
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
    EXPECT_EQ(listener.dropped(), 5u);

    // Once it catches up it hears every block again.
    listener.recycle(blocks);
    EXPECT_TRUE(blocks.empty());
    deliverNumbered(listener, 100);
    listener.take(blocks, 0ms);
    EXPECT_EQ(numbers(blocks), std::vector<int>{100});
    EXPECT_EQ(listener.dropped(), 5u);
}

TEST(MonitorListenerTest, ABlockAtAnotherRateEndsTheWaitAndIsNotQueued)
{
    MonitorListener listener(1, "ch1", 48000);
    deliverNumbered(listener, 1);
    std::vector<MonitorListener::Block> blocks;
    listener.take(blocks, 0ms);
    listener.recycle(blocks);

    deliverNumbered(listener, 2, 44100);
    deliverNumbered(listener, 3, 44100);
    EXPECT_TRUE(listener.rateChanged());
    // The wait would otherwise last the full minute.
    EXPECT_EQ(listener.take(blocks, 60s), 0u);
    EXPECT_TRUE(blocks.empty());
}

TEST(MonitorListenerTest, AClosedListenerKeepsWhatWasQueuedAndRefusesTheRest)
{
    MonitorListener listener(1, "ch1", 48000);
    deliverNumbered(listener, 1);
    listener.close();
    deliverNumbered(listener, 2);
    std::vector<MonitorListener::Block> blocks;
    EXPECT_EQ(listener.take(blocks, 60s), 1u);
    EXPECT_EQ(numbers(blocks), std::vector<int>{1});
    blocks.clear();
    EXPECT_EQ(listener.take(blocks, 60s), 0u);
}

TEST(MonitorListenerTest, AListenerThatKeepsUpGoesRoundTheSameFewBuffers)
{
    // The capture thread allocates nothing once the blocks it copies find pooled buffers:
    // a fresh buffer would show as a new address.
    MonitorListener listener(1, "ch1", 48000);
    const std::vector<std::int16_t> block(960, 7);
    std::set<const std::int16_t*> buffers;
    std::vector<MonitorListener::Block> taken;
    for (int round = 0; round < 200; ++round) {
        listener.deliver(block.data(), block.size(), 48000);
        if (round % 2 == 1) { // a consumer that takes two at a time
            ASSERT_EQ(listener.take(taken, 0ms), 2u);
            for (const auto& b : taken) {
                ASSERT_EQ(b, block);
                buffers.insert(b.data());
            }
            listener.recycle(taken);
        }
    }
    EXPECT_LE(buffers.size(), 4u);
}
