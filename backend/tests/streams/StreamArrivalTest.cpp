// The lengths of a stream's gaps from when its audio came: a new connection is as long as the
// arrival paused (a burst at a connection's start reaches ahead, by the lead at most), late
// audio after a hold-up is no gap of its own, and a jump of the time stamps is bounded by the
// pause, so a source that spliced its time without pausing puts in no long silence.
#include "streams/StreamArrival.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

constexpr int kRate = 48000;
constexpr std::int64_t kBlock = 1152; // 24 ms

// `seconds` of audio in blocks, arriving from `fromMs` at `pace` times real time (0: at once).
std::int64_t feed(StreamArrival& arrival, std::int64_t fromMs, double seconds, double pace)
{
    double at = static_cast<double>(fromMs);
    for (std::int64_t done = 0; done < static_cast<std::int64_t>(seconds * kRate); done += kBlock) {
        if (pace > 0)
            at += kBlock * 1000.0 / kRate / pace;
        arrival.decoded(kBlock, static_cast<std::int64_t>(at));
    }
    return static_cast<std::int64_t>(at);
}

TEST(StreamArrivalTest, GapsAreAsLongAsTheArrivalPaused)
{
    struct Case {
        const char* what;
        double burstSeconds;  // at the first connection's start
        double outageSeconds; // between the last block and the next
        double playedBetween; // seconds of audio between the pause and the gap's note
        StreamGap gap;        // noted with the blocks after the outage
        double expected;      // seconds of silence
    };
    const StreamGap restart{StreamGap::Kind::Restart, 0, 0};
    const Case cases[] = {
        {"a reconnect after 3 s", 0, 3.0, 0, restart, 3.0},
        {"a reconnect after a burst of 2 s at the start: it reached ahead", 2.0, 5.0, 0, restart, 3.0},
        {"a burst beyond the lead reaches no further than the lead", 6.0, 5.0, 0, restart, 2.5},
        {"the pause of a packet decoded just before the restart's own", 0, 3.0, 0.1, restart, 3.0},
        {"a pause a second of audio before the restart is not its own", 0, 3.0, 1.5, restart, 0.0},
        {"a jump of the time stamps by what the outage lost", 0, 5.0, 0, {StreamGap::Kind::TimestampJump, 0, 5 * kRate}, 5.0},
        {"a lost frame without any pause", 0, 0, 0, {StreamGap::Kind::TimestampJump, 0, kBlock}, 0.024},
        {"a splice of the time stamps by 100 s without a pause: the lead at most", 0, 0, 0,
         {StreamGap::Kind::TimestampJump, 0, 100 * kRate}, 2.5},
    };
    for (const Case& c : cases) {
        StreamArrival arrival;
        arrival.begin(kRate, 1000);
        std::int64_t now = feed(arrival, 1000, c.burstSeconds, 0);
        now = feed(arrival, now, 10.0, 1.0);
        now += static_cast<std::int64_t>(c.outageSeconds * 1000);
        now = feed(arrival, now, c.playedBetween, 1.0);
        arrival.decoded(kBlock, now + 24);
        std::vector<StreamGap> gaps{c.gap};
        arrival.settle(gaps, arrival.takePause());
        ASSERT_EQ(gaps.size(), 1u) << c.what;
        EXPECT_NEAR(static_cast<double>(gaps[0].missingFrames) / kRate, c.expected, 0.03) << c.what;
    }
}

// The program held up for 5 s: the decoder takes the backlog at once. The audio reaches on
// from where it was, and once a second of it has come, the hold-up is nobody's gap.
TEST(StreamArrivalTest, LateAudioIsNoGapAndOneNewConnectionCountsOnce)
{
    StreamArrival arrival;
    arrival.begin(kRate, 0);
    std::int64_t now = feed(arrival, 0, 10.0, 1.0);
    now = feed(arrival, now + 5000, 5.0, 0); // the backlog, at once
    feed(arrival, now, 2.0, 1.0);
    EXPECT_EQ(arrival.takePause(), 0);

    // A new connection whose time stamps begin again: two restarts noted, one gap.
    arrival.begin(kRate, 0);
    now = feed(arrival, 0, 4.0, 1.0);
    arrival.decoded(kBlock, now + 2000);
    std::vector<StreamGap> gaps{{StreamGap::Kind::Restart, 10, 0}, {StreamGap::Kind::Restart, 10, 0},
                                {StreamGap::Kind::TimestampJump, 20, kBlock}};
    arrival.settle(gaps, arrival.takePause());
    ASSERT_EQ(gaps.size(), 2u);
    EXPECT_EQ(gaps[0].kind, StreamGap::Kind::Restart);
    EXPECT_NEAR(static_cast<double>(gaps[0].missingFrames) / kRate, 2.0, 0.03);
    EXPECT_EQ(gaps[1].missingFrames, static_cast<std::uint64_t>(kBlock));
}

} // namespace
