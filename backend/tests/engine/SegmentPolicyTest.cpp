// The segment's rules as the pure policy decides them: each table is one story of a segment,
// every row an event of the writer thread with the outcomes its actions really had, and the
// plan the policy gives for it, written as text. The executor's side (files, the log) is
// SegmentLifeTest's.
#include "engine/SegmentPolicy.h"
#include "kit/EngineTestClock.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr int rate = 48000;

SegmentEvent eventOf(SegmentEvent::Kind kind)
{
    SegmentEvent e;
    e.kind = kind;
    return e;
}

SegmentEvent audio(std::int64_t frames, bool recording = true)
{
    SegmentEvent e = eventOf(SegmentEvent::Kind::Audio);
    e.frames = frames;
    e.recording = recording;
    return e;
}

SegmentEvent pass()
{
    return eventOf(SegmentEvent::Kind::Pass);
}

SegmentEvent format(int sampleRate, int channels)
{
    SegmentEvent e = eventOf(SegmentEvent::Kind::Format);
    e.rate = sampleRate;
    e.channels = channels;
    return e;
}

SegmentEvent sourceGap(std::int64_t frames)
{
    SegmentEvent e = eventOf(SegmentEvent::Kind::SourceGap);
    e.frames = frames;
    return e;
}

// A pass's padding step while recording; `pending` frames are still to be written.
SegmentEvent padding(bool noAudio, std::int64_t pending = 0)
{
    SegmentEvent e = eventOf(SegmentEvent::Kind::Pad);
    e.recording = true;
    e.noAudio = noAudio;
    e.frames = pending;
    return e;
}

SegmentEvent quiet(std::int64_t ms)
{
    SegmentEvent e = eventOf(SegmentEvent::Kind::Quiet);
    e.quietMs = ms;
    return e;
}

SegmentOutcome failed()
{
    SegmentOutcome o;
    o.ok = false;
    return o;
}

SegmentOutcome kept(std::int64_t frames)
{
    SegmentOutcome o;
    o.kept = frames;
    return o;
}

SegmentOutcome worked()
{
    return {};
}

std::string noteName(const SegmentAction& a)
{
    switch (a.note) {
    case SegmentNote::Started: return "started " + std::to_string(a.a) + "/" + std::to_string(a.b);
    case SegmentNote::RolledOver: return "rolledOver " + std::to_string(a.a);
    case SegmentNote::RollOverFailed: return a.a ? "stepFailed" : "rollOverFailed";
    case SegmentNote::ClockStepped: return "clockStepped " + std::to_string(a.a / 1000) + "s";
    case SegmentNote::SteppedOver: return "steppedOver " + std::to_string(a.a);
    case SegmentNote::OpenProblem: return "openProblem";
    case SegmentNote::OpenFailed: return "openFailed " + std::to_string(a.a);
    case SegmentNote::OpenProblemCleared: return "openProblemCleared";
    case SegmentNote::WaitingForRoom: return "waitingForRoom";
    case SegmentNote::FormatChanged:
        return "formatChanged " + std::to_string(a.a) + "/" + std::to_string(a.b) + "->" + std::to_string(a.c) + "/"
            + std::to_string(a.d);
    case SegmentNote::WriteFailed: return "writeFailed";
    case SegmentNote::WriteRecovered: return "writeRecovered " + std::to_string(a.a);
    case SegmentNote::WriteProblemCleared: return "writeProblemCleared";
    case SegmentNote::Reopened: return "reopened";
    case SegmentNote::Abandoned: return "abandoned " + std::to_string(a.a);
    case SegmentNote::OutageClosed: return "outageClosed";
    case SegmentNote::NoRoomForSilence: return "noRoomForSilence";
    case SegmentNote::PaddingStarted: return "paddingStarted";
    case SegmentNote::PaddingEnded: return "paddingEnded";
    case SegmentNote::GapCounted: return "gapCounted";
    case SegmentNote::MissingAudio: {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.2f", a.seconds);
        return "missingAudio " + std::to_string(a.a) + " " + seconds + "s";
    }
    case SegmentNote::StoppedWriting: return "stoppedWriting";
    case SegmentNote::ProblemsForgotten: return "problemsForgotten";
    }
    return "?";
}

// "open 14:59:58" (", hour" when named for its hour first), "write N", "zeros N restore|gap|clock",
// "reopen", "room" (", new" for a new segment), "close", "discard", and each note by its name.
std::string describe(const SegmentPlan& plan, const Clock& clock)
{
    std::string text;
    for (const SegmentAction& a : plan.actions) {
        std::string item;
        switch (a.kind) {
        case SegmentAction::Kind::Open: {
            const LocalDateTime t = clock.toLocal(a.at);
            char hms[16];
            std::snprintf(hms, sizeof hms, "%02d:%02d:%02d", t.hour, t.minute, t.second);
            item = std::string("open ") + hms + (a.hourAligned ? " hour" : "");
            break;
        }
        case SegmentAction::Kind::Write: item = "write " + std::to_string(a.frames); break;
        case SegmentAction::Kind::Zeros:
            item = "zeros " + std::to_string(a.frames)
                + (a.zeros == SegmentAction::Zeros::Restore ? " restore"
                   : a.zeros == SegmentAction::Zeros::Gap   ? " gap"
                                                            : " clock");
            break;
        case SegmentAction::Kind::Reopen: item = "reopen"; break;
        case SegmentAction::Kind::CheckRoom: item = a.forNewSegment ? "room new" : "room"; break;
        case SegmentAction::Kind::Close: item = "close"; break;
        case SegmentAction::Kind::Note: item = noteName(a); break;
        case SegmentAction::Kind::Discard: item = "discard"; break;
        }
        text += (text.empty() ? "" : ", ") + item;
    }
    return text;
}

struct Step {
    const char* what;
    double at;     // wall clock, seconds after the story's start
    double steady; // steady clock, seconds after the story's start
    SegmentEvent event;
    std::vector<SegmentOutcome> outcomes; // of the actions that have one, as they turned out
    std::string plan;
    int zoneOffset = 0; // local time's offset from UTC, seconds
};

class SegmentPolicyTest : public ::testing::Test {
protected:
    // The stories start at 14:59:58 UTC on the 29th of March 2026.
    const std::int64_t t0 = EngineTestClock::utcTicks(2026, 3, 29, 14, 59, 58);
    SegmentRules rules;
    SegmentState state = SegmentState::initial(rate, 2, t0);

    SegmentPolicyTest()
    {
        rules.configured.format = "pcm24";
    }

    SegmentPlan planOf(const Step& step) const
    {
        SegmentTime time;
        time.ticks = t0 + static_cast<std::int64_t>(step.at * Clock::ticksPerSecond);
        time.steadyMs = static_cast<std::int64_t>(step.steady * 1000);
        time.wallLeadMs = time.ticks / 10000 - time.steadyMs;
        time.local = EngineTestClock(step.zoneOffset).toLocal(time.ticks);
        time.segmentFrames = state.open ? state.segmentFrames : 0;
        return planSegment(rules, state, step.event, time, step.outcomes);
    }

    void play(const std::vector<Step>& story)
    {
        for (const Step& step : story) {
            SCOPED_TRACE(std::string(step.what) + " (at " + std::to_string(step.at) + " s)");
            const SegmentPlan plan = planOf(step);
            EXPECT_EQ(describe(plan, EngineTestClock(step.zoneOffset)), step.plan);
            std::size_t outcomes = 0;
            for (const SegmentAction& a : plan.actions)
                outcomes += a.hasOutcome();
            EXPECT_GE(outcomes, step.outcomes.size()) << "an outcome the plan did not ask for";
            state = plan.next;
        }
    }
};

TEST_F(SegmentPolicyTest, OpensForRecordingAudioRollsOverAtTheHourAndNeverMixesFormats)
{
    play({
        {"recording off opens nothing", 0, 0, audio(480, false), {}, ""},
        {"the first audio opens a segment named for now", 0, 0, audio(480), {}, "open 14:59:58, started 48000/2, write 480"},
        {"within the hour nothing rolls over", 1.5, 1.5, pass(), {}, ""},
        {"the new hour's first pass opens its HH-00-00 file", 3, 3, pass(), {}, "close, open 15:00:01 hour, rolledOver 15"},
        {"a rollover whose open fails discards the pass", 3603, 3603, pass(), {failed()},
         "close, open 16:00:01 hour, rollOverFailed, openProblem, discard"},
        {"no second open within a second of the last", 3603.9, 3603.9, audio(480), {}, ""},
        {"a first open that fails loses the audio and says so", 3604, 3604, audio(480), {failed()},
         "open 16:00:02, openProblem"},
        {"a second later audio opens a file named for now", 3605, 3605, audio(480), {},
         "open 16:00:03, openProblemCleared, started 48000/2, write 480"},
        {"a new format closes the segment", 3606, 3606, format(44100, 1), {}, "formatChanged 48000/2->44100/1, close"},
        {"the next audio opens at once, in the new format", 3606, 3606, audio(441), {},
         "open 16:00:04, started 44100/1, write 441"},
        {"recording off closes it", 3607, 3607, eventOf(SegmentEvent::Kind::StopWriting), {}, "close, stoppedWriting"},
        {"and audio without recording opens nothing", 3608, 3608, audio(441, false), {}, ""},
    });
}

// The end of summer time: the clock goes from 02:59:59 CEST to 02:00:00 CET, the same hour's
// number again, and the repeated hour is a segment of its own, named for its hour.
TEST_F(SegmentPolicyTest, TheRepeatedAutumnHourIsASegmentOfItsOwn)
{
    play({
        {"a segment opens in summer time", 0, 0, audio(480), {}, "open 16:59:58, started 48000/2, write 480", 7200},
        {"at 16:59:59 CEST nothing rolls over", 1, 1, pass(), {}, "", 7200},
        {"the zone's offset changes, the hour's number does not", 2, 2, pass(), {}, "close, open 16:00:00 hour, rolledOver 16",
         3600},
    });
}

// A step of the wall clock (it moves against the steady clock the audio is timed by) replaces
// the segment by one named for the time of its first frame on the new clock, not for its
// hour; an hour that begins after it still rolls over to HH-00-00, and a clock that is slewed
// by less than the limit keeps its segment.
TEST_F(SegmentPolicyTest, AClockStepStartsASegmentNamedForItsFirstFrame)
{
    play({
        {"a segment opens", 0, 0, audio(480), {}, "open 14:59:58, started 48000/2, write 480"},
        {"the hour rolls over", 2.5, 2.5, pass(), {}, "close, open 15:00:00 hour, rolledOver 15"},
        {"the clock is set back 25 minutes", 14 - 1500, 14, pass(), {},
         "clockStepped -1500s, close, open 14:35:12, steppedOver 14"},
        {"the next hour on the new clock rolls over as ever", 2, 1502, pass(), {},
         "close, open 15:00:00 hour, rolledOver 15"},
        {"forward 90 minutes", 1510 + 3900, 1510, pass(), {}, "clockStepped 5400s, close, open 16:30:08, steppedOver 16"},
        {"slewed by less than the limit", 1520 + 3901.9, 1520, pass(), {}, ""},
        {"a step whose open fails discards the pass", 1530 + 3601.9, 1530, pass(), {failed()},
         "clockStepped -300s, close, open 16:25:29, stepFailed, openProblem, discard"},
        {"recording off", 1531 + 3601.9, 1531, eventOf(SegmentEvent::Kind::StopWriting), {}, "stoppedWriting"},
        {"a step with no segment open has nothing to replace", 40, 1537, pass(), {}, ""},
        {"audio after a clock that went back waits an open interval", 41, 1538, audio(480), {}, ""},
        {"then it opens a segment named for now", 42, 1539, audio(480), {},
         "open 15:00:40, openProblemCleared, started 48000/2, write 480"},
    });
}

// Failed writes: the audio they lose goes back in as silence before the next live samples,
// the file is reopened at most every two seconds, and after five failures a reopen that fails
// gives it up; the next audio opens a new one at once.
TEST_F(SegmentPolicyTest, FailedWritesReopenTheFileAndFiveGiveItUp)
{
    play({
        {"a segment opens", 0, 0, audio(480), {}, "open 14:59:58, started 48000/2, write 480"},
        {"a write fails: it is reopened at once", 0.1, 0.1, audio(480), {kept(0)}, "write 480, writeFailed, reopen, reopened"},
        {"the lost audio goes back in before the next", 0.2, 0.2, audio(480), {},
         "room, zeros 480 restore, writeRecovered 1, writeProblemCleared, gapCounted, missingAudio 1 0.01s, write 480"},
        {"the volume goes away: no reopen within two seconds of the last", 1, 1, audio(480), {kept(0)},
         "write 480, writeFailed"},
        {"the silence fails too, and the reopen", 2.1, 2.1, audio(480), {worked(), kept(0), failed()},
         "room, zeros 480 restore, reopen"},
        {"third failure", 2.5, 2.5, audio(480), {worked(), kept(0)}, "room, zeros 960 restore"},
        {"a failed reopen after four keeps the file", 4.1, 4.1, audio(480), {worked(), kept(0), failed()},
         "room, zeros 1440 restore, reopen"},
        {"a failed reopen after five gives it up", 6.1, 6.1, audio(480), {worked(), kept(0), failed()},
         "room, zeros 1920 restore, reopen, abandoned 5, close"},
        {"the next audio opens a new file at once, though writes failed", 6.1, 6.1, audio(480), {},
         "room new, open 15:00:04, started 48000/2, write 480, writeProblemCleared"},
    });
}

// An outage: silence goes back in only where it leaves the live audio as much room again,
// and where it does not, the segment ends instead of closing the gap up; an outage longer
// than the limit closes the segment, and no new one opens while the volume has no room.
TEST_F(SegmentPolicyTest, AnOutageIsPutBackAsSilenceOrEndsTheSegment)
{
    play({
        {"a segment opens", 0, 0, audio(480), {}, "open 14:59:58, started 48000/2, write 480"},
        {"the volume is full", 0.5, 0.5, audio(480), {kept(0), failed()}, "write 480, writeFailed, reopen"},
        {"no room for the silence, none for the live audio either: nothing is tried", 0.6, 0.6, audio(480),
         {failed(), failed()}, "room, room"},
        {"room again: reopened at once, and the silence goes in", 1, 1, audio(480), {},
         "room, reopen, reopened, zeros 960 restore, writeRecovered 1, writeProblemCleared, gapCounted, missingAudio 1 0.02s, "
         "write 480"},
        {"full again", 2, 2, audio(48000), {kept(0)}, "write 48000, writeFailed"},
        {"room for the live audio, not for the silence beside it: the segment ends", 2.1, 2.1, audio(480),
         {failed(), worked()}, "room, room, noRoomForSilence, close"},
        {"the next audio opens a segment named for its time", 2.1, 2.1, audio(480), {},
         "room new, open 15:00:00, started 48000/2, write 480, writeProblemCleared"},
        {"full for a long time", 3, 3, audio(480), {kept(0)}, "write 480, writeFailed, reopen, reopened"},
        {"past the outage limit the segment closes", 13.1, 13.1, audio(480), {}, "outageClosed, close"},
        {"no new segment while the volume has no room", 14.2, 14.2, audio(480), {failed()}, "room new, waitingForRoom"},
        {"said once", 15.3, 15.3, audio(480), {failed()}, "room new"},
        {"room again: a segment named for that moment", 70, 70, audio(480), {},
         "room new, open 15:01:08, started 48000/2, write 480, writeProblemCleared"},
    });
}

// A source that reports its gaps gets silence exactly there, before the audio that follows;
// its pauses alone are no gaps. A source padded by the clock follows the steady time the file
// has been open, a second per pass at most, and the rest of a gap goes before the audio that
// ends it; a wall clock step is not missing audio.
TEST_F(SegmentPolicyTest, SilenceStandsWhereTheSourceHadAGapOrWhereTheClockSaysSo)
{
    play({
        {"a segment opens", 0, 0, audio(480), {}, "open 14:59:58, started 48000/2, write 480"},
        {"a pause of the source is no gap of its own", 4, 4, quiet(3900), {}, ""},
        {"and its padding step pads nothing", 4, 4, padding(false, 480), {}, ""},
        {"the source says it delivered nothing for half a second", 4, 4, sourceGap(24000), {},
         "room, zeros 24000 gap, paddingStarted"},
        {"a gap longer than a second is written a second at a time", 5, 5, sourceGap(60000), {},
         "room, zeros 48000 gap, zeros 12000 gap"},
        {"a write of it that fails loses the rest, to go back in later", 6, 6, sourceGap(96000), {worked(), kept(100)},
         "room, zeros 48000 gap, writeFailed, reopen, reopened"},
        {"the next audio puts it back first, a second at a time", 6.1, 6.1, audio(480), {},
         "room, zeros 48000 restore, writeRecovered 1, writeProblemCleared, zeros 47900 restore, gapCounted, "
         "missingAudio 1 2.00s, write 480"},
        {"its audio is back", 6.2, 6.2, eventOf(SegmentEvent::Kind::GapEnded), {}, "paddingEnded"},
    });
    EXPECT_EQ(state.silenceFrames, 24000u + 60000u + 100u + 48000u + 47900u);

    rules.padding = Padding::ToClock;
    state = SegmentState::initial(rate, 2, t0);
    play({
        {"a stream's segment opens", 0, 0, audio(480), {}, "open 14:59:58, started 48000/2, write 480"},
        {"a second without audio: padded to the time", 1, 1, padding(true), {}, "room, zeros 47520 clock, paddingStarted"},
        {"at most a second of zeros per pass", 3.5, 3.5, padding(true), {}, "room, zeros 48000 clock"},
        {"a wall clock step is not missing audio", 700, 3.6, padding(true), {}, "room, zeros 48000 clock"},
        {"audio back: what the padding lacked goes before it", 700.1, 3.7, padding(false, 480), {},
         "room, zeros 33120 clock, paddingEnded"},
        {"and then the audio", 700.1, 3.7, audio(480), {}, "write 480"},
        {"a short pause is not a gap", 700.5, 4.4, quiet(400), {}, ""},
        {"nor filled", 700.5, 4.4, padding(false, 480), {}, ""},
        {"the audio after it", 700.5, 4.4, audio(480), {}, "write 480"},
        {"after a longer pause the gap is filled before the audio", 702, 7, quiet(2600), {}, ""},
        {"a second at a time", 702, 7, padding(false, 480), {},
         "room, zeros 48000 clock, zeros 48000 clock, zeros 48000 clock, zeros 13440 clock, gapCounted, "
         "missingAudio 1 3.28s"},
    });
}

// The executor's side of the bargain: the plan made again with an outcome that differs from
// the one assumed agrees with the first plan up to that action, so what was carried out stands.
TEST_F(SegmentPolicyTest, APlanMadeAgainWithAnOutcomeAgreesUpToIt)
{
    play({{"a segment opens", 0, 0, audio(480), {}, "open 14:59:58, started 48000/2, write 480"},
          {"a write fails, and the reopen", 0.1, 0.1, audio(480), {kept(0), failed()}, "write 480, writeFailed, reopen"}});
    const Step next{"the silence and the live audio", 0.2, 0.2, audio(480), {}, ""};
    const SegmentPlan assumed = planOf(next);
    ASSERT_EQ(describe(assumed, EngineTestClock()),
              "room, zeros 480 restore, writeRecovered 1, writeProblemCleared, gapCounted, missingAudio 1 0.01s, "
              "write 480");
    std::vector<std::size_t> asking; // the actions with an outcome
    for (std::size_t i = 0; i < assumed.actions.size(); ++i)
        if (assumed.actions[i].hasOutcome())
            asking.push_back(i);
    ASSERT_EQ(asking.size(), 3u);
    // Each outcome in turn turns out otherwise, the ones before it as assumed.
    for (std::size_t differing = 0; differing < asking.size(); ++differing) {
        Step actual = next;
        for (std::size_t i = 0; i < differing; ++i)
            actual.outcomes.push_back(kept(assumed.actions[asking[i]].frames));
        actual.outcomes.push_back(assumed.actions[asking[differing]].kind == SegmentAction::Kind::CheckRoom
                                      ? failed()
                                      : kept(0));
        const SegmentPlan replanned = planOf(actual);
        ASSERT_GT(replanned.actions.size(), asking[differing]) << differing;
        for (std::size_t i = 0; i <= asking[differing]; ++i) {
            EXPECT_EQ(replanned.actions[i].kind, assumed.actions[i].kind) << "action " << i << " with " << differing;
            EXPECT_EQ(replanned.actions[i].frames, assumed.actions[i].frames) << "action " << i << " with " << differing;
        }
        EXPECT_NE(describe(replanned, EngineTestClock()), describe(assumed, EngineTestClock())) << differing;
    }
}

} // namespace
