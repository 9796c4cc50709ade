// A segment's life, step by step on a held clock with the fake writers: which file opens
// when and under which name, the hour rollover, the ladder after failed writes, the way back
// from a full volume, and the silence that pads a quiet source or a failed write. Each table
// is one story; every row is a step of the writer thread and what the archive holds after it.
#include "engine/SegmentLife.h"
#include "kit/EngineTestEnv.h"
#include "kit/LogCapture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>

namespace {

enum class Op {
    Write,        // `arg` frames while recording (a closed segment may open for them)
    WriteIdle,    // `arg` frames while recording is off
    RollOver,     // the pass's rollover; `arg` 1: it must succeed, 0: it must fail
    Pad,          // the pass's padding while the source gives nothing
    PadAfter,     // a block of `arg` frames came after `quiet` ms without any: padding, then the block
    Silence,      // `arg` frames of silence a card never delivered; `quiet` 1: none of it is written now
    SilenceEnds,  // the card's audio came back
    Format,       // the capture format becomes `arg` Hz (mono when `quiet` is 1)
    StopWriting,  // recording switched off
    FailOpens,    // `arg` 1: every open is refused from now on, 0: opens work again
    FailWrites,   // the next `arg` writes fail
    BreakVolume,  // the open segment's writes and reopens fail for good
    Volume,       // the volume has `arg` KiB free from now on; 0: it is full, and writes and reopens fail
    Pass,         // the padding step of a pass with audio flowing and none pending
    Close,        // the channel ends
};

struct Row {
    Row(const char* what, double at, double steady, Op op, int arg, int quiet, std::size_t segments, bool open,
        std::optional<std::string> lastName = std::nullopt, std::optional<std::uint64_t> lastFrames = std::nullopt,
        std::string problem = std::string(), std::string logged = std::string())
        : what(what), at(at), steady(steady), op(op), arg(arg), quiet(quiet), segments(segments), open(open)
        , lastName(std::move(lastName)), lastFrames(lastFrames), problem(std::move(problem)), logged(std::move(logged))
    {
    }

    const char* what;
    double at;     // wall clock, seconds after the story's start
    double steady; // steady clock, seconds after the story's start
    Op op;
    int arg;
    int quiet;
    // After the row:
    std::size_t segments;                    // segments opened so far
    bool open;                               // one is open
    std::optional<std::string> lastName;     // of the last segment, relative to the archive root
    std::optional<std::uint64_t> lastFrames; // in the last segment
    std::string problem;                     // the start of problem(); empty: none
    std::string logged;                      // a line logged by this row contains it
};

constexpr int rate = 48000;
constexpr int stereo = 2;

class SegmentLifeTest : public ::testing::Test {
protected:
    // The stories start at 14:59:58 UTC on the 29th of March 2026, local time UTC.
    const std::int64_t t0 = EngineTestClock::utcTicks(2026, 3, 29, 14, 59, 58);

    void SetUp() override
    {
        env.writeSettingsFile(R"({"channels":[{"id":"ch1","format":"pcm24"}]})");
        root = env.settings().channelArchiveRoot("ch1");
        make(true);
    }

    // A new life for a sound card's segments or a stream's.
    void make(bool soundCard)
    {
        life.reset();
        moveTo(0, 0);
        SegmentLife::Setup setup;
        setup.soundCard = soundCard;
        setup.channelId = "ch1";
        setup.configured.format = "pcm24";
        setup.settings = &env.settings();
        setup.clock = env.clock;
        setup.writers = env.writers->factory();
        setup.steadyMillis = [this] { return steadyMs; };
        setup.volumeHasRoom = [this](const std::string&, std::uint64_t bytes) { return bytes <= freeBytes; };
        setup.problemChanged = [this] { ++problemChanges; };
        life = std::make_unique<SegmentLife>(setup, rate, stereo, now);
    }

    void moveTo(double wallSeconds, double steadySeconds)
    {
        now = t0 + static_cast<std::int64_t>(wallSeconds * Clock::ticksPerSecond);
        env.clock->hold(now);
        steadyMs = static_cast<std::int64_t>(steadySeconds * 1000);
    }

    void apply(const Row& row)
    {
        const std::vector<float> block(static_cast<std::size_t>(row.arg) * channels, 0.5f);
        switch (row.op) {
        case Op::Write:
        case Op::WriteIdle:
            life->write(block.data(), block.size(), now, row.op == Op::Write);
            break;
        case Op::RollOver:
            EXPECT_EQ(life->rollOver(now), row.arg == 1);
            break;
        case Op::Pad:
            life->pad(true, true, {}, now);
            break;
        case Op::PadAfter: {
            life->blocksArrived(static_cast<std::int64_t>(row.quiet) * 10000);
            const std::vector<std::vector<float>> pending{block};
            life->pad(true, false, pending, now);
            life->write(block.data(), block.size(), now, true);
            break;
        }
        case Op::Silence:
            EXPECT_EQ(life->padSilence(row.arg, now), row.quiet == 1 ? 0 : row.arg);
            break;
        case Op::SilenceEnds:
            life->paddingEnded();
            break;
        case Op::Format:
            channels = row.quiet == 1 ? 1 : stereo;
            life->followFormat(row.arg, channels, now);
            break;
        case Op::StopWriting:
            life->stopWriting();
            break;
        case Op::FailOpens:
            env.writers->failOpens(row.arg == 1);
            break;
        case Op::FailWrites:
            env.writers->failWrites(row.arg);
            break;
        case Op::BreakVolume:
            env.writers->breakOpenSegments();
            break;
        case Op::Volume:
            freeBytes = static_cast<std::uint64_t>(row.arg) * 1024;
            env.writers->failWrites(row.arg == 0 ? 1000000 : 0);
            env.writers->failReopens(row.arg == 0);
            break;
        case Op::Pass:
            life->pad(true, false, {}, now);
            break;
        case Op::Close:
            life->close();
            break;
        }
    }

    void play(const std::vector<Row>& story)
    {
        for (const Row& row : story) {
            SCOPED_TRACE(std::string(row.what) + " (at " + std::to_string(row.at) + " s)");
            log.clear();
            moveTo(row.at, row.steady);
            apply(row);
            const auto segments = env.writers->segments();
            EXPECT_EQ(segments.size(), row.segments);
            EXPECT_EQ(life->isOpen(), row.open);
            if (!segments.empty()) {
                const auto& last = segments.back();
                if (row.lastName) {
                    EXPECT_EQ(last.path, root + "/" + *row.lastName);
                }
                if (row.lastFrames) {
                    EXPECT_EQ(last.samples / static_cast<std::uint64_t>(last.channels), *row.lastFrames);
                }
                // Only the last segment may be open.
                for (std::size_t i = 0; i + 1 < segments.size(); ++i)
                    EXPECT_TRUE(segments[i].closed) << segments[i].path;
                EXPECT_EQ(last.closed, !row.open);
            }
            if (row.problem.empty()) {
                EXPECT_EQ(life->problem(), "");
            } else {
                EXPECT_EQ(life->problem().rfind(row.problem, 0), 0u) << life->problem();
            }
            if (!row.logged.empty()) {
                EXPECT_TRUE(log.contains(row.logged)) << "no line with: " << row.logged;
            }
        }
    }

    // The samples of a segment's file, as the fake writer stores them.
    std::vector<float> samplesOf(std::size_t segment) const
    {
        const std::string bytes = EngineTestEnv::readFile(env.writers->segments().at(segment).path);
        std::vector<float> samples(bytes.size() / sizeof(float));
        std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
        return samples;
    }

    EngineTestEnv env;
    kit::LogCapture log{{"AudioEngine"}};
    kit::LogCapture wholeLog{{"AudioEngine"}}; // never cleared
    std::string root;
    std::int64_t now = 0;
    std::int64_t steadyMs = 0;
    int channels = stereo;
    int problemChanges = 0;
    std::uint64_t freeBytes = std::uint64_t(1) << 40;
    std::unique_ptr<SegmentLife> life;
};

TEST_F(SegmentLifeTest, OpensByTheClockRollsOverAtTheHourAndNeverMixesFormats)
{
    const std::string refused = "Cannot open a segment in '" + root + "/2026-03-29/': refused by the test";
    play({
        {"recording off opens nothing", 0, 0, Op::WriteIdle, 480, 0, 0, false},
        {"the first audio opens a segment named after now", 0, 0, Op::Write, 480, 0, 1, true,
         "2026-03-29/14-59-58.wav", 480, "", "Started initial segment for channel ch1 at 48000 Hz / 2 ch"},
        {"within the hour nothing rolls over", 1.5, 1.5, Op::RollOver, 1, 0, 1, true, "2026-03-29/14-59-58.wav", 480},
        {"the first pass of the new hour opens its HH-00-00 file", 3, 3, Op::RollOver, 1, 0, 2, true,
         "2026-03-29/15-00-00.wav", 0, "", "Rolled over segment (clock hour 15:00) for channel ch1"},
        {"audio goes into the new file", 3.1, 3.1, Op::Write, 480, 0, 2, true, std::nullopt, 480},
        {"opens refused from now on", 3601, 3601, Op::FailOpens, 1, 0, 2, true},
        {"a rollover that cannot open ends the pass", 3602, 3602, Op::RollOver, 0, 0, 2, false, std::nullopt,
         std::nullopt, refused, "hour rollover could not open"},
        {"opens work again", 3602.5, 3602.5, Op::FailOpens, 0, 0, 2, false, std::nullopt, std::nullopt, "Cannot open"},
        {"no second try within a second of the last", 3602.9, 3602.9, Op::Write, 480, 0, 2, false, std::nullopt,
         std::nullopt, "Cannot open"},
        {"a second later audio opens a file named after now", 3603, 3603, Op::Write, 480, 0, 3, true,
         "2026-03-29/16-00-01.wav", 480},
        {"a new rate closes the segment", 3604, 3604, Op::Format, 44100, 1, 3, false, std::nullopt, 480, "",
         "capture format changed under the open segment (48000 Hz / 2 ch -> 44100 Hz / 1 ch)"},
        {"the next audio opens at once, in the new format", 3604, 3604, Op::Write, 441, 0, 4, true,
         "2026-03-29/16-00-02.wav", 441, "", "at 44100 Hz / 1 ch"},
        {"recording off closes it", 3605, 3605, Op::StopWriting, 0, 0, 4, false, std::nullopt, 441, "",
         "Stopped writing audio files for channel ch1"},
        {"and audio without recording opens nothing", 3606, 3606, Op::WriteIdle, 441, 0, 4, false},
    });
    const auto segments = env.writers->segments();
    EXPECT_EQ(segments[3].sampleRate, 44100);
    EXPECT_EQ(segments[3].channels, 1);
    EXPECT_EQ(segments[0].bitsPerSample, 24);
}

TEST_F(SegmentLifeTest, AFailedWriteReopensTheFileAndFiveGiveItUp)
{
    const std::string failing = "Write to '" + root + "/2026-03-29/14-59-58.wav' failed";
    play({
        {"a segment opens", 0, 0, Op::Write, 480, 0, 1, true, "2026-03-29/14-59-58.wav", 480},
        {"one write will fail", 0.1, 0.1, Op::FailWrites, 1, 0, 1, true},
        {"the failed write loses its audio and is shown", 0.1, 0.1, Op::Write, 480, 0, 1, true, std::nullopt, 480,
         failing, "reopened"},
        {"the next write puts the lost block back as silence and recovers", 0.2, 0.2, Op::Write, 480, 0, 1, true,
         std::nullopt, 1440, "", "recovered after 1 failed attempt(s)"},
        {"the volume goes away", 1, 1, Op::BreakVolume, 0, 0, 1, true},
        {"a reopen waits two seconds after the last", 1, 1, Op::Write, 480, 0, 1, true, std::nullopt, 1440, failing},
        {"a reopen is due and fails", 2.1, 2.1, Op::Write, 480, 0, 1, true, std::nullopt, 1440, failing},
        {"third failure", 2.5, 2.5, Op::Write, 480, 0, 1, true, std::nullopt, 1440, failing},
        {"a failed reopen after four failures keeps the file", 4.1, 4.1, Op::Write, 480, 0, 1, true, std::nullopt, 1440,
         failing},
        {"a failed reopen after five gives it up", 6.1, 6.1, Op::Write, 480, 0, 1, false, std::nullopt, 1440, failing,
         "cannot be reopened after 5 attempts -- abandoning it"},
        {"the next audio opens a new file at once", 6.1, 6.1, Op::Write, 480, 0, 2, true, "2026-03-29/15-00-04.wav",
         480},
    });
    const auto segments = env.writers->segments();
    EXPECT_EQ(segments[0].failedWrites, 6);
    EXPECT_EQ(segments[0].reopens.size(), 4u); // at 0.1, 2.1, 4.1 and 6.1 s
    EXPECT_EQ(problemChanges, 4); // shown, cleared, shown again, cleared by the new file's first write
}

TEST_F(SegmentLifeTest, SilencePadsAQuietStreamToTheSteadyClock)
{
    make(false);
    play({
        {"a segment opens", 0, 0, Op::Write, 480, 0, 1, true, "2026-03-29/14-59-58.wav", 480},
        {"a second without audio is padded to the time", 1, 1, Op::Pad, 0, 0, 1, true, std::nullopt, 48000, "",
         "no audio from the stream -- padding"},
        {"at most a second of zeros per pass", 3.5, 3.5, Op::Pad, 0, 0, 1, true, std::nullopt, 96000},
        {"the rest follows in the next pass", 3.55, 3.55, Op::Pad, 0, 0, 1, true, std::nullopt, 144000},
        {"a wall clock step is not missing audio", 700, 3.6, Op::Pad, 0, 0, 1, true, std::nullopt, 172800},
        {"audio back after padded silence: the 0.1 s the padding lacked goes before it", 700.1, 3.7, Op::PadAfter, 480,
         600, 1, true, std::nullopt, 177600, "", "audio is back, silence padding stopped"},
        {"a short pause is not a gap", 700.5, 4.4, Op::PadAfter, 480, 400, 1, true, std::nullopt, 178080},
        {"after a longer pause the gap is filled before the audio", 702, 7, Op::PadAfter, 480, 2600, 1, true,
         std::nullopt, 336000, "", "3.3 s of audio missing in"},
        {"half a second behind is left as it is", 702.6, 7.5, Op::PadAfter, 480, 600, 1, true, std::nullopt, 336480},
    });
}

// A card's file holds the samples the card delivered: silence only where its writer thread
// says the card delivered nothing, and as much as failed writes lost, before the audio that
// follows them; a pause of the card's audio, however long, is no gap of its own.
TEST_F(SegmentLifeTest, ACardsFileHoldsWhatItDeliveredAndSilenceOnlyWhereItDeliveredNothing)
{
    const std::string failing = "Write to '" + root + "/2026-03-29/14-59-58.wav' failed";
    play({
        {"a segment opens", 0, 0, Op::Write, 480, 0, 1, true, "2026-03-29/14-59-58.wav", 480},
        {"half a second the card never delivered", 1, 1, Op::Silence, 24000, 0, 1, true, std::nullopt, 24480, "",
         "no audio from the soundcard -- padding"},
        {"its audio is back", 1.1, 1.1, Op::SilenceEnds, 0, 0, 1, true, std::nullopt, 24480, "",
         "audio is back, silence padding stopped"},
        {"audio after four seconds without any is written as it comes", 5, 5, Op::PadAfter, 480, 3900, 1, true,
         std::nullopt, 24960},
        {"two writes will fail", 5.1, 5.1, Op::FailWrites, 2, 0, 1, true},
        {"a quarter second lost", 5.2, 5.2, Op::Write, 12000, 0, 1, true, std::nullopt, 24960, failing},
        {"and another: the file refuses writes until a reopen works", 5.3, 5.3, Op::Write, 12000, 0, 1, true,
         std::nullopt, 24960, failing},
        {"and a third", 5.4, 5.4, Op::Write, 12000, 0, 1, true, std::nullopt, 24960, failing},
        {"the reopen two seconds after the last: the pass's audio is lost with them", 7.3, 7.3, Op::Write, 480, 0, 1,
         true, std::nullopt, 24960, failing, "reopened"},
        {"the next write puts what they lost back as silence before its audio", 7.4, 7.4, Op::Write, 480, 0, 1,
         true, std::nullopt, 24960 + 36480 + 480, "", "0.76 s of audio missing in"},
        {"the audio after it follows", 7.5, 7.5, Op::PadAfter, 480, 0, 1, true, std::nullopt, 62400},
        {"one more write will fail", 9.5, 9.5, Op::FailWrites, 1, 0, 1, true},
        {"a quarter second lost", 9.5, 9.5, Op::Write, 12000, 0, 1, true, std::nullopt, 62400, failing, "reopened"},
        {"however little was lost, it goes back in", 9.6, 9.6, Op::Write, 480, 0, 1, true, std::nullopt,
         62400 + 12000 + 480},
        {"and nothing more after it", 9.7, 9.7, Op::PadAfter, 480, 0, 1, true, std::nullopt, 75360},

        {"the volume is full", 10, 10, Op::Volume, 0, 0, 1, true},
        {"a write fails", 10, 10, Op::Write, 480, 0, 1, true, std::nullopt, 75360, failing},
        {"half a second the card never delivered joins what the writes lost", 10.5, 10.5, Op::Silence, 24000, 1, 1,
         true, std::nullopt, 75360, failing},
        {"with no room for anything nothing is tried", 10.6, 10.6, Op::Write, 480, 0, 1, true, std::nullopt, 75360,
         failing},
        {"room again", 11, 11, Op::Volume, 100000, 0, 1, true, std::nullopt, 75360, failing},
        {"the file is reopened and both go back in before the next audio", 11, 11, Op::Write, 480, 0, 1, true,
         std::nullopt, 75360 + 480 + 24000 + 480 + 480},
        {"room for the live audio only", 12, 12, Op::Volume, 300, 0, 1, true},
        {"a second the card never delivered does not fit beside it: the segment ends", 12, 12, Op::Silence, 48000, 1,
         1, false, std::nullopt, 100800, "", "no room for 1.0 s of silence beside the live audio"},
        {"the card's next audio opens a segment named for its time", 12.1, 12.1, Op::Write, 480, 0, 2, true,
         "2026-03-29/15-00-10.wav", 480},
    });
    EXPECT_EQ(life->silenceWritten(), 24000u + 36480u + 12000u + 480u + 24000u + 480u);
}

// A full volume, written again: a short outage is put back as silence before the audio that
// follows, where the silence leaves the live audio as much room again, and ends the segment
// where it does not; a longer one closes the segment while the volume is still full, and the
// audio after it starts a new segment named for the moment it can be written, with no silence.
// The audio a segment lacks (its silence and the drops while it was open), as the channel
// shows it for "this hour": it starts again with each segment, and a drop while no segment is
// open belongs to none.
TEST_F(SegmentLifeTest, TheMissingAudioOfASegmentIsCountedForItAlone)
{
    life->countDropped(100);
    play({
        {"the first audio opens a segment", 0, 0, Op::Write, 480, 0, 1, true},
        {"half a second the card never delivered", 0.6, 0.6, Op::Silence, 24000, 0, 1, true},
    });
    life->countDropped(480);
    EXPECT_EQ(life->missingInSegment(), 24000u + 480u);
    play({{"the new hour's segment", 3, 3, Op::RollOver, 1, 0, 2, true, "2026-03-29/15-00-00.wav", 0}});
    EXPECT_EQ(life->missingInSegment(), 0u);
    life->countDropped(960);
    EXPECT_EQ(life->missingInSegment(), 960u);
    EXPECT_EQ(life->silenceWritten(), 24000u) << "since the start, the hours together";
}

TEST_F(SegmentLifeTest, AWriteOutageIsPutBackAsSilenceOrEndsTheSegment)
{
    const std::string second = root + "/2026-03-29/15-00-01.wav";
    play({
        {"a segment opens", 0, 0, Op::Write, 480, 0, 1, true, "2026-03-29/14-59-58.wav", 480},
        {"the volume is full", 0.5, 0.5, Op::Volume, 0, 0, 1, true},
        {"the write fails and loses its audio", 0.5, 0.5, Op::Write, 480, 0, 1, true, std::nullopt, 480,
         "Write to '", "failed (disk full, or the volume went away)"},
        {"with no room for anything nothing is tried", 0.6, 0.6, Op::Write, 480, 0, 1, true, std::nullopt, 480,
         "Write to '"},
        {"room again", 1, 1, Op::Volume, 100000, 0, 1, true, std::nullopt, 480, "Write to '"},
        {"the file is reopened at once, and the lost audio goes back in as silence before the next", 1, 1, Op::Write,
         480, 0, 1, true, std::nullopt,
         480 * 4, "", "0.02 s of audio missing in '" + root + "/2026-03-29/14-59-58.wav' -- padding the gap"},

        {"full again", 2, 2, Op::Volume, 0, 0, 1, true},
        {"a write fails", 2, 2, Op::Write, 480, 0, 1, true, std::nullopt, 480 * 4, "Write to '"},
        {"a second is lost beside it", 3, 3, Op::Write, 48000, 0, 1, true, std::nullopt, 480 * 4, "Write to '"},
        {"room for live audio and a second of silence, not for a second more", 3, 3, Op::Volume, 700, 0, 1, true,
         std::nullopt, 480 * 4, "Write to '"},
        {"the gap ends the segment instead of being closed up", 3.1, 3.1, Op::Write, 480, 0, 1, false, std::nullopt,
         480 * 4, "Write to '", "no room for 1.0 s of silence beside the live audio"},
        {"the next audio opens a segment named for its time", 3.1, 3.1, Op::Write, 480, 0, 2, true,
         "2026-03-29/15-00-01.wav", 480},

        {"full for a long time", 4, 4, Op::Volume, 0, 0, 2, true},
        {"a write fails", 4, 4, Op::Write, 480, 0, 2, true, std::nullopt, 480, "Write to '"},
        {"within the outage limit the segment stays", 14, 14, Op::Write, 480, 0, 2, true, std::nullopt, 480,
         "Write to '"},
        {"past it the segment is closed while the volume is still full", 14.1, 14.1, Op::Write, 480, 0, 2, false,
         std::nullopt, 480, "Write to '" + second + "' failed for 10 s (disk full",
         "failed for 10 s (disk full, or the volume went away) -- closing it"},
        {"no new segment while there is no room", 15.1, 15.1, Op::Write, 480, 0, 2, false, std::nullopt, 480,
         "Write to '", "no room on the volume of"},
        {"a minute later the volume has room again", 70, 70, Op::Volume, 100000, 0, 2, false, std::nullopt, 480,
         "Write to '"},
        {"the audio starts a segment named for that moment, without silence", 70, 70, Op::Write, 480, 0, 3, true,
         "2026-03-29/15-01-08.wav", 480},

        {"full once more", 71, 71, Op::Volume, 0, 0, 3, true},
        {"a write fails", 71, 71, Op::Write, 480, 0, 3, true, std::nullopt, 480, "Write to '"},
        {"eleven seconds of late audio are lost at once", 71.5, 71.5, Op::Write, 48000 * 11, 0, 3, true,
         std::nullopt, 480, "Write to '"},
        {"more audio lost than the limit closes the segment however short the time", 71.6, 71.6, Op::Write, 480, 0,
         3, false, std::nullopt, 480, "Write to '", "-- closing it"},
    });
    // The silence stands where the lost audio was, the audio after it at its place.
    const std::vector<float> first = samplesOf(0);
    ASSERT_EQ(first.size(), 480u * 4 * stereo);
    for (std::size_t frame = 0; frame < 480 * 4; ++frame) {
        const float expected = frame >= 480 && frame < 480 * 3 ? 0.0f : 0.5f;
        ASSERT_EQ(first[frame * stereo], expected) << "frame " << frame;
    }
    // Where nothing had room, nothing was tried: one failed write per outage.
    const auto segments = env.writers->segments();
    EXPECT_EQ(segments[0].failedWrites, 2);
    EXPECT_EQ(segments[1].failedWrites, 1);
    EXPECT_EQ(wholeLog.count("no room on the volume of"), 1u);
}

// A source that paused while writes failed: its pause is filled to the steady clock and the
// audio the writes lost is put back, each once.
TEST_F(SegmentLifeTest, APauseDuringAWriteOutageIsNotPaddedTwice)
{
    make(false);
    play({
        {"a segment opens", 0, 0, Op::Write, 480, 0, 1, true, "2026-03-29/14-59-58.wav", 480},
        {"a write will fail", 0.5, 0.5, Op::FailWrites, 1, 0, 1, true},
        {"it fails", 0.5, 0.5, Op::Write, 480, 0, 1, true, std::nullopt, 480, "Write to '"},
        {"a block after a second's pause: the file reaches the steady clock, no further", 1.5, 1.5, Op::PadAfter,
         480, 1000, 1, true, std::nullopt, 72000},
    });
}

// A volume that fails again and again, or a source that keeps pausing, does not fill the log:
// the first gap is logged at once, the ones within the next minute are counted and logged
// together once it is over, and those still counted when the channel ends are logged then.
TEST_F(SegmentLifeTest, TheAudioMissingLineComesOnceAMinuteWithACount)
{
    make(false);
    const std::string path = root + "/2026-03-29/14-59-58.wav";
    play({
        {"a segment opens", 0, 0, Op::Write, 480, 0, 1, true, "2026-03-29/14-59-58.wav", 480},
        {"a write will fail", 1, 1, Op::FailWrites, 1, 0, 1, true},
        {"it fails", 1, 1, Op::Write, 480, 0, 1, true, std::nullopt, 480, "Write to '"},
        {"the first gap is logged at once", 1.1, 1.1, Op::Write, 480, 0, 1, true, std::nullopt, 480 * 3, "",
         "0.01 s of audio missing in '" + path + "' -- padding the gap with silence"},
        {"another write will fail", 3, 3, Op::FailWrites, 1, 0, 1, true},
        {"it fails", 3, 3, Op::Write, 480, 0, 1, true, std::nullopt, 480 * 3, "Write to '"},
        {"the second gap is counted", 3.1, 3.1, Op::Write, 480, 0, 1, true, std::nullopt, 480 * 5},
        {"the source pauses: the third gap, filled to the steady clock", 4.05, 4.05, Op::PadAfter, 480, 1950, 1,
         true, std::nullopt, 194400},
        {"within the minute nothing more is logged", 61, 61, Op::Pass, 0, 0, 1, true},
        {"after it the gaps are logged with their count", 61.2, 61.2, Op::Pass, 0, 0, 1, true, std::nullopt,
         std::nullopt, "", "4.0 s of audio missing in 2 gaps since the last report, the last in '" + path + "'"},
        {"a write will fail", 62, 62, Op::FailWrites, 1, 0, 1, true},
        {"it fails", 62, 62, Op::Write, 480, 0, 1, true, std::nullopt, std::nullopt, "Write to '"},
        {"a gap within a minute of that line is counted", 62.1, 62.1, Op::Write, 480, 0, 1, true},
        {"the channel ends: the counted gap is logged", 63, 63, Op::Close, 0, 0, 1, false, std::nullopt,
         std::nullopt, "", "0.01 s of audio missing in '" + path + "'"},
    });
    EXPECT_EQ(wholeLog.count("s of audio missing"), 3u) << wholeLog.text();
}

} // namespace
