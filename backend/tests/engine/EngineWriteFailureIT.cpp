// A recording that meets a failing volume, a stalled writer or a broken writer thread: what
// is retried when, what the log and the clients are told, and that recording comes back.
#include "kit/EngineEventLog.h"
#include "kit/EngineTestEnv.h"
#include "kit/LogCapture.h"
#include "kit/Prerequisite.h"
#include "kit/TempDir.h"
#include "kit/WavFile.h"
#include "kit/WavTmpfs.h"

#include <Poco/File.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>

using Poco::Message;
using std::chrono::milliseconds;

namespace {

const std::string stream = "vexmora.logger.ch1";

std::vector<std::string> channelErrors(const std::vector<std::string>& events)
{
    std::vector<std::string> kept;
    for (const std::string& e : events)
        if (e.find(R"("type":"channelError")") != std::string::npos)
            kept.push_back(e);
    return kept;
}

class EngineWriteFailureIT : public ::testing::Test {
protected:
    void SetUp() override
    {
        env.audio->addDevice({"Line In", 2});
        env.writeSettingsFile(R"({"channels":[{"id":"ch1","deviceName":"line"}]})");
        seams = env.seams();
        seams.timings.reopenInterval = milliseconds(300);
        seams.timings.segmentOpenInterval = milliseconds(50);
    }

    void TearDown() override
    {
        env.audio->stopPacing();
        engine.reset();
    }

    // Recording, with the first segment open and holding one block.
    void record()
    {
        engine = env.makeEngine(seams);
        engine->applySettings();
        ASSERT_TRUE(engine->startRecording("ch1", "", 2, 48000, 24));
        ASSERT_TRUE(env.audio->deliver(stream, 100, 0.1f));
        ASSERT_TRUE(EngineTestEnv::waitUntil([&] { return segment().samples == 200; }));
        path = segment().path;
    }

    EngineFakeWriter::Segment segment(std::size_t i = 0) const
    {
        const auto all = env.writers->segments();
        return i < all.size() ? all[i] : EngineFakeWriter::Segment{};
    }

    std::string failedText() const
    {
        return "Channel ch1: write to '" + path
            + "' failed (disk full, or the volume went away) -- trying to reopen the file and append to it";
    }

    EngineTestEnv env;
    kit::LogCapture log{{"AudioEngine"}};
    AudioEngine::Seams seams;
    std::unique_ptr<AudioEngine> engine;
    std::string path;
};

TEST_F(EngineWriteFailureIT, AFailedWriteReopensAtOnceAndTheNextGoodWriteReportsTheRecovery)
{
    record();
    env.writers->failWrites(1);
    ASSERT_TRUE(env.audio->deliver(stream, 100, 0.2f));
    ASSERT_TRUE(log.waitFor("-- recording continues in the same file", 1, milliseconds(2000)));
    ASSERT_TRUE(env.audio->deliver(stream, 100, 0.3f));
    ASSERT_TRUE(log.waitFor("recovered after", 1, milliseconds(2000)));

    EXPECT_EQ(segment().reopens.size(), 1u);
    // The failed block is lost, silence keeps its place; the recovery is told with the
    // silence's write, before the pass writes the block after it.
    EXPECT_TRUE(EngineTestEnv::waitUntil([&] { return segment().samples == 600u; })) << segment().samples;
    EXPECT_EQ(log.countExact(Message::PRIO_ERROR, failedText()), 1u);
    EXPECT_EQ(log.countExact(Message::PRIO_INFORMATION,
                             "Channel ch1: reopened '" + path + "' -- recording continues in the same file"),
              1u);
    EXPECT_EQ(log.countExact(Message::PRIO_WARNING,
                             "Channel ch1: writing to '" + path + "' recovered after 1 failed attempt(s)"),
              1u);
    EXPECT_EQ(env.writers->segments().size(), 1u);
}

TEST_F(EngineWriteFailureIT, AVolumeThatStaysAwayIsAbandonedForANewSegment)
{
    record();
    env.writers->breakOpenSegments();
    env.audio->startPacing(milliseconds(5), 100, 0.2f);
    ASSERT_TRUE(log.waitFor("abandoning it and starting a new segment", 1, milliseconds(3000)));
    // The next block opens a new segment at once, and it works.
    ASSERT_TRUE(EngineTestEnv::waitUntil([&] { return segment(1).samples > 0; }, milliseconds(1000)));
    env.audio->stopPacing();

    const auto first = segment(0);
    EXPECT_TRUE(first.closed);
    // A reopen at the first failure, then one per interval; the first that fails once five
    // writes have failed gives the segment up.
    ASSERT_EQ(first.reopens.size(), 2u);
    EXPECT_GE(first.reopens[1] - first.reopens[0], milliseconds(280));
    EXPECT_GE(first.failedWrites, 5);
    EXPECT_EQ(log.countExact(Message::PRIO_ERROR, failedText()), 1u);
    const auto abandoned = log.matching("abandoning it", Message::PRIO_ERROR);
    ASSERT_EQ(abandoned.size(), 1u);
    EXPECT_EQ(abandoned[0].text, "Channel ch1: '" + path + "' cannot be reopened after " + std::to_string(first.failedWrites)
                                     + " attempts -- abandoning it and starting a new segment");
    EXPECT_NE(segment(1).path, path);
    EXPECT_EQ(log.count("recovered after"), 0u);
    EXPECT_TRUE(engine->isRecording("ch1"));
}

// The writer falls behind again and again: it is held in a write while the capture queue
// fills and overflows, and let go for a moment. It tells of the loss after every stall that
// lost audio, but at most once a second (the production interval).
TEST_F(EngineWriteFailureIT, AFullQueueWarnsAtMostOncePerSecond)
{
    record();
    std::uint64_t delivered = 200;
    const auto until = std::chrono::steady_clock::now() + milliseconds(2300);
    int stalls = 0;
    while (std::chrono::steady_clock::now() < until || stalls < 3) {
        env.writers->holdWrites(true);
        for (int i = 0; i < 320; ++i, delivered += 2 * 4800)
            env.audio->deliver(stream, 4800, 0.5f); // a tenth of a second: the thirty-second queue overflows
        env.writers->holdWrites(false);
        // The writer has written what the queue took.
        ASSERT_TRUE(EngineTestEnv::waitUntil(
            [&] {
                const auto dropped = static_cast<std::uint64_t>(std::llround(engine->getStatus().at("ch1").droppedSeconds * 48000));
                return segment().samples == delivered - 2 * dropped;
            },
            std::chrono::seconds(20)));
        ++stalls;
    }
    const auto warnings = log.matching("writer cannot keep up", Message::PRIO_WARNING);
    ASSERT_GE(warnings.size(), 2u);
    for (std::size_t i = 1; i < warnings.size(); ++i)
        EXPECT_GE(warnings[i].at - warnings[i - 1].at, milliseconds(990));
    EXPECT_EQ(warnings[0].text.rfind("Channel ch1: writer cannot keep up, dropped ", 0), 0u) << warnings[0].text;
}

// A writer thread that ends on an exception: the channel must not go on looking as if it
// recorded. It says so, and the engine's retry brings it back.
TEST_F(EngineWriteFailureIT, AnAbortedWriterThreadIsReportedAndTheChannelComesBack)
{
    seams.timings.openRetryInterval = milliseconds(300);
    EngineEventLog events(env.bus);
    record();
    events.take();
    env.writers->throwOnWrite(true);
    ASSERT_TRUE(env.audio->deliver(stream, 100, 0.2f));
    ASSERT_TRUE(EngineTestEnv::waitUntil([&] { return !engine->getStatus().at("ch1").error.empty(); }));
    const std::string text = "The writer thread stopped on an unexpected error (the test writer broke); nothing is "
                             "recorded until the channel is restarted.";
    const ChannelStatus down = engine->getStatus().at("ch1");
    EXPECT_EQ(down.error, text);
    EXPECT_FALSE(down.recording);
    EXPECT_EQ(log.countExact(Message::PRIO_FATAL, "Writer thread for channel ch1 aborted: the test writer broke"), 1u);
    EXPECT_EQ(log.count("Finalized writer thread"), 0u);
    const auto raised = channelErrors(events.take());
    EXPECT_EQ(raised, std::vector<std::string>{R"({"channelId":"ch1","error":")" + text + R"(","type":"channelError"})"});

    env.writers->throwOnWrite(false);
    ASSERT_TRUE(log.waitFor("Successfully re-opened channel: ch1", 1, milliseconds(3000)));
    EXPECT_EQ(log.countExact(Message::PRIO_WARNING, "Restarting channel ch1: its writer thread stopped"), 1u);
    const ChannelStatus up = engine->getStatus().at("ch1");
    EXPECT_EQ(up.error, "");
    EXPECT_TRUE(up.recording);
    EXPECT_EQ(channelErrors(events.take()), std::vector<std::string>{R"({"channelId":"ch1","error":"","type":"channelError"})"});
    ASSERT_TRUE(env.audio->waitForRunning(stream, milliseconds(2000)));
    ASSERT_TRUE(env.audio->deliver(stream, 100, 0.3f));
    EXPECT_TRUE(EngineTestEnv::waitUntil([&] { return segment(1).samples == 200; }));
}

// A segment that cannot be opened (an encoder library missing, a folder that cannot be
// made) shows on the channel and reaches the clients once, and clears when a segment opens
// or the recording is switched off.
TEST_F(EngineWriteFailureIT, ASegmentThatCannotBeOpenedIsAChannelErrorUntilOneOpens)
{
    EngineEventLog events(env.bus);
    env.writers->failOpens(true);
    engine = env.makeEngine(seams);
    engine->applySettings();
    ASSERT_TRUE(engine->startRecording("ch1", "", 2, 48000, 24));
    events.take();
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(env.audio->deliver(stream, 100, 0.1f));
        std::this_thread::sleep_for(milliseconds(60));
    }
    ASSERT_TRUE(EngineTestEnv::waitUntil([&] { return !engine->getStatus().at("ch1").error.empty(); }));
    const std::string error = engine->getStatus().at("ch1").error;
    EXPECT_EQ(error.rfind("Cannot open a segment in '" + env.root(), 0), 0u) << error;
    EXPECT_NE(error.find("': refused by the test -- incoming audio is being discarded"), std::string::npos) << error;
    EXPECT_TRUE(engine->getStatus().at("ch1").recording);
    const auto raised = channelErrors(events.take());
    ASSERT_EQ(raised.size(), 1u) << "one event however many attempts fail";
    EXPECT_NE(raised[0].find(R"("type":"channelError")"), std::string::npos);
    EXPECT_NE(raised[0].find("refused by the test"), std::string::npos);

    // A block that comes within the open interval of the last failed attempt is discarded, as
    // the status says: the card goes on delivering until a segment opens.
    env.writers->failOpens(false);
    ASSERT_TRUE(EngineTestEnv::waitUntil([&] {
        env.audio->deliver(stream, 100, 0.1f);
        return segment().samples > 0;
    }));
    EXPECT_EQ(engine->getStatus().at("ch1").error, "");
    EXPECT_EQ(channelErrors(events.take()), std::vector<std::string>{R"({"channelId":"ch1","error":"","type":"channelError"})"});

    // Switched off while failing: the error goes with the recording.
    ASSERT_TRUE(engine->stopRecording("ch1"));
    ASSERT_TRUE(EngineTestEnv::waitUntil([&] {
        env.audio->deliver(stream, 100, 0.1f);
        return segment().closed;
    }));
    env.writers->failOpens(true);
    ASSERT_TRUE(engine->startRecording("ch1", "", 2, 48000, 24));
    ASSERT_TRUE(EngineTestEnv::waitUntil([&] {
        env.audio->deliver(stream, 100, 0.1f);
        return !engine->getStatus().at("ch1").error.empty();
    }));
    ASSERT_TRUE(engine->stopRecording("ch1"));
    EXPECT_TRUE(EngineTestEnv::waitUntil([&] {
        env.audio->deliver(stream, 100, 0.1f);
        return engine->getStatus().at("ch1").error.empty();
    }));
}

// The real WAV writer on a real volume that fills up: the recording survives, the file is
// reopened once, and the recording continues in it once space returns.
TEST(EngineDiskFullIT, AFullVolumeIsSurvivedAndTheSameFileContinuesWhenSpaceReturns)
{
    kit::TempDir mount;
    const WavTmpfsResult result = runWithTmpfs(mount.path(), "size=1m", false, [&]() -> std::string {
        std::ostringstream report;
        const std::string filler = mount.path() + "/filler";
        std::ofstream(filler) << std::string(800 * 1024, 'x');
        EngineTestEnv env;
        kit::LogCapture log{{"AudioEngine"}};
        env.audio->addDevice({"Line In", 2});
        env.writeSettingsFile(R"({"channels":[{"id":"ch1","deviceName":"line","format":"pcm16","recordingPath":")"
                              + mount.path() + R"(/archive"}]})");
        AudioEngine::Seams seams = env.seams();
        seams.segmentWriters = createSegmentWriter;
        seams.timings.reopenInterval = milliseconds(100);
        auto engine = env.makeEngine(seams);
        if (!engine->startRecording("ch1", "", 2, 48000, 24))
            return "cannot start";
        env.audio->startPacing(milliseconds(5), 480, 0.25f); // about 380 KB/s of 16-bit stereo
        const bool failed = log.waitFor("failed (disk full, or the volume went away)", 1, std::chrono::seconds(10));
        std::this_thread::sleep_for(milliseconds(550));
        const std::size_t reopenedWhileFull = log.count("-- recording continues in the same file");
        Poco::File(filler).remove();
        const bool recovered = log.waitFor("recovered after", 1, std::chrono::seconds(5));
        std::this_thread::sleep_for(milliseconds(200));
        engine->stopRecording("ch1");
        log.waitFor("Stopped writing audio files", 1, std::chrono::seconds(5));
        env.audio->stopPacing();
        engine.reset();

        std::vector<std::string> wavs;
        for (const auto& name : mount.list())
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".wav") == 0)
                wavs.push_back(name);
        report << "failed=" << failed << " recovered=" << recovered
               << " failedLines=" << log.count("failed (disk full, or the volume went away)")
               << " abandoned=" << log.count("abandoning it") << " segments=" << wavs.size();
        report << " reopenedWhileFull=" << reopenedWhileFull;
        if (wavs.size() == 1) {
            const WavFile wav = WavFile::read(mount.path() + "/" + wavs[0]);
            report << " wavOk=" << wav.ok << " declaredWhole=" << (wav.dataSize == wav.dataPresent)
                   << " seconds=" << (wav.frames() / 48000.0 >= 1.0);
        }
        return report.str();
    });
    if (!result.skipReason.empty())
        KIT_MISSING_PREREQUISITE("no private tmpfs here: " + result.skipReason);
    ASSERT_FALSE(result.crashed) << result.report;
    const std::string& r = result.report;
    RecordProperty("report", r);
    EXPECT_NE(r.find("failed=1 recovered=1 failedLines=1 abandoned=0 segments=1"), std::string::npos) << r;
    EXPECT_NE(r.find("wavOk=1 declaredWhole=1 seconds=1"), std::string::npos) << r;
    // One reopen after the failure: while the volume has no room, the audio is not written
    // into it again and again, and the file not reopened with every block.
    EXPECT_NE(r.find("reopenedWhileFull=1"), std::string::npos) << r;
}

} // namespace

namespace {

// What the service's watchdog asks: a writer held in a write is reported once it has made no
// pass for the time asked, and no longer once the write returns; an idle writer (recording
// off, no audio) is never reported, since it passes at its pace all the same.
TEST_F(EngineWriteFailureIT, AWriterHeldInAWriteIsReportedAsStalledUntilItPassesAgain)
{
    engine = env.makeEngine(seams);
    engine->applySettings();
    std::this_thread::sleep_for(milliseconds(600));
    EXPECT_TRUE(engine->stalledWriters(milliseconds(400)).empty()) << "an idle writer passes at its pace";

    record();
    env.writers->holdWrites(true);
    ASSERT_TRUE(env.audio->deliver(stream, 100, 0.1f));
    ASSERT_TRUE(EngineTestEnv::waitUntil(
        [&] { return engine->stalledWriters(milliseconds(400)) == std::vector<std::string>{"ch1"}; }, milliseconds(20000)));
    EXPECT_TRUE(engine->stalledWriters(milliseconds(60000)).empty()) << "not stalled for a minute yet";
    env.writers->holdWrites(false);
    EXPECT_TRUE(EngineTestEnv::waitUntil([&] { return engine->stalledWriters(milliseconds(400)).empty(); },
                                         milliseconds(20000)));
}

} // namespace
