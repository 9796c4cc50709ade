// The judgement of a source that delivers less than real time, from the decoder's moments of
// having taken everything: a trickle is named within the window, a burst or a late logger
// never is, and a source that keeps up again clears it.
#include "streams/RateWatch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace {

// Delivers `seconds` of audio in chunks of `chunk` seconds at `ratio` of real time from
// `startMs`, the decoder catching up after each; returns the time reached.
std::int64_t deliver(RateWatch& watch, std::int64_t startMs, double seconds, double chunk, double ratio)
{
    std::int64_t now = startMs;
    for (double done = 0; done < seconds; done += chunk) {
        now += static_cast<std::int64_t>(chunk / ratio * 1000);
        watch.decoded(chunk);
        watch.caughtUp(now);
    }
    return now;
}

TEST(RateWatchTest, ASourceBelowRealTimeIsNamedWithItsShare)
{
    struct Case {
        const char* what;
        double ratio;
        double chunk; // seconds of audio a delivery carries
        std::optional<int> percent;
    };
    const Case cases[] = {
        {"real time in small pieces", 1.0, 0.2, std::nullopt},
        {"real time in two-second chunks", 1.0, 2.0, std::nullopt},
        {"a little faster", 1.05, 0.5, std::nullopt},
        {"98.5 % passes", 0.985, 0.2, std::nullopt},
        {"95 %", 0.95, 0.2, 95},
        {"95 % in four-second chunks", 0.95, 4.0, 95},
        {"half", 0.5, 0.2, 50},
        {"half in chunks of two seconds", 0.5, 2.0, 50},
    };
    for (const auto& c : cases) {
        RateWatch watch;
        deliver(watch, 0, 30, c.chunk, c.ratio);
        const auto percent = watch.slowPercent();
        ASSERT_EQ(percent.has_value(), c.percent.has_value()) << c.what;
        if (percent) {
            EXPECT_NEAR(*percent, *c.percent, 1) << c.what;
        }
    }
}

TEST(RateWatchTest, NothingIsJudgedBeforeAWindowNorAfterARestartNorBeforeTheFirstAudio)
{
    RateWatch watch;
    // The decoder waits 3 s for its first bytes, then the source keeps up.
    for (std::int64_t t = 0; t <= 3000; t += 200)
        watch.caughtUp(t);
    std::int64_t now = deliver(watch, 3000, 12, 0.2, 1.0);
    EXPECT_FALSE(watch.slowPercent().has_value());

    now = deliver(watch, now, 9.5, 0.5, 0.5); // 19 s of a trickle
    EXPECT_TRUE(watch.slowPercent().has_value());
    watch.restart();
    EXPECT_FALSE(watch.slowPercent().has_value());
    now = deliver(watch, now, 4.5, 0.5, 0.5); // 9 s: less than a window since the restart
    EXPECT_FALSE(watch.slowPercent().has_value());
    deliver(watch, now, 1.0, 0.5, 0.5);
    EXPECT_TRUE(watch.slowPercent().has_value());
}

TEST(RateWatchTest, ABurstAfterAHoldUpAndASourceThatRecoversClearIt)
{
    RateWatch watch;
    // Real time, then the logger is held up for 5 s: the decoder catches up with one burst.
    std::int64_t now = deliver(watch, 0, 20, 0.2, 1.0);
    now += 5000;
    watch.decoded(5.0);
    watch.caughtUp(now);
    EXPECT_FALSE(watch.slowPercent().has_value());
    // A trickle is named; when the source keeps up again, a window later it is clean.
    now = deliver(watch, now, 10, 0.2, 0.5);
    ASSERT_TRUE(watch.slowPercent().has_value());
    now = deliver(watch, now, 10.5, 0.2, 1.0);
    EXPECT_FALSE(watch.slowPercent().has_value());
}

} // namespace
