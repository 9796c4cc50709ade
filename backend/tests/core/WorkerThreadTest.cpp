// The helper behind every long-lived thread: start once, stop that ends any sleep and joins,
// and a wake for a body that waits on something else.
#include "core/BoundedQueue.h"
#include "core/WorkerThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace std::chrono;

namespace {

TEST(WorkerThreadTest, StartRunsTheBodyOnceUntilStopJoinsIt)
{
    WorkerThread worker;
    std::atomic<int> bodies{0};
    std::atomic<bool> ended{false};
    EXPECT_TRUE(worker.start([&] {
        ++bodies;
        while (worker.sleepFor(hours(1))) {
        }
        ended = true;
    }));
    EXPECT_FALSE(worker.start([&] { ++bodies; })) << "a second start must not start a second thread";
    EXPECT_TRUE(worker.running());

    const auto start = steady_clock::now();
    EXPECT_TRUE(worker.stop());
    EXPECT_LT(steady_clock::now() - start, seconds(5)) << "stop did not cut the hour's sleep short";
    EXPECT_TRUE(ended) << "stop returned before the body ended";
    EXPECT_EQ(bodies, 1);
    EXPECT_FALSE(worker.running());
    EXPECT_FALSE(worker.stop()) << "a second stop has nothing to stop";

    // Stopped, it starts again.
    EXPECT_TRUE(worker.start([&] { ++bodies; }));
    worker.stop();
    EXPECT_EQ(bodies, 2);
}

TEST(WorkerThreadTest, SleepForReturnsTrueWhenTheTimePassed)
{
    WorkerThread worker;
    std::atomic<int> rounds{0};
    worker.start([&] {
        while (worker.sleepFor(milliseconds(5)))
            ++rounds;
    });
    const auto deadline = steady_clock::now() + seconds(5);
    while (rounds < 3 && steady_clock::now() < deadline)
        std::this_thread::sleep_for(milliseconds(5));
    worker.stop();
    EXPECT_GE(rounds, 3);
}

TEST(WorkerThreadTest, StopWakesABodyThatWaitsOnAQueue)
{
    BoundedQueue<int> queue(4, OverflowPolicy::DropOldest);
    WorkerThread worker;
    worker.setWake([&] { queue.wake(); });
    std::atomic<int> taken{0};
    worker.start([&] {
        while (worker.running()) {
            int item = 0;
            if (queue.takeOne(item, hours(1)))
                taken += item;
        }
    });
    queue.push(5);
    const auto deadline = steady_clock::now() + seconds(5);
    while (taken == 0 && steady_clock::now() < deadline)
        std::this_thread::sleep_for(milliseconds(2));
    const auto start = steady_clock::now();
    worker.stop();
    EXPECT_LT(steady_clock::now() - start, seconds(5)) << "the wake did not reach the queue's wait";
    EXPECT_EQ(taken, 5);
}

// A body that stops its own worker only asks: the owner's next stop joins, and until then no
// second thread starts.
TEST(WorkerThreadTest, StopFromTheBodyOnlyAsks)
{
    WorkerThread worker;
    std::atomic<bool> asked{false};
    worker.start([&] {
        asked = worker.stop();
        worker.sleepFor(hours(1)); // returns at once: the stop was asked
    });
    const auto deadline = steady_clock::now() + seconds(5);
    while (!asked && steady_clock::now() < deadline)
        std::this_thread::sleep_for(milliseconds(2));
    EXPECT_TRUE(asked);
    EXPECT_FALSE(worker.running());
    EXPECT_TRUE(worker.joinable());
    EXPECT_FALSE(worker.start([] {}));
    EXPECT_TRUE(worker.stop());
    EXPECT_FALSE(worker.joinable());
}

} // namespace
