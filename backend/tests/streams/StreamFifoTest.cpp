#include "streams/StreamFifo.h"

#include <gtest/gtest.h>

#include <chrono>
#include <numeric>
#include <random>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

StreamChunk chunkOf(size_t size, uint8_t first = 0)
{
    auto bytes = std::make_shared<std::vector<uint8_t>>(size);
    std::iota(bytes->begin(), bytes->end(), first);
    return bytes;
}

long msSince(Clock::time_point start)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

TEST(StreamFifoTest, CapacityZeroMeansThirtyTwoMebibytes)
{
    EXPECT_EQ(StreamFifo(0).capacity, 33554432u);
    EXPECT_EQ(StreamFifo(1000).capacity, 1000u);
}

TEST(StreamFifoTest, OverflowDropsTheOldestWholeChunksAndKeepsTheNewest)
{
    struct Case {
        uint64_t capacity;
        std::vector<size_t> pushes;
        std::vector<size_t> left; // sizes popped afterwards, oldest first
    };
    const std::vector<Case> cases = {
        {1000, {600, 600}, {600}},
        {1000, {400, 600}, {400, 600}},
        {1000, {300, 300, 300, 300}, {300, 300, 300}},
        {1000, {5000}, {5000}},
        {1000, {100, 5000}, {5000}},
        {0, {50 * 1000 * 1000}, {50 * 1000 * 1000}},
    };
    for (const auto& c : cases) {
        StreamFifo fifo(c.capacity);
        std::vector<StreamChunk> pushed;
        for (size_t size : c.pushes) {
            pushed.push_back(chunkOf(size));
            fifo.push(pushed.back());
        }
        std::vector<size_t> left;
        while (StreamChunk chunk = fifo.popChunk(0))
            left.push_back(chunk->size());
        EXPECT_EQ(left, c.left) << "capacity " << c.capacity;
        EXPECT_EQ(fifo.bufferedBytes(), 0u);
    }
}

TEST(StreamFifoTest, PushSharesTheChunkAndIgnoresNullAndEmpty)
{
    StreamFifo fifo(1000);
    const StreamChunk chunk = chunkOf(10);
    fifo.push(nullptr);
    fifo.push(std::make_shared<const std::vector<uint8_t>>());
    fifo.push(chunk);
    EXPECT_EQ(fifo.bufferedBytes(), 10u);
    EXPECT_EQ(fifo.popChunk(0).get(), chunk.get()); // the same bytes, never a copy
    EXPECT_EQ(fifo.popChunk(0), nullptr);
}

TEST(StreamFifoTest, ReadCrossesChunksAndDroppingCountsOnlyTheUnreadPart)
{
    StreamFifo fifo(1000);
    fifo.push(chunkOf(600, 0));
    uint8_t buf[2000];
    ASSERT_EQ(fifo.read(buf, 100), 100u);
    EXPECT_EQ(fifo.bufferedBytes(), 500u);
    fifo.push(chunkOf(600, 50)); // 1100 > 1000: the partly read front goes, lowering by 500
    EXPECT_EQ(fifo.bufferedBytes(), 600u);

    fifo.push(chunkOf(200, 7));
    ASSERT_EQ(fifo.read(buf, 2000), 800u);
    for (int i = 0; i < 600; ++i)
        ASSERT_EQ(buf[i], static_cast<uint8_t>(50 + i));
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(buf[600 + i], static_cast<uint8_t>(7 + i));
    EXPECT_EQ(fifo.bufferedBytes(), 0u);
    EXPECT_EQ(fifo.read(nullptr, 10), 0u);
    EXPECT_EQ(fifo.read(buf, 0), 0u);
}

// A new connection's first bytes begin a read of their own, which says so once; when its chunk
// is dropped for room, the next one begins anew in its place.
TEST(StreamFifoTest, ANewConnectionBeginsAReadOfItsOwn)
{
    StreamFifo fifo(1000);
    uint8_t buf[2000];
    fifo.push(chunkOf(100, 0));
    fifo.push(chunkOf(100, 100), true);
    fifo.push(chunkOf(100, 200));
    bool anew = false;
    ASSERT_EQ(fifo.read(buf, 2000, &anew), 100u) << "the read stops before the new connection";
    EXPECT_FALSE(anew);
    ASSERT_EQ(fifo.read(buf, 2000, &anew), 200u);
    EXPECT_TRUE(anew);
    EXPECT_EQ(buf[0], 100);
    anew = false;
    fifo.push(chunkOf(100, 0));
    ASSERT_EQ(fifo.read(buf, 50, &anew), 50u);
    EXPECT_FALSE(anew);

    StreamFifo small(250);
    small.push(chunkOf(100, 0), true);
    small.push(chunkOf(100, 100));
    small.push(chunkOf(100, 200)); // the first goes, and its mark with it to the next
    ASSERT_EQ(small.read(buf, 2000, &anew), 200u);
    EXPECT_TRUE(anew);
    EXPECT_EQ(buf[0], 100);
}

// Judged by what a busy machine can only lengthen: a wait lasts at least its time, and one
// that data ends comes back long before a wait of a minute would.
TEST(StreamFifoTest, WaitsEndAfterTheirTimeOrAtOnceWhenDataComes)
{
    StreamFifo fifo(1000);
    uint8_t buf[16];
    auto start = Clock::now();
    EXPECT_EQ(fifo.read(buf, sizeof buf), 0u);
    EXPECT_GE(msSince(start), 190);
    EXPECT_LT(msSince(start), 20000);

    start = Clock::now();
    EXPECT_EQ(fifo.popChunk(300), nullptr);
    EXPECT_GE(msSince(start), 290);
    EXPECT_LT(msSince(start), 20000);

    // No wait at all: twenty of them take less than one wait of the read.
    start = Clock::now();
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(fifo.popChunk(0), nullptr);
    EXPECT_LT(msSince(start), 190);

    std::thread producer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        fifo.push(chunkOf(8));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        fifo.push(chunkOf(8));
    });
    start = Clock::now();
    ASSERT_NE(fifo.popChunk(60000), nullptr);
    EXPECT_LT(msSince(start), 30000);
    // The read's own wait is 200 ms: a producer held up longer than that is read by the next.
    uint64_t got = 0;
    for (int tries = 0; got == 0 && tries < 100; ++tries)
        got = fifo.read(buf, sizeof buf);
    EXPECT_EQ(got, 8u);
    producer.join();
}

TEST(StreamFifoTest, CloseKeepsQueuedChunksThenAnswersAtOnce)
{
    StreamFifo fifo(1000);
    fifo.push(chunkOf(10));
    fifo.push(chunkOf(20));
    fifo.close();
    EXPECT_TRUE(fifo.closed);
    fifo.push(chunkOf(30)); // ignored
    uint8_t buf[64];
    EXPECT_EQ(fifo.popChunk(1000)->size(), 10u);
    EXPECT_EQ(fifo.read(buf, sizeof buf), 20u);
    auto start = Clock::now();
    EXPECT_EQ(fifo.popChunk(1000), nullptr);
    EXPECT_EQ(fifo.read(buf, sizeof buf), 0u);
    EXPECT_LT(msSince(start), 50);

    fifo.reset();
    EXPECT_FALSE(fifo.closed);
    fifo.push(chunkOf(30));
    EXPECT_EQ(fifo.bufferedBytes(), 30u);
}

TEST(StreamFifoTest, CloseWakesEveryWaiter)
{
    StreamFifo fifo(1000);
    std::vector<std::thread> waiters;
    std::atomic<int> woken{0};
    const auto start = Clock::now();
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&] {
            if (fifo.popChunk(10000) == nullptr)
                ++woken;
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    fifo.close();
    for (auto& t : waiters)
        t.join();
    EXPECT_EQ(woken, 3);
    EXPECT_LT(msSince(start), 1000);
}

TEST(StreamFifoTest, ClearWakesAReadThatThenWaitsOnToItsDeadline)
{
    StreamFifo fifo(1000);
    fifo.push(chunkOf(10));
    fifo.clear();
    EXPECT_EQ(fifo.bufferedBytes(), 0u);
    EXPECT_FALSE(fifo.closed);

    uint64_t got = 99;
    const auto start = Clock::now();
    std::thread reader([&] {
        uint8_t buf[16];
        got = fifo.read(buf, sizeof buf);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    fifo.clear();
    reader.join();
    EXPECT_EQ(got, 0u);
    EXPECT_GE(msSince(start), 190); // not returned early by the wake
}

// A receiver that stops wakes its long read: whether the read waits already or comes just
// after the wake, it returns at once without bytes; queued bytes are still read first, and the
// FIFO stays open.
TEST(StreamFifoTest, WakeReaderEndsTheReadOrTheNextOneAndLeavesTheFifoOpen)
{
    StreamFifo fifo(1000);
    uint8_t buf[16];
    uint64_t got = 99;
    auto start = Clock::now();
    std::thread reader([&] { got = fifo.read(buf, sizeof buf, nullptr, std::chrono::seconds(30)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    fifo.wakeReader();
    reader.join();
    EXPECT_EQ(got, 0u);
    EXPECT_LT(msSince(start), 10000);

    fifo.push(chunkOf(8));
    fifo.wakeReader(); // before the read: it takes the bytes, and the read after them ends at once
    EXPECT_EQ(fifo.read(buf, sizeof buf, nullptr, std::chrono::seconds(30)), 8u);
    start = Clock::now();
    EXPECT_EQ(fifo.read(buf, sizeof buf, nullptr, std::chrono::seconds(30)), 0u);
    EXPECT_LT(msSince(start), 10000);
    EXPECT_FALSE(fifo.closed);

    // Spent: the next read waits its time again.
    start = Clock::now();
    EXPECT_EQ(fifo.read(buf, sizeof buf, nullptr, std::chrono::milliseconds(200)), 0u);
    EXPECT_GE(msSince(start), 190);
}

// One producer pushes numbered chunks of random sizes while one consumer takes them (whole
// chunks, or bytes of random counts). With room for everything the consumer sees every byte
// in order; with a small FIFO it sees a subsequence of whole chunks, in order, the newest
// included.
class StreamFifoRace : public ::testing::TestWithParam<std::tuple<uint64_t, bool>> {
};

TEST_P(StreamFifoRace, ConsumerSeesWholeChunksInOrder)
{
    const auto [capacity, byteWise] = GetParam();
    const bool roomForAll = capacity == 0;
    constexpr int kChunks = 3000;
    StreamFifo fifo(capacity);
    std::mt19937 rng(42);
    std::vector<size_t> sizes(kChunks);
    for (auto& s : sizes)
        s = 1 + rng() % 3000;

    // Every byte of chunk k is (k & 0xff); a chunk's first byte marks its start in byte mode
    // only when no drops happen, so the drop case uses whole chunks with a k-stamp instead.
    std::thread producer([&] {
        for (int k = 0; k < kChunks; ++k) {
            auto bytes = std::make_shared<std::vector<uint8_t>>(sizes[k], static_cast<uint8_t>(k & 0xff));
            if (bytes->size() >= 2) {
                (*bytes)[0] = static_cast<uint8_t>(k >> 8);
                (*bytes)[1] = static_cast<uint8_t>(k & 0xff);
            }
            fifo.push(std::move(bytes));
            if (k % 97 == 0)
                std::this_thread::yield();
        }
        fifo.close();
    });

    std::vector<uint8_t> received;
    std::vector<int> chunkIds;
    std::mt19937 consumerRng(7);
    while (true) {
        if (byteWise) {
            uint8_t buf[4096];
            const uint64_t n = fifo.read(buf, 1 + consumerRng() % sizeof buf);
            if (n == 0 && fifo.closed && fifo.bufferedBytes() == 0)
                break;
            received.insert(received.end(), buf, buf + n);
        } else {
            StreamChunk chunk = fifo.popChunk(200);
            if (!chunk) {
                if (fifo.closed)
                    break;
                continue;
            }
            const auto& b = *chunk;
            const int k = b.size() >= 2 ? (b[0] << 8 | b[1]) : -1;
            ASSERT_TRUE(k < 0 || b.size() == sizes[k]) << "chunk " << k << " changed size";
            for (size_t i = 2; i < b.size(); ++i)
                ASSERT_EQ(b[i], static_cast<uint8_t>(k & 0xff)) << "chunk " << k << " corrupted";
            chunkIds.push_back(k);
        }
        if (!roomForAll && consumerRng() % 50 == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(300)); // fall behind now and then
    }
    producer.join();

    if (byteWise) {
        std::vector<uint8_t> expected;
        for (int k = 0; k < kChunks; ++k) {
            std::vector<uint8_t> bytes(sizes[k], static_cast<uint8_t>(k & 0xff));
            if (bytes.size() >= 2) {
                bytes[0] = static_cast<uint8_t>(k >> 8);
                bytes[1] = static_cast<uint8_t>(k & 0xff);
            }
            expected.insert(expected.end(), bytes.begin(), bytes.end());
        }
        EXPECT_EQ(received, expected);
        return;
    }
    std::vector<int> stamped;
    for (int id : chunkIds) {
        if (id >= 0)
            stamped.push_back(id);
    }
    ASSERT_FALSE(stamped.empty());
    EXPECT_TRUE(std::is_sorted(stamped.begin(), stamped.end()));
    EXPECT_EQ(std::adjacent_find(stamped.begin(), stamped.end()), stamped.end()) << "a chunk came twice";
    int lastStamped = kChunks - 1;
    while (sizes[lastStamped] < 2)
        --lastStamped;
    EXPECT_EQ(stamped.back(), lastStamped) << "the newest chunk must stay";
    if (roomForAll) {
        EXPECT_EQ(chunkIds.size(), static_cast<size_t>(kChunks));
    }
}

INSTANTIATE_TEST_SUITE_P(Capacities, StreamFifoRace,
                         ::testing::Values(std::make_tuple(uint64_t{0}, true), std::make_tuple(uint64_t{0}, false),
                                           std::make_tuple(uint64_t{20000}, false)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param) == 0 ? "RoomForAll" : "Small")
                                 + (std::get<1>(info.param) ? "Bytes" : "Chunks");
                         });

} // namespace
