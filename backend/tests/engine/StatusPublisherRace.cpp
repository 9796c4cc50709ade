// The engine's status snapshot: made again only when it must be, its version moving with its
// content alone, and never older than a change the engine announced, also while many
// readers ask at once (this suite also runs under ThreadSanitizer).
#include "engine/StatusPublisher.h"

#include "core/EventBus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// A status whose content is a level the test moves, and a count of the reads.
struct Source {
    std::atomic<int> level{0};
    std::atomic<int> reads{0};

    StatusPublisher::Read read()
    {
        return [this] {
            ++reads;
            StatusSnapshot s;
            s.channels["ch1"].channelId = "ch1";
            s.channels["ch1"].peak = static_cast<float>(level.load());
            return s;
        };
    }
};

float peakOf(const std::shared_ptr<const StatusSnapshot>& s)
{
    return s->channels.at("ch1").peak;
}

TEST(StatusPublisherTest, AVersionMovesWithTheContentAndAChangeIsSeenAtOnce)
{
    Source source;
    EventBus bus;
    StatusPublisher publisher(source.read(), &bus, 1h); // never too old here: only changes count
    const auto first = publisher.current();
    EXPECT_EQ(first->version, 1u);
    EXPECT_EQ(publisher.current(), first) << "shared until something changes";
    EXPECT_EQ(source.reads, 1);

    source.level = 1; // moved inside a channel, not announced: waits for its age
    EXPECT_EQ(peakOf(publisher.current()), 0.0f);

    publisher.changed();
    const auto second = publisher.current();
    EXPECT_EQ(peakOf(second), 1.0f);
    EXPECT_EQ(second->version, 2u);

    publisher.changed(); // announced, but nothing differs: the same snapshot and version
    EXPECT_EQ(publisher.current(), second);
    EXPECT_EQ(source.reads, 3);

    // A channel's error goes out as an event after the channel took it: whoever got the
    // event reads the state after it, also when nobody listened on the bus.
    source.level = 2;
    bus.publish(R"({"channelId":"ch1","error":"gone","type":"channelError"})");
    EXPECT_EQ(peakOf(publisher.current()), 2.0f);
    EXPECT_EQ(publisher.current()->version, 3u);
}

TEST(StatusPublisherTest, AnOldSnapshotIsReadAgain)
{
    Source source;
    StatusPublisher publisher(source.read(), nullptr, 20ms);
    const auto first = publisher.current();
    source.level = 5;
    std::shared_ptr<const StatusSnapshot> later = first;
    for (int i = 0; i < 2000 && peakOf(later) != 5.0f; ++i) {
        std::this_thread::sleep_for(10ms);
        later = publisher.current();
    }
    EXPECT_EQ(peakOf(later), 5.0f);
    EXPECT_EQ(later->version, first->version + 1);
}

// A reader that starts after changed() returned must see that change, however the snapshots
// being made meanwhile interleave with it: the level is raised before each announcement, so a
// reader may never get a level below the one announced before it asked (by the engine or by
// an event).
TEST(StatusPublisherRace, NoReaderGetsASnapshotOlderThanTheChangeBeforeIt)
{
    Source source;
    EventBus bus;
    StatusPublisher publisher(source.read(), &bus, 1h);
    std::atomic<int> announced{0};
    std::atomic<bool> done{false};
    std::atomic<int> stale{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 6; ++r)
        readers.emplace_back([&] {
            std::uint64_t lastVersion = 0;
            while (!done) {
                const int floor = announced.load();
                const auto snapshot = publisher.current();
                if (peakOf(snapshot) < static_cast<float>(floor) || snapshot->version < lastVersion)
                    ++stale;
                lastVersion = snapshot->version;
            }
        });
    for (int level = 1; level <= 50000; ++level) {
        source.level = level;
        if (level % 2)
            publisher.changed();
        else
            bus.publish("{}");
        announced = level;
    }
    done = true;
    for (std::thread& t : readers)
        t.join();
    EXPECT_EQ(stale, 0);
    EXPECT_EQ(peakOf(publisher.current()), 50000.0f);
}

} // namespace
