// What a sound card delivered and the silence owed for what it did not, told as stories on a
// steady clock of the test's own: each row is what the writer thread saw in one pass and what
// the timeline answers. 48 kHz throughout, so 48 frames are a millisecond.
#include "engine/DeliveryTimeline.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

enum class Op {
    Arrive, // `frames` arrived in the pass; `expect` is the silence owed before them
    Follow, // `frames` the ended stream handed on, taken after it
    Silent, // the card is known to deliver nothing (its stream stopped, or it is suspended)
    Due,    // the zeros due now; `expect` is how many
};

struct Row {
    const char* what;
    std::int64_t atMs;
    Op op;
    std::int64_t frames;
    std::int64_t expect;       // owed (Arrive) or due (Due)
    std::int64_t quiet = -1;   // quietMs after the row; -1: not checked
};

constexpr int rate = 48000;
constexpr std::int64_t ms = 48; // frames

void play(DeliveryTimeline& timeline, const std::vector<Row>& story)
{
    for (const Row& row : story) {
        SCOPED_TRACE(std::string(row.what) + " (at " + std::to_string(row.atMs) + " ms)");
        switch (row.op) {
        case Op::Arrive:
            EXPECT_EQ(timeline.arrived(row.frames, row.atMs), row.expect);
            break;
        case Op::Follow:
            timeline.followed(row.frames);
            break;
        case Op::Silent:
            timeline.knownSilent();
            break;
        case Op::Due:
            EXPECT_EQ(timeline.silenceDue(row.atMs), row.expect);
            break;
        }
        if (row.quiet >= 0) {
            EXPECT_EQ(timeline.quietMs(row.atMs), row.quiet);
        }
    }
}

// Audio held up anywhere on its way (a paused sound server, this process stopped, a busy
// machine) is only late: whatever comes is audio, and no silence is ever owed for it.
TEST(DeliveryTimelineTest, LateAudioOwesNoSilenceWhetherItAllComesOrNot)
{
    DeliveryTimeline timeline(rate, 0);
    play(timeline, {
        {"a tenth of a second", 100, Op::Arrive, 100 * ms, 0, 0},
        {"and the next", 200, Op::Arrive, 100 * ms, 0, 0},
        {"nothing for a second and a half", 1700, Op::Due, 0, 0, 1500},
        {"the backlog at once", 1710, Op::Arrive, 1500 * ms, 0, 0},
        {"on time again", 1810, Op::Arrive, 100 * ms, 0, 0},
        {"a stall whose audio never comes", 3810, Op::Due, 0, 0, 2000},
        {"what comes after it is written as it comes", 3910, Op::Arrive, 100 * ms, 0, 0},
        {"nothing owed later either", 4010, Op::Due, 0, 0, 100},
    });
    EXPECT_FALSE(timeline.inGap());
}

// A stream that stopped delivers nothing until its reopen: from where its audio reaches, the
// zeros follow the clock a fifth of a second behind, a second per pass at most, and the audio
// that ends the gap gets the rest before it, so that it sits at its time.
TEST(DeliveryTimelineTest, AStoppedStreamsGapIsFilledToWhereTheNextAudioBegins)
{
    DeliveryTimeline timeline(rate, 0);
    play(timeline, {
        {"audio up to 1 s", 1000, Op::Arrive, 1000 * ms, 0, 0},
        {"its stream stopped", 1050, Op::Silent, 0, 0},
        {"not yet a fifth of a second behind", 1150, Op::Due, 0, 0, 150},
        {"zeros up to a fifth of a second ago", 1700, Op::Due, 0, 500 * ms, 700},
        {"a second at most per pass", 4000, Op::Due, 0, 1000 * ms, 3000},
        {"the rest in the next passes", 4050, Op::Due, 0, 1000 * ms},
        {"and the next", 4100, Op::Due, 0, 400 * ms},
        {"a second knownSilent keeps the gap where it began", 4150, Op::Silent, 0, 0},
        {"the reopened stream's first tenth: the rest of the gap before it", 4300, Op::Arrive, 100 * ms,
         (4200 - 1000) * ms - 2900 * ms, 0},
        {"then on as it comes", 4400, Op::Arrive, 100 * ms, 0, 0},
        {"no gap any more", 5000, Op::Due, 0, 0},
    });
    EXPECT_FALSE(timeline.inGap());
}

// What a stream hands on as it ends for a reopen belongs before the gap; what still comes for
// a gap that was padded meanwhile counts against its zeros, so the two never add up to more
// than the time.
TEST(DeliveryTimelineTest, AudioHandedOnAtTheEndCountsBeforeOrAgainstTheGap)
{
    DeliveryTimeline timeline(rate, 0);
    play(timeline, {
        {"audio up to 1 s", 1000, Op::Arrive, 1000 * ms, 0, 0},
        {"silent for 20 s but running: only late", 21000, Op::Due, 0, 0, 20000},
        {"its last 80 ms, handed on as it is reopened", 21000, Op::Follow, 80 * ms, 0, 19920},
        {"the gap opens after them", 21000, Op::Silent, 0, 0},
        {"zeros from there", 21300, Op::Due, 0, 1000 * ms},
        {"late audio for the gap after all", 21300, Op::Follow, 50 * ms, 0},
        {"counts against the zeros", 21400, Op::Due, 0, 1000 * ms},
        {"the new stream: the gap less the zeros and the late audio", 21500, Op::Arrive, 100 * ms,
         (21400 - 1080) * ms - 2050 * ms, 0},
    });
}

// A source that posts its audio in bursts is never missed between them: its audio reaches
// ahead until the next, though never more than two and a half seconds, so a card that runs
// fast is still missed soon after it stops.
TEST(DeliveryTimelineTest, BurstsReachAheadButNotFarEnoughToHideAStop)
{
    DeliveryTimeline timeline(rate, 0);
    play(timeline, {
        {"four seconds at the start", 20, Op::Arrive, 4000 * ms, 0, 0},
        {"between bursts", 1990, Op::Due, 0, 0, 0},
        {"the next two", 2020, Op::Arrive, 2000 * ms, 0, 0},
        {"between bursts", 4000, Op::Due, 0, 0, 0},
        {"and the next two", 4020, Op::Arrive, 2000 * ms, 0, 0},
        {"six at once reach two and a half ahead", 6020, Op::Arrive, 6000 * ms, 0, 0},
        {"a stop is missed a second after that", 9520, Op::Due, 0, 0, 1000},
    });
}

// A card's pace against the clock, once per window, and only when it differs by more than
// half a percent; the time of gaps is no time the card had to deliver in.
TEST(DeliveryTimelineTest, APaceOffTheClockIsToldOncePerWindow)
{
    struct Case {
        const char* what;
        std::int64_t framesPerSecond;
        std::int64_t gapMs; // a gap in the middle of the window
        std::optional<double> told;
    };
    const std::vector<Case> cases = {
        {"on time", rate, 0, std::nullopt},
        {"0.4 % fast", rate * 1004 / 1000, 0, std::nullopt},
        {"1 % fast", rate * 101 / 100, 0, 0.01},
        {"1 % slow", rate * 99 / 100, 0, -0.01},
        {"on time around a 60 s gap", rate, 60000, std::nullopt},
    };
    DeliveryTimeline::Limits limits;
    limits.driftWindowMs = 600 * 1000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DeliveryTimeline timeline(rate, 0, limits);
        std::int64_t at = 0;
        std::optional<double> told;
        int tellings = 0;
        for (int second = 0; second < 1300; ++second) {
            if (c.gapMs && second == 300) {
                timeline.knownSilent();
                at += c.gapMs;
            }
            at += 1000;
            timeline.arrived(c.framesPerSecond, at);
            if (const auto pace = timeline.driftDue(at)) {
                told = pace;
                ++tellings;
            }
        }
        if (c.told) {
            ASSERT_TRUE(told.has_value());
            EXPECT_NEAR(*told, *c.told, 1e-4);
            EXPECT_EQ(tellings, 2) << "once per ten-minute window";
        } else {
            EXPECT_FALSE(told.has_value()) << *told;
        }
    }
}

} // namespace
