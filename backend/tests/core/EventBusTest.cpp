#include "core/EventBus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace std::chrono;

namespace {

TEST(EventBusTest, TextsPublishedWithoutSubscribersAreDropped)
{
    EventBus bus;
    bus.publish("early");
    auto sub = bus.subscribe();
    bus.publish("late");
    EXPECT_EQ(sub->next(), "late");
}

TEST(EventBusTest, EverySubscriberGetsEveryTextInOrder)
{
    EventBus bus;
    auto a = bus.subscribe();
    auto b = bus.subscribe();
    EXPECT_EQ(bus.subscriberCount(), 2u);
    for (int i = 0; i < 5; ++i)
        bus.publish("t" + std::to_string(i));
    for (auto& sub : {a, b})
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(sub->next(), "t" + std::to_string(i));
    bus.unsubscribe(a);
    EXPECT_EQ(bus.subscriberCount(), 1u);
    bus.publish("after");
    EXPECT_EQ(b->next(), "after");
    EXPECT_EQ(a->next(), "") << "an unsubscribed reader only times out";
}

TEST(EventBusTest, AFullQueueDropsTheOldest)
{
    EventBus bus;
    auto sub = bus.subscribe();
    for (int i = 1; i <= 501; ++i)
        bus.publish(std::to_string(i));
    EXPECT_EQ(sub->next(), "2");
    for (int i = 3; i <= 501; ++i)
        ASSERT_EQ(sub->next(), std::to_string(i));
}

TEST(EventBusTest, NextTimesOutAfterOneAndAHalfSecondsOrReturnsOnPublish)
{
    EventBus bus;
    auto sub = bus.subscribe();
    auto t0 = steady_clock::now();
    EXPECT_EQ(sub->next(), std::optional<std::string>(""));
    auto waited = steady_clock::now() - t0;
    EXPECT_GE(waited, milliseconds(1450));
    EXPECT_LT(waited, milliseconds(2500));

    // The publish wakes the wait: the call that gets "x" comes back soon after the publish,
    // not at its time-out. A busy machine may start the publisher late, so the reader asks
    // until it comes.
    std::atomic<steady_clock::rep> publishedAt{0};
    std::thread publisher([&] {
        std::this_thread::sleep_for(milliseconds(100));
        publishedAt = steady_clock::now().time_since_epoch().count();
        bus.publish("x");
    });
    std::optional<std::string> got;
    for (int i = 0; i < 10 && got != std::optional<std::string>("x"); ++i)
        got = sub->next();
    const auto returnedAt = steady_clock::now();
    EXPECT_EQ(got, std::optional<std::string>("x"));
    EXPECT_LT(returnedAt - steady_clock::time_point(steady_clock::duration(publishedAt.load())), milliseconds(1000));
    publisher.join();
}

TEST(EventBusTest, CloseAllWakesAReaderAtOnceAfterItsQueue)
{
    EventBus bus;
    auto waiting = bus.subscribe();
    auto queued = bus.subscribe();
    std::optional<std::string> got = std::string("unset");
    auto t0 = steady_clock::now();
    std::thread reader([&] { got = waiting->next(); });
    std::this_thread::sleep_for(milliseconds(100));
    bus.publish("a");
    reader.join();
    EXPECT_EQ(got, "a");

    bus.publish("b");
    bus.publish("c");
    std::thread blocked([&] { got = waiting->next(), got = waiting->next(), got = waiting->next(); });
    std::this_thread::sleep_for(milliseconds(100));
    t0 = steady_clock::now();
    bus.closeAll();
    blocked.join();
    EXPECT_EQ(got, std::nullopt);
    EXPECT_LT(steady_clock::now() - t0, milliseconds(500));

    EXPECT_EQ(queued->next(), "a");
    EXPECT_EQ(queued->next(), "b");
    EXPECT_EQ(queued->next(), "c");
    EXPECT_EQ(queued->next(), std::nullopt);
    EXPECT_EQ(queued->next(), std::nullopt);
    queued->push("ignored");
    EXPECT_EQ(queued->next(), std::nullopt);

    bus.unsubscribe(queued);
    EXPECT_EQ(bus.subscriberCount(), 0u);
    bus.publish("nobody");
}

// Publishers, subscribers coming and going, and closeAll at the end, all at once. Under
// ThreadSanitizer this is the data-race and lock-order check of the bus.
TEST(EventBusRaceTest, PublishersSubscribersAndCloseAll)
{
    EventBus bus;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    std::vector<std::vector<std::string>> seen(3);
    for (int p = 0; p < 2; ++p)
        threads.emplace_back([&, p] {
            for (int i = 0; !stop; ++i)
                bus.publish("p" + std::to_string(p) + ":" + std::to_string(i));
        });
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r)
        readers.emplace_back([&, r] {
            auto sub = bus.subscribe();
            while (auto text = sub->next()) {
                if (!text->empty())
                    seen[r].push_back(*text);
            }
            bus.unsubscribe(sub);
        });
    threads.emplace_back([&] {
        while (!stop) {
            auto sub = bus.subscribe();
            sub->next();
            bus.unsubscribe(sub);
        }
    });
    std::this_thread::sleep_for(milliseconds(300));
    bus.closeAll();
    for (auto& t : readers)
        t.join();
    stop = true;
    for (auto& t : threads)
        t.join();

    // Each publisher's texts reach every reader in publishing order.
    for (const auto& texts : seen) {
        std::map<std::string, long> last;
        for (const auto& t : texts) {
            auto colon = t.find(':');
            long n = std::stol(t.substr(colon + 1));
            auto it = last.find(t.substr(0, colon));
            if (it != last.end()) {
                EXPECT_GT(n, it->second);
            }
            last[t.substr(0, colon)] = n;
        }
    }
}

} // namespace
