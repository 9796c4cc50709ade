// The one bounded queue behind the channels' block hand-over, the event bus and the alarm
// notifier: what a full queue keeps under each policy, waits that end on close and wake,
// and the block queue's pool that lets an audio callback copy without allocating.
#include "core/BlockQueue.h"
#include "core/BoundedQueue.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono;

namespace {

using Pushed = BoundedQueue<int>::Pushed;

struct OverflowCase {
    const char* name;
    OverflowPolicy policy;
    std::size_t limit;
    int pushes;                    // 1..pushes are pushed in order
    std::vector<Pushed> lastTwo;   // the results of the last two pushes
    std::vector<int> kept;         // what the consumer then finds, oldest first
    std::vector<int> leftOver;     // what came back from the pushes that did not stay
};

void PrintTo(const OverflowCase& c, std::ostream* out)
{
    *out << c.name;
}

class BoundedQueueOverflow : public ::testing::TestWithParam<OverflowCase> {};

TEST_P(BoundedQueueOverflow, KeepsWhatThePolicySays)
{
    const OverflowCase& c = GetParam();
    BoundedQueue<int> queue(c.limit, c.policy);
    std::vector<Pushed> results;
    std::vector<int> leftOver;
    for (int i = 1; i <= c.pushes; ++i) {
        int back = 0;
        results.push_back(queue.push(i, &back));
        if (back != 0)
            leftOver.push_back(back);
    }
    ASSERT_GE(results.size(), 2u);
    EXPECT_EQ(std::vector<Pushed>(results.end() - 2, results.end()), c.lastTwo);
    EXPECT_EQ(queue.size(), c.kept.size());
    std::vector<int> taken;
    EXPECT_EQ(queue.takeAll(taken, milliseconds(0)), c.kept.size());
    EXPECT_EQ(taken, c.kept);
    EXPECT_EQ(leftOver, c.leftOver);
}

INSTANTIATE_TEST_SUITE_P(
    Policies, BoundedQueueOverflow,
    ::testing::Values(
        OverflowCase{"UnderTheLimitEverythingStays", OverflowPolicy::RefuseNewest, 4, 3,
                     {Pushed::Queued, Pushed::Queued}, {1, 2, 3}, {}},
        OverflowCase{"RefuseNewestKeepsTheFirst", OverflowPolicy::RefuseNewest, 3, 5,
                     {Pushed::Refused, Pushed::Refused}, {1, 2, 3}, {4, 5}},
        OverflowCase{"DropOldestKeepsTheLast", OverflowPolicy::DropOldest, 3, 5,
                     {Pushed::DroppedOldest, Pushed::DroppedOldest}, {3, 4, 5}, {1, 2}},
        OverflowCase{"ExactlyFullDropsNothing", OverflowPolicy::DropOldest, 3, 3,
                     {Pushed::Queued, Pushed::Queued}, {1, 2, 3}, {}},
        OverflowCase{"ALimitOfOneStillHoldsOne", OverflowPolicy::DropOldest, 1, 2,
                     {Pushed::Queued, Pushed::DroppedOldest}, {2}, {1}},
        OverflowCase{"ALimitOfZeroCountsAsOne", OverflowPolicy::RefuseNewest, 0, 2,
                     {Pushed::Queued, Pushed::Refused}, {1}, {2}}),
    [](const ::testing::TestParamInfo<OverflowCase>& info) { return std::string(info.param.name); });

TEST(BoundedQueueTest, TheRingWrapsAroundInOrder)
{
    BoundedQueue<int> queue(3, OverflowPolicy::RefuseNewest);
    int next = 1, expected = 1;
    for (int round = 0; round < 10; ++round) {
        queue.push(next++);
        queue.push(next++);
        int out = 0;
        ASSERT_TRUE(queue.takeOne(out, milliseconds(0)));
        EXPECT_EQ(out, expected++);
        ASSERT_TRUE(queue.takeOne(out, milliseconds(0)));
        EXPECT_EQ(out, expected++);
    }
    EXPECT_EQ(queue.size(), 0u);
}

TEST(BoundedQueueTest, CloseEndsAWaitAtOnceAndKeepsWhatIsQueued)
{
    BoundedQueue<std::string> queue(8, OverflowPolicy::DropOldest);
    queue.push("before");
    std::string first;
    ASSERT_TRUE(queue.takeOne(first, milliseconds(0)));

    std::atomic<bool> returned{false};
    std::vector<std::string> taken;
    const auto start = steady_clock::now();
    std::thread consumer([&] {
        queue.takeAll(taken, seconds(20));
        returned = true;
    });
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_FALSE(returned) << "the wait ended with nothing queued";
    queue.close();
    consumer.join();
    EXPECT_LT(steady_clock::now() - start, seconds(5)) << "close did not end the wait";
    EXPECT_TRUE(taken.empty());

    std::string refused;
    EXPECT_EQ(queue.push("after", &refused), BoundedQueue<std::string>::Pushed::Closed);
    EXPECT_EQ(refused, "after") << "a push after close must come back to its owner";
    EXPECT_TRUE(queue.isClosed());
}

TEST(BoundedQueueTest, DrainAfterCloseStillGivesTheQueuedItems)
{
    BoundedQueue<int> queue(4, OverflowPolicy::RefuseNewest);
    queue.push(1);
    queue.push(2);
    queue.close();
    std::vector<int> rest;
    EXPECT_EQ(queue.drain(rest), 2u);
    EXPECT_EQ(rest, (std::vector<int>{1, 2}));
    int out = 0;
    EXPECT_FALSE(queue.takeOne(out, seconds(5))) << "a closed, empty queue must not wait";
}

TEST(BoundedQueueTest, WakeEndsTheCurrentOrTheNextWait)
{
    BoundedQueue<int> queue(4, OverflowPolicy::RefuseNewest);
    std::vector<int> taken;
    std::thread waker([&] {
        std::this_thread::sleep_for(milliseconds(50));
        queue.wake();
    });
    auto start = steady_clock::now();
    EXPECT_EQ(queue.takeAll(taken, seconds(20)), 0u);
    waker.join();
    EXPECT_LT(steady_clock::now() - start, seconds(5));

    // A wake while the consumer is busy elsewhere is not lost: its next wait returns at once.
    queue.wake();
    start = steady_clock::now();
    EXPECT_EQ(queue.takeAll(taken, seconds(20)), 0u);
    EXPECT_LT(steady_clock::now() - start, seconds(5));
    // Once seen, a wake is spent.
    start = steady_clock::now();
    queue.takeAll(taken, milliseconds(100));
    EXPECT_GE(steady_clock::now() - start, milliseconds(90));
}

TEST(BoundedQueueTest, APushWakesAWaitingConsumer)
{
    BoundedQueue<int> queue(4, OverflowPolicy::DropOldest);
    std::thread producer([&] {
        std::this_thread::sleep_for(milliseconds(50));
        queue.push(7);
    });
    int out = 0;
    const auto start = steady_clock::now();
    EXPECT_TRUE(queue.takeOne(out, seconds(20)));
    producer.join();
    EXPECT_EQ(out, 7);
    EXPECT_LT(steady_clock::now() - start, seconds(5));
}

// The writer's take: a trickle of blocks does not wake it; half a queue, a wake or a close
// does, and whatever came meanwhile is taken in order in one go.
TEST(BoundedQueueTest, APacedTakeSleepsThroughATrickleAndWakesForABacklogWakeOrClose)
{
    struct Ending {
        const char* name;
        std::function<void(BoundedQueue<int>&)> end; // after 1, 2, 3 were pushed
        std::vector<int> taken;
    };
    const std::vector<Ending> endings = {
        {"half full", [](BoundedQueue<int>& q) { q.push(4); }, {1, 2, 3, 4}},
        {"wake", [](BoundedQueue<int>& q) { q.wake(); }, {1, 2, 3}},
        {"close", [](BoundedQueue<int>& q) { q.close(); }, {1, 2, 3}},
    };
    for (const Ending& ending : endings) {
        SCOPED_TRACE(ending.name);
        BoundedQueue<int> queue(8, OverflowPolicy::DropOldest);
        std::atomic<bool> returned{false};
        std::vector<int> taken;
        const auto start = steady_clock::now();
        std::thread consumer([&] {
            queue.takeAllPaced(taken, seconds(20));
            returned = true;
        });
        for (int i = 1; i <= 3; ++i) {
            queue.push(i);
            std::this_thread::sleep_for(milliseconds(30));
        }
        EXPECT_FALSE(returned) << "a push below half the queue ended the paced wait";
        ending.end(queue);
        consumer.join();
        EXPECT_LT(steady_clock::now() - start, seconds(10));
        EXPECT_EQ(taken, ending.taken);
    }

    // The interval ends the wait too, and the next plain wait is woken by a push again.
    BoundedQueue<int> queue(8, OverflowPolicy::DropOldest);
    queue.push(1);
    std::vector<int> taken;
    auto start = steady_clock::now();
    EXPECT_EQ(queue.takeAllPaced(taken, milliseconds(100)), 1u);
    EXPECT_GE(steady_clock::now() - start, milliseconds(90));
    std::thread producer([&] {
        std::this_thread::sleep_for(milliseconds(50));
        queue.push(2);
    });
    start = steady_clock::now();
    EXPECT_EQ(queue.takeAll(taken, seconds(20)), 1u);
    producer.join();
    EXPECT_LT(steady_clock::now() - start, seconds(5));
    EXPECT_EQ(taken, (std::vector<int>{1, 2}));
}

TEST(BoundedQueueTest, SnapshotCopiesOldestFirstAndLeavesTheQueue)
{
    BoundedQueue<std::string> queue(2, OverflowPolicy::DropOldest);
    queue.push("a");
    queue.push("b");
    queue.push("c");
    EXPECT_EQ(queue.snapshot(), (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(queue.size(), 2u);
}

// The pool: a taken block's buffer comes back for the next push, so a steady producer
// reuses the same few buffers instead of allocating one per block.
TEST(BlockQueueTest, RecycledBuffersAreReusedForLaterBlocks)
{
    BlockQueue<float> queue(4, OverflowPolicy::RefuseNewest);
    const std::vector<float> samples(256, 0.5f);
    queue.push(samples.data(), samples.size());
    std::vector<std::vector<float>> taken;
    ASSERT_EQ(queue.takeAll(taken, milliseconds(0)), 1u);
    EXPECT_EQ(taken[0], samples);
    const float* buffer = taken[0].data();
    queue.recycle(taken);
    EXPECT_TRUE(taken.empty());
    EXPECT_EQ(queue.pooled(), 1u);

    // A smaller block fits into the pooled buffer: the same memory carries it.
    const std::vector<float> smaller(100, -0.25f);
    queue.push(smaller.data(), smaller.size());
    EXPECT_EQ(queue.pooled(), 0u);
    ASSERT_EQ(queue.takeAll(taken, milliseconds(0)), 1u);
    EXPECT_EQ(taken[0].data(), buffer);
    EXPECT_EQ(taken[0], smaller) << "a reused buffer must hold only the new block";
}

TEST(BlockQueueTest, DroppedAndRefusedBlocksGoBackToThePool)
{
    const std::vector<float> block(64, 1.0f);
    for (const OverflowPolicy policy : {OverflowPolicy::RefuseNewest, OverflowPolicy::DropOldest}) {
        BlockQueue<float> queue(2, policy);
        queue.push(block.data(), block.size());
        queue.push(block.data(), block.size());
        const auto pushed = queue.push(block.data(), block.size());
        EXPECT_EQ(pushed, policy == OverflowPolicy::RefuseNewest ? BlockQueue<float>::Pushed::Refused
                                                                 : BlockQueue<float>::Pushed::DroppedOldest);
        EXPECT_EQ(queue.size(), 2u);
        EXPECT_EQ(queue.pooled(), 1u) << "the block that did not stay must be kept for reuse";
    }
}

TEST(BlockQueueTest, PrefilledBuffersServeTheFirstBlocksAndThePoolStaysBounded)
{
    BlockQueue<float> queue(2, OverflowPolicy::RefuseNewest);
    queue.prefill(3, 512);
    EXPECT_EQ(queue.pooled(), 3u);
    const std::vector<float> block(512, 0.1f);
    queue.push(block.data(), block.size());
    std::vector<std::vector<float>> taken;
    queue.takeAll(taken, milliseconds(0));
    EXPECT_GE(taken[0].capacity(), 512u);

    // Far more buffers handed back than the pool keeps (twice the limit, plus two).
    std::vector<std::vector<float>> many(20, std::vector<float>(8, 0.0f));
    queue.recycle(many);
    EXPECT_EQ(queue.pooled(), 6u);
    queue.prefill(100, 8);
    EXPECT_EQ(queue.pooled(), 6u);
}

// Producer and consumer on two threads, as the audio callback and the writer thread run:
// under refuse-newest every block the queue accepted arrives, in order and intact.
TEST(BlockQueueRace, AcceptedBlocksArriveInOrderWhileBuffersCirculate)
{
    BlockQueue<float> queue(8, OverflowPolicy::RefuseNewest);
    constexpr int blocks = 4000;
    std::vector<int> accepted;
    std::atomic<bool> done{false};
    std::thread producer([&] {
        std::vector<float> block(128);
        for (int i = 0; i < blocks; ++i) {
            for (float& sample : block)
                sample = static_cast<float>(i);
            if (queue.push(block.data(), block.size()) == BlockQueue<float>::Pushed::Queued)
                accepted.push_back(i);
            if (i % 64 == 0)
                std::this_thread::yield();
        }
        done = true;
    });
    std::vector<int> received;
    std::vector<std::vector<float>> taken;
    bool intact = true;
    for (;;) {
        const bool finished = done.load(); // read before the take: nothing comes after it
        queue.takeAll(taken, milliseconds(20));
        for (const auto& block : taken) {
            intact = intact && block.size() == 128u && block.front() == block.back();
            received.push_back(static_cast<int>(block.front()));
        }
        queue.recycle(taken);
        if (finished)
            break;
    }
    producer.join();
    EXPECT_TRUE(intact) << "a block mixed two pushes' samples";
    EXPECT_EQ(received, accepted);
    EXPECT_FALSE(received.empty());
    EXPECT_LE(queue.pooled(), 18u);
}

// The gathered form: whatever sizes the producer hands over, they fill blocks of the capacity
// in order, the consumer may take the newest one half full, and what finds no free buffer is
// refused, so the queue and the consumer's hand never hold more than limit × capacity.
TEST(BlockQueueTest, GatheredPushesFillBlocksOfTheCapacityAndTheRestIsRefused)
{
    BlockQueue<int> queue(3, std::size_t(8));
    queue.prefill(3, 0);
    EXPECT_EQ(queue.pooled(), 3u);
    int next = 0;
    const auto push = [&](std::size_t n) {
        std::vector<int> piece(n);
        for (int& v : piece)
            v = next++;
        return queue.gather(piece.data(), piece.size());
    };
    std::vector<std::vector<int>> taken;
    const auto take = [&] {
        taken.clear();
        queue.takeAll(taken, milliseconds(0));
        std::vector<std::size_t> sizes;
        for (const auto& block : taken)
            sizes.push_back(block.size());
        return sizes;
    };

    EXPECT_EQ(push(5), 5u);
    EXPECT_EQ(push(5), 5u); // three into the first block, two into a second
    EXPECT_EQ(take(), (std::vector<std::size_t>{8, 2}));
    EXPECT_EQ(taken[0], (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(taken[1], (std::vector<int>{8, 9}));
    // The consumer holds two buffers: one is left, and a push longer than it is cut there.
    EXPECT_EQ(push(20), 8u);
    EXPECT_EQ(push(1), 0u) << "the only free buffer is queued and full";
    next = 18; // the first sample not taken
    queue.recycle(taken);
    EXPECT_EQ(push(3), 3u);
    EXPECT_EQ(take(), (std::vector<std::size_t>{8, 3}));
    EXPECT_EQ(taken[1], (std::vector<int>{18, 19, 20}));
    EXPECT_EQ(queue.pooled(), 1u);
    queue.recycle(taken);
    EXPECT_EQ(queue.pooled(), 3u);
}

// A queue shaped once its source is known (its size in time depends on the format): the old
// shape's buffers go, the new limit and capacity hold. Mono frames gathered as stereo are
// each put twice, a pair never split across blocks, and the count returned is of the mono
// samples, so what was refused is counted in the source's frames.
TEST(BlockQueueTest, AReshapedQueueGathersWidenedFramesInItsNewBlocks)
{
    BlockQueue<int> queue(1, std::size_t(1));
    queue.prefill(1, 0);
    queue.reshape(2, 6);
    queue.prefill(5, 0);
    EXPECT_EQ(queue.limit(), 2u);
    EXPECT_EQ(queue.pooled(), 2u) << "the pool holds the new limit's buffers only";
    const std::vector<int> mono{1, 2, 3, 4, 5, 6, 7};
    EXPECT_EQ(queue.gather(mono.data(), mono.size(), 2), 6u) << "two blocks of three frames; the seventh is refused";
    std::vector<std::vector<int>> taken;
    queue.takeAll(taken, milliseconds(0));
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0], (std::vector<int>{1, 1, 2, 2, 3, 3}));
    EXPECT_EQ(taken[1], (std::vector<int>{4, 4, 5, 5, 6, 6}));
}

// The audio callback and the writer thread on two threads, the callback handing over a few
// samples at a time: every sample the queue took arrives once and in order, the blocks are
// the buffers made before the first push (none is made on the way), and what it refused is
// all that is missing.
TEST(BlockQueueRace, GatheredSamplesArriveInOrderInThePrefilledBuffers)
{
    constexpr std::size_t capacity = 96;
    BlockQueue<float> queue(4, capacity);
    queue.prefill(4, 0);
    std::vector<const float*> made;
    {
        std::vector<float> fill(4 * capacity, 0.0f);
        ASSERT_EQ(queue.gather(fill.data(), fill.size()), fill.size());
        std::vector<std::vector<float>> all;
        queue.takeAll(all, milliseconds(0));
        for (const auto& block : all)
            made.push_back(block.data());
        queue.recycle(all);
    }
    constexpr int total = 200000;
    std::atomic<std::size_t> refused{0};
    std::atomic<bool> done{false};
    std::thread producer([&] {
        std::vector<float> piece;
        for (int n = 0; n < total;) {
            const int size = 1 + n % 37;
            piece.clear();
            for (int i = 0; i < size && n < total; ++i)
                piece.push_back(static_cast<float>(n++));
            refused += piece.size() - queue.gather(piece.data(), piece.size());
            if (n % 512 < 37)
                std::this_thread::yield();
        }
        done = true;
    });
    std::vector<float> received;
    std::vector<std::vector<float>> taken;
    bool ownBuffers = true;
    for (;;) {
        const bool finished = done.load();
        queue.takeAll(taken, milliseconds(5));
        for (const auto& block : taken) {
            ownBuffers = ownBuffers && std::find(made.begin(), made.end(), block.data()) != made.end();
            received.insert(received.end(), block.begin(), block.end());
        }
        queue.recycle(taken);
        if (finished)
            break;
    }
    producer.join();
    EXPECT_TRUE(ownBuffers) << "a block came in a buffer made on the way";
    EXPECT_EQ(received.size() + refused, static_cast<std::size_t>(total));
    EXPECT_TRUE(std::is_sorted(received.begin(), received.end()));
    EXPECT_EQ(std::adjacent_find(received.begin(), received.end()), received.end()) << "a sample came twice";
}

} // namespace
