// The built program recording a sound-card channel from a headless PulseAudio server, in
// its own network namespace: killed outright, the segment it was writing still opens and
// holds the audio up to its last flush, and the next start records into a new segment; a
// sound server or a program held up for a second and a half loses and pads nothing; a sound
// server killed and started again leaves a gap padded to the wall clock, shown while it lasts.
#include "kit/LoggerInstance.h"
#include "kit/Prerequisite.h"
#include "kit/SoundCardProgram.h"
#include "kit/Wait.h"
#include "kit/WavFile.h"

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>

using namespace std::chrono_literals;

namespace {

using SoundCardE2E = kit::SoundCardProgram;

// What the program's state shows for ch1; null when it does not answer.
Poco::JSON::Object::Ptr channelState()
{
    const kit::HttpAnswer answer = kit::httpGet(9157, "/api/recording/state");
    if (answer.status != 200)
        return nullptr;
    try {
        Poco::JSON::Parser parser;
        const auto state = parser.parse(answer.body).extract<Poco::JSON::Object::Ptr>();
        return state->has("ch1") ? state->getObject("ch1") : nullptr;
    } catch (const std::exception&) {
        return nullptr;
    }
}

// ch1's problem; "?" when the program does not answer.
std::string channelError()
{
    const Poco::JSON::Object::Ptr state = channelState();
    return state ? state->getValue<std::string>("error") : "?";
}

// A recording of the fed counter as runs: of the counter going on sample by sample, and of
// silence put in (zeros, more than the counter's own one per period).
struct FedRun {
    bool silence = false;
    std::size_t samples = 0;
};

std::vector<FedRun> runsOf(const std::vector<double>& samples)
{
    std::vector<FedRun> runs;
    for (std::size_t i = 0; i < samples.size();) {
        std::size_t end = i + 1;
        const bool silence = samples[i] == 0.0 && end < samples.size() && samples[end] == 0.0;
        if (silence) {
            while (end < samples.size() && samples[end] == 0.0)
                ++end;
        } else {
            while (end < samples.size()
                   && kit::PipeFeeder::counterPosition(samples[end])
                          == (kit::PipeFeeder::counterPosition(samples[end - 1]) + 1) % 32768)
                ++end;
        }
        runs.push_back({silence, end - i});
        i = end;
    }
    return runs;
}

std::string describe(const std::vector<FedRun>& runs)
{
    std::string text;
    for (const FedRun& run : runs)
        text += std::string(text.empty() ? "" : ", ") + (run.silence ? "silence " : "counter ")
            + std::to_string(static_cast<double>(run.samples / 2) / 48000.0) + " s";
    return text;
}

TEST_F(SoundCardE2E, AKilledProgramLeavesAPlayableSegmentAndResumesIntoANewOne)
{
    ASSERT_GE(loadStudioSource(), 0);
    kit::PipeFeeder feeder(studioFifo(), 2, 48000, kit::PipeFeeder::counter());
    // The program names its segments by the real clock: two runs, one segment each.
    kit::waitClearOfHourTop(60s);
    kit::LoggerInstance logger(root(), settings("pcm24"), {}, pulse.clientEnv());
    const std::string state = statePath();
    writeRecordingState();

    logger.start();
    ASSERT_TRUE(logger.waitReady()) << logger.output();
    const std::size_t threeSeconds = 44 + 3 * 48000 * 2 * 3;
    ASSERT_TRUE(kit::waitUntil(
        [&] {
            const auto s = segments("wav");
            return s.size() == 1 && std::filesystem::file_size(s[0]) >= threeSeconds;
        },
        20s))
        << logger.output();
    std::this_thread::sleep_for(700ms);
    logger.process().signal(SIGKILL);
    ASSERT_EQ(logger.process().wait(10s), 128 + SIGKILL);

    const std::string first = segments("wav").at(0);
    const WavFile wav = WavFile::read(first);
    ASSERT_TRUE(wav.ok) << wav.error;
    EXPECT_EQ(wav.channels, 2);
    EXPECT_EQ(wav.bitsPerSample, 24);
    // The header counts what was flushed (once a second): three seconds at least.
    EXPECT_GE(wav.frames(), 3u * 48000);
    EXPECT_EQ(kit::PipeFeeder::breaksInCounterRun(wav.samples), 0)
        << "the flushed audio is not the fed samples without a gap:"
        << kit::PipeFeeder::describeCounterBreaks(wav.samples, 2, 48000) << "\n" << feeder.whoLostFrames()
        << audioTroubleIn(logger.output());
    EXPECT_NE(kit::readFileOrEmpty(state).find("\"ch1\""), std::string::npos);

    std::this_thread::sleep_for(1100ms); // a new second, so a new segment name
    logger.start();
    ASSERT_TRUE(logger.waitReady()) << logger.output();
    ASSERT_TRUE(kit::waitUntil(
        [&] {
            const auto s = segments("wav");
            return s.size() == 2 && std::filesystem::file_size(s[1]) >= 44 + 48000 * 2 * 3;
        },
        20s))
        << logger.output();
    EXPECT_EQ(segments("wav")[0], first);
    // Before recording resumed, the killed segment's header was set to every whole frame on
    // disk, the part after the last once-a-second update included; its audio is unchanged.
    const WavFile repaired = WavFile::read(first);
    EXPECT_EQ(repaired.frames(), (std::filesystem::file_size(first) - 44) / 6);
    EXPECT_GE(repaired.frames(), wav.frames());
    EXPECT_TRUE(std::equal(wav.samples.begin(), wav.samples.end(), repaired.samples.begin()));
    logger.process().signal(SIGTERM);
    EXPECT_EQ(logger.process().wait(20s), 0) << logger.output();
    EXPECT_NE(kit::readFileOrEmpty(state).find("\"ch1\""), std::string::npos) << "the recording is kept for the next start";
}

// Held up three times for a second and a half, the sound server or the program itself: all
// that was fed reaches the segment once and in order, with nothing put in, as it reaches a
// plain parecord of the same source; the stream is never reopened for it. A paused server
// shows the channel's missing audio while it lasts; its audio clears it.
struct Pause {
    const char* what;
    bool server; // else the program
};

class SoundCardPauseE2E : public kit::SoundCardProgram, public ::testing::WithParamInterface<Pause> {};

TEST_P(SoundCardPauseE2E, ThreePausesLoseNothingAndPutInNothing)
{
    const Pause pause = GetParam();
    ASSERT_GE(loadStudioSource(), 0);
    kit::PipeFeeder feeder(studioFifo(), 2, 48000, kit::PipeFeeder::counter());
    kit::SourceRecording control(pulse, "studio", tmp / "control.wav");
    if (!control.ready())
        KIT_MISSING_PREREQUISITE(control.whyNot());
    kit::waitClearOfHourTop(90s);
    kit::LoggerInstance logger(root(), settings("pcm24"), {}, pulse.clientEnv());
    writeRecordingState();
    logger.start();
    ASSERT_TRUE(logger.waitReady()) << logger.output();
    ASSERT_TRUE(kit::waitUntil(
        [&] {
            const auto s = segments("wav");
            return s.size() == 1 && std::filesystem::file_size(s[0]) >= 44 + 2 * 48000 * 2 * 3;
        },
        20s))
        << logger.output();

    int shown = 0;
    for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(2s);
        if (pause.server)
            pulse.pause();
        else
            logger.process().signal(SIGSTOP);
        const auto until = std::chrono::steady_clock::now() + 1500ms;
        bool seen = false;
        while (std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(100ms);
            seen = seen || (pause.server && channelError().rfind("No audio from Studio Feed A: ", 0) == 0);
        }
        shown += seen;
        if (pause.server)
            pulse.resume();
        else
            logger.process().signal(SIGCONT);
        EXPECT_TRUE(kit::waitUntil([] { return channelError().empty(); }, 10s, 50ms)) << channelError();
    }
    std::this_thread::sleep_for(2s);
    logger.process().signal(SIGTERM);
    EXPECT_EQ(logger.process().wait(20s), 0) << logger.output();
    const WavFile controlled = WavFile::read(control.finish());

    const auto files = segments("wav");
    ASSERT_EQ(files.size(), 1u);
    const WavFile wav = WavFile::read(files[0]);
    ASSERT_TRUE(wav.ok) << wav.error;
    EXPECT_GE(wav.frames(), 10u * 48000); // a paused server holds the feed up: its time is not fed
    EXPECT_EQ(kit::PipeFeeder::breaksInCounterRun(wav.samples), 0)
        << "lost, repeated or put in:" << kit::PipeFeeder::describeCounterBreaks(wav.samples, 2, 48000) << "\n"
        << feeder.whoLostFrames() << audioTroubleIn(logger.output());
    ASSERT_TRUE(controlled.ok) << controlled.error;
    EXPECT_EQ(kit::PipeFeeder::breaksInCounterRun(controlled.samples), 0)
        << "the control lost some too:" << kit::PipeFeeder::describeCounterBreaks(controlled.samples, 2, 48000);
    EXPECT_EQ(logger.output().find("re-enumerating devices"), std::string::npos) << audioTroubleIn(logger.output());
    if (pause.server) {
        EXPECT_EQ(shown, 3) << "the missing audio was not shown during every pause";
    }
}

INSTANTIATE_TEST_SUITE_P(Pauses, SoundCardPauseE2E,
                         ::testing::Values(Pause{"SoundServer", true}, Pause{"Program", false}),
                         [](const auto& info) { return std::string(info.param.what); });

// The program stopped (SIGSTOP) for twelve seconds while the sound server goes on: the
// server keeps the stream's audio (in 24 bits, 14.6 s fit its 4 MiB), hands it all over at
// the SIGCONT, and the capture queue (thirty seconds) takes it at once. Nothing is lost, the
// file holds the counter without a break, and droppedSeconds says 0 as the loss is.
TEST_F(SoundCardE2E, AProgramStoppedForTwelveSecondsLosesNothing)
{
    ASSERT_GE(loadStudioSource(), 0);
    kit::PipeFeeder feeder(studioFifo(), 2, 48000, kit::PipeFeeder::counter());
    kit::waitClearOfHourTop(90s);
    kit::LoggerInstance logger(root(), settings("pcm24"), {}, pulse.clientEnv());
    writeRecordingState();
    logger.start();
    ASSERT_TRUE(logger.waitReady()) << logger.output();
    ASSERT_TRUE(kit::waitUntil([&] { return segments("wav").size() == 1; }, 20s, 20ms)) << logger.output();
    const auto opened = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(3s);
    logger.process().signal(SIGSTOP);
    std::this_thread::sleep_for(12s);
    logger.process().signal(SIGCONT);
    // The backlog is written, and the channel recorded on for three seconds after it.
    std::this_thread::sleep_for(4s);
    const Poco::JSON::Object::Ptr state = channelState();
    ASSERT_TRUE(state);
    const double dropped = state->getValue<double>("droppedSeconds");
    logger.process().signal(SIGTERM);
    const auto stopped = std::chrono::steady_clock::now();
    EXPECT_EQ(logger.process().wait(20s), 0) << logger.output();

    const auto files = segments("wav");
    ASSERT_EQ(files.size(), 1u);
    const WavFile wav = WavFile::read(files[0]);
    ASSERT_TRUE(wav.ok) << wav.error;
    const double recorded = static_cast<double>(wav.frames()) / 48000.0;
    const double wall = std::chrono::duration<double>(stopped - opened).count();
    // What the file lacks of the time it was open: the file opened with the first block
    // and took the last one before the stop, each within a fragment (0.1 s) of its time.
    const double lost = std::max(0.0, wall - recorded);
    std::printf("[ figures  ] a 12 s SIGSTOP: droppedSeconds %.3f, the file %.3f s of %.3f s open (short by %.3f s), "
                "%d breaks of the counter\n",
                dropped, recorded, wall, lost, kit::PipeFeeder::breaksInCounterRun(wav.samples));
    EXPECT_EQ(kit::PipeFeeder::breaksInCounterRun(wav.samples), 0)
        << "lost or repeated:" << kit::PipeFeeder::describeCounterBreaks(wav.samples, 2, 48000) << "\n"
        << feeder.whoLostFrames() << audioTroubleIn(logger.output());
    EXPECT_LT(lost, 0.3) << audioTroubleIn(logger.output());
    EXPECT_NEAR(dropped, 0.0, 0.1);
    EXPECT_EQ(logger.output().find("re-enumerating devices"), std::string::npos) << audioTroubleIn(logger.output());
}

// The sound server killed and, three seconds later, started again with the source: the
// channel shows its missing audio while the server is away (naming the server that cannot be
// reached), reopens the card within a second of the source's return and clears the problem
// with the first block; the segment goes on, the time without the card padded with silence
// as long as the card was gone (the audio in between went to no one), so that the file is as
// long as the time it was open.
TEST_F(SoundCardE2E, ASoundServerKilledAndStartedAgainLeavesAGapPaddedToTheWallClock)
{
    ASSERT_GE(loadStudioSource(), 0);
    kit::PipeFeeder feeder(studioFifo(), 2, 48000, kit::PipeFeeder::counter());
    kit::waitClearOfHourTop(90s);
    kit::LoggerInstance logger(root(), settings("pcm24"), {}, pulse.clientEnv());
    writeRecordingState();
    logger.start();
    ASSERT_TRUE(logger.waitReady()) << logger.output();
    ASSERT_TRUE(kit::waitUntil([&] { return segments("wav").size() == 1; }, 20s, 20ms)) << logger.output();
    const auto opened = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(3s);

    pulse.crash();
    const auto killed = std::chrono::steady_clock::now();
    EXPECT_TRUE(kit::waitUntil([] { return channelError().rfind("The sound server (PulseAudio) cannot be reached", 0) == 0; },
                               20s, 50ms))
        << channelError();
    std::this_thread::sleep_until(killed + 3s);
    ASSERT_TRUE(pulse.restart()) << pulse.whyNot();
    ASSERT_GE(loadStudioSource(), 0);
    const auto back = std::chrono::steady_clock::now();
    EXPECT_TRUE(kit::waitUntil([] { return channelError().empty(); }, 20s, 20ms))
        << channelError() << audioTroubleIn(logger.output());
    const double cleared = std::chrono::duration<double>(std::chrono::steady_clock::now() - back).count();
    std::this_thread::sleep_for(3s);
    logger.process().signal(SIGTERM);
    const auto stopped = std::chrono::steady_clock::now();
    EXPECT_EQ(logger.process().wait(20s), 0) << logger.output();

    const auto files = segments("wav");
    ASSERT_EQ(files.size(), 1u);
    const WavFile wav = WavFile::read(files[0]);
    ASSERT_TRUE(wav.ok) << wav.error;
    const std::vector<FedRun> runs = runsOf(wav.samples);
    ASSERT_EQ(runs.size(), 3u) << describe(runs);
    EXPECT_FALSE(runs[0].silence);
    EXPECT_TRUE(runs[1].silence) << describe(runs);
    EXPECT_FALSE(runs[2].silence);
    const double silence = static_cast<double>(runs[1].samples / 2) / 48000.0;
    const double gone = std::chrono::duration<double>(back - killed).count();
    std::printf("[ figures  ] the server killed, started again and the source loaded %.3f s later: %.3f s of silence, "
                "the channel's problem cleared %.3f s after the source was back\n",
                gone, silence, cleared);
    EXPECT_NEAR(silence, gone, 0.15) << describe(runs) << "\n" << audioTroubleIn(logger.output());
    EXPECT_LT(cleared, 1.0);
    const double wall = std::chrono::duration<double>(stopped - opened).count();
    EXPECT_NEAR(static_cast<double>(wav.frames()) / 48000.0, wall, 1.0) << describe(runs) << "\n"
                                                                          << audioTroubleIn(logger.output());
}

// A card whose source is unloaded for eleven seconds and loaded again (unplugged and plugged
// in): the server tells of the new source and the channel records it again at once, not at
// its next look; the silence in the segment is the time the card was gone.
TEST_F(SoundCardE2E, ACardThatReturnsIsRecordedAgainAtOnceAndPaddedForTheTimeItWasGone)
{
    int module = loadStudioSource();
    ASSERT_GE(module, 0);
    kit::PipeFeeder feeder(studioFifo(), 2, 48000, kit::PipeFeeder::counter());
    kit::waitClearOfHourTop(90s);
    kit::LoggerInstance logger(root(), settings("pcm24"), {}, pulse.clientEnv());
    writeRecordingState();
    logger.start();
    ASSERT_TRUE(logger.waitReady()) << logger.output();
    ASSERT_TRUE(kit::waitUntil([&] { return segments("wav").size() == 1; }, 20s, 20ms)) << logger.output();
    std::this_thread::sleep_for(3s);

    ASSERT_TRUE(pulse.unloadModule(module));
    const auto unplugged = std::chrono::steady_clock::now();
    EXPECT_TRUE(kit::waitUntil([] { return !channelError().empty() && channelError() != "?"; }, 10s, 50ms));
    std::this_thread::sleep_until(unplugged + 11s);
    module = loadStudioSource();
    ASSERT_GE(module, 0);
    const auto back = std::chrono::steady_clock::now();
    EXPECT_TRUE(kit::waitUntil([] { return channelError().empty(); }, 20s, 20ms))
        << channelError() << audioTroubleIn(logger.output());
    const double cleared = std::chrono::duration<double>(std::chrono::steady_clock::now() - back).count();
    std::this_thread::sleep_for(3s);
    logger.process().signal(SIGTERM);
    EXPECT_EQ(logger.process().wait(20s), 0) << logger.output();

    const auto files = segments("wav");
    ASSERT_EQ(files.size(), 1u);
    const WavFile wav = WavFile::read(files[0]);
    ASSERT_TRUE(wav.ok) << wav.error;
    const std::vector<FedRun> runs = runsOf(wav.samples);
    ASSERT_EQ(runs.size(), 3u) << describe(runs);
    ASSERT_TRUE(runs[1].silence) << describe(runs);
    const double silence = static_cast<double>(runs[1].samples / 2) / 48000.0;
    const double gone = std::chrono::duration<double>(back - unplugged).count();
    std::printf("[ figures  ] a card gone for %.3f s: %.3f s of silence, recorded again %.3f s after its return\n", gone,
                silence, cleared);
    EXPECT_NEAR(silence, gone, 0.15) << describe(runs) << "\n" << audioTroubleIn(logger.output());
    EXPECT_LT(cleared, 1.0) << audioTroubleIn(logger.output());
}

// The program started before its sound server: the channel names the server that cannot be
// reached (not "no audio devices"), and records within a second of the server's arrival.
TEST_F(SoundCardE2E, AProgramStartedBeforeItsSoundServerRecordsOnceTheServerAnswers)
{
    pulse.crash();
    kit::LoggerInstance logger(root(), settings("pcm24"), {}, pulse.clientEnv());
    writeRecordingState();
    logger.start();
    ASSERT_TRUE(logger.waitReady()) << logger.output();
    EXPECT_TRUE(kit::waitUntil([] { return channelError().rfind("The sound server (PulseAudio) cannot be reached", 0) == 0; },
                               10s, 50ms))
        << channelError();
    std::this_thread::sleep_for(3s);
    EXPECT_TRUE(segments("wav").empty());
    ASSERT_TRUE(pulse.restart()) << pulse.whyNot();
    ASSERT_GE(loadStudioSource(), 0);
    const auto arrived = std::chrono::steady_clock::now();
    kit::PipeFeeder feeder(studioFifo(), 2, 48000, kit::PipeFeeder::counter());
    EXPECT_TRUE(kit::waitUntil([&] { return channelError().empty() && !segments("wav").empty(); }, 20s, 20ms))
        << channelError() << audioTroubleIn(logger.output());
    const double recording = std::chrono::duration<double>(std::chrono::steady_clock::now() - arrived).count();
    std::printf("[ figures  ] started before its sound server: recording %.3f s after the server and its source came\n",
                recording);
    EXPECT_LT(recording, 1.0) << audioTroubleIn(logger.output());
    std::this_thread::sleep_for(2s);
    logger.process().signal(SIGTERM);
    EXPECT_EQ(logger.process().wait(20s), 0) << logger.output();
    const auto files = segments("wav");
    ASSERT_EQ(files.size(), 1u);
    const WavFile wav = WavFile::read(files[0]);
    ASSERT_TRUE(wav.ok) << wav.error;
    EXPECT_GE(wav.frames(), 48000u);
    EXPECT_EQ(kit::PipeFeeder::breaksInCounterRun(wav.samples), 0)
        << kit::PipeFeeder::describeCounterBreaks(wav.samples, 2, 48000) << "\n" << audioTroubleIn(logger.output());
}

// A card whose feed stops for forty seconds (the card is dead, its source delivers nothing):
// the silence alarm rises after its ten seconds and stays raised while the card is reopened
// for its silence (20 s in), although that reopen hands over the rest of a fragment of the
// tone from before the feed stopped; only the tone coming again clears it.
TEST_F(SoundCardE2E, ADeadCardsSilenceAlarmIsClearedOnlyByAudioThatComesAgain)
{
    ASSERT_GE(loadStudioSource(), 0);
    const auto tone = kit::PipeFeeder::sine(997, 0.18f, 2, 48000); // -15 dBFS
    auto feeder = std::make_unique<kit::PipeFeeder>(studioFifo(), 2, 48000, tone);
    kit::waitClearOfHourTop(120s);
    const std::string alarms = R"(, "alarms": {"silenceThresholdDb": -45, "silenceDurationSecs": 10}})";
    std::string withAlarms = settings("pcm24");
    withAlarms.replace(withAlarms.rfind('}'), 1, alarms);
    kit::LoggerInstance logger(root(), withAlarms, {}, pulse.clientEnv());
    writeRecordingState();
    logger.start();
    ASSERT_TRUE(logger.waitReady()) << logger.output();
    ASSERT_TRUE(kit::waitUntil([&] { return segments("wav").size() == 1; }, 20s, 20ms)) << logger.output();
    std::this_thread::sleep_for(3s);
    const auto raised = [] {
        const Poco::JSON::Object::Ptr state = channelState();
        return state && !state->isNull("alarm");
    };
    ASSERT_FALSE(raised());

    feeder.reset();
    const auto dead = std::chrono::steady_clock::now();
    ASSERT_TRUE(kit::waitUntil(raised, 20s, 100ms)) << logger.output();
    const double raisedAfter = std::chrono::duration<double>(std::chrono::steady_clock::now() - dead).count();
    bool cleared = false;
    while (std::chrono::steady_clock::now() < dead + 40s) {
        cleared = cleared || !raised();
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_FALSE(cleared) << "the alarm cleared while the card delivered nothing\n" << audioTroubleIn(logger.output());
    EXPECT_NE(logger.output().find("has delivered no audio for 20 s"), std::string::npos)
        << "the card was not reopened for its silence, which this test is about\n" << audioTroubleIn(logger.output());

    feeder = std::make_unique<kit::PipeFeeder>(studioFifo(), 2, 48000, tone);
    EXPECT_TRUE(kit::waitUntil([&] { return !raised(); }, 10s, 100ms)) << audioTroubleIn(logger.output());
    std::printf("[ figures  ] a dead card: the alarm rose %.1f s after its feed stopped; %s up to 40 s\n", raisedAfter,
                cleared ? "it cleared meanwhile" : "it stayed raised");
    logger.process().signal(SIGTERM);
    EXPECT_EQ(logger.process().wait(20s), 0) << logger.output();
}

} // namespace
