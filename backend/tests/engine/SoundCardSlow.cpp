// Sound-card channels over minutes on a headless PulseAudio server, through the native client
// and the real segment writers: a source that hands over its audio sixteen frames at a time,
// and one that posts it two seconds at a time. Neither may lose, repeat or pad a sample.
#include "engine/PulseAudioBackend.h"
#include "engine/SegmentWriterFactory.h"
#include "kit/EngineTestEnv.h"
#include "kit/LogCapture.h"
#include "kit/Prerequisite.h"
#include "kit/PulseServer.h"
#include "kit/Wait.h"
#include "kit/WavFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

namespace {

using namespace std::chrono_literals;

class SoundCardSlow : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!pulse.ready())
            KIT_MISSING_PREREQUISITE(pulse.whyNot());
    }

    // An engine recording ch1 from `device` as 24-bit WAV (the counter stays exact in it),
    // clear of the top of an hour for `seconds` and a little more.
    std::unique_ptr<AudioEngine> recordFrom(const std::string& device, std::chrono::seconds seconds)
    {
        env.writeSettingsFile(R"({"channels":[{"id":"ch1","deviceName":")" + device + R"(","format":"pcm24"}]})");
        AudioEngine::Seams seams = env.seams();
        seams.audioBackend = [] { return std::make_unique<PulseAudioBackend>(); };
        seams.segmentWriters = createSegmentWriter;
        seams.clock = Clock::system();
        kit::waitClearOfHourTop(seconds + 20s);
        auto engine = env.makeEngine(seams);
        engine->applySettings();
        return engine;
    }

    // The one segment the channel recorded.
    WavFile segment()
    {
        std::vector<std::string> wavs;
        for (const auto& e : std::filesystem::recursive_directory_iterator(env.dataFolder() + "/archive/ch1"))
            if (e.path().extension() == ".wav")
                wavs.push_back(e.path().string());
        EXPECT_EQ(wavs.size(), 1u);
        return wavs.empty() ? WavFile() : WavFile::read(wavs.front());
    }

    kit::TempDir tmp;
    kit::PulseServer pulse{tmp / "pulse"};
    EngineTestEnv env;
    kit::LogCapture log{{"AudioEngine"}};
};

// Every sixteen frames reach the program as a block of their own (the server posts what each
// write of the source brings): they are gathered into the queue's blocks, and a minute of
// them is one gapless run of the counter.
TEST_F(SoundCardSlow, ASourcePostingSixteenFrameBlocksIsRecordedSampleExactForAMinute)
{
    ASSERT_GE(pulse.loadPipeSource("studio", "Studio Feed A"), 0);
    // Clear of the hour's top before the feed starts: what it feeds while recordFrom waits for
    // that would count as fed.
    kit::waitClearOfHourTop(80s);
    kit::PipeFeeder feeder(pulse.fifoOf("studio"), 2, 48000, kit::PipeFeeder::counter(), 16);
    auto engine = recordFrom("Studio Feed A", 60s);
    ASSERT_TRUE(engine->startRecording("ch1", "", 2, 48000, 24));
    std::this_thread::sleep_for(60s);
    const ChannelStatus status = engine->getStatus().at("ch1");
    const std::int64_t fed = feeder.framesWritten();
    ASSERT_TRUE(engine->stopRecording("ch1"));
    engine.reset();

    EXPECT_EQ(status.droppedSeconds, 0.0);
    EXPECT_EQ(status.paddedSeconds, 0.0);
    const WavFile wav = segment();
    ASSERT_TRUE(wav.ok) << wav.error;
    // All that was fed, but for what was still on its way at the stop (the FIFO, the
    // server's buffer): a feed held up by a busy machine is no fault of the program.
    EXPECT_GE(static_cast<std::int64_t>(wav.frames()), fed - 2 * 48000) << feeder.whoLostFrames();
    EXPECT_GE(fed, 30 * 48000) << "the feed itself fell far behind: " << feeder.whoLostFrames();
    EXPECT_EQ(kit::PipeFeeder::breaksInCounterRun(wav.samples), 0)
        << kit::PipeFeeder::describeCounterBreaks(wav.samples, 2, 48000) << "\n" << feeder.whoLostFrames() << "\n"
        << log.text();
    EXPECT_EQ(log.count("cannot keep up"), 0u);
}

// A sine source posts two seconds of audio at a time, ahead of the clock: between its bursts
// the channel has all it needs, so nothing is missed, reopened or padded, and five minutes of
// it make a file as long as the samples it delivered (a live listener counts them).
TEST_F(SoundCardSlow, ABurstySourceIsRecordedAsDeliveredForFiveMinutes)
{
    ASSERT_GE(pulse.loadSineSource("sine", 440), 0);
    auto engine = recordFrom("Sine source at 440 Hz", 300s);
    const auto listener = engine->addMonitorListener("ch1", 48000);
    std::atomic<bool> listening{true};
    std::atomic<std::uint64_t> delivered{0};
    std::atomic<std::int64_t> longestPauseMs{0}; // between two bursts, as the listener saw them
    std::thread counter([&] {
        std::vector<MonitorListener::Block> blocks;
        blocks.reserve(MonitorListener::maxBlocks);
        auto lastBurst = std::chrono::steady_clock::now();
        while (listening) {
            listener->take(blocks, 50ms);
            if (!blocks.empty() && delivered > 0) {
                const auto now = std::chrono::steady_clock::now();
                const std::int64_t pause = std::chrono::duration_cast<std::chrono::milliseconds>(now - lastBurst).count();
                longestPauseMs = std::max<std::int64_t>(longestPauseMs, pause);
                lastBurst = now;
            } else if (!blocks.empty()) {
                lastBurst = std::chrono::steady_clock::now();
            }
            for (const auto& block : blocks)
                delivered += block.size() / 2;
            listener->recycle(blocks);
        }
    });
    const auto from = std::chrono::steady_clock::now();
    const std::uint64_t before = delivered;
    ASSERT_TRUE(engine->startRecording("ch1", "", 2, 48000, 24));
    std::vector<std::string> shown;
    while (std::chrono::steady_clock::now() - from < 300s) {
        std::this_thread::sleep_for(250ms);
        if (const std::string error = engine->getStatus().at("ch1").error; !error.empty())
            shown.push_back(error);
    }
    const ChannelStatus status = engine->getStatus().at("ch1");
    ASSERT_TRUE(engine->stopRecording("ch1"));
    const std::uint64_t fed = delivered - before;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    listening = false;
    counter.join();
    engine->removeMonitorListener(listener->id());
    engine.reset();

    // A burst's audio lasts until the next: the card shows no problem unless a burst itself
    // came later than the two and a half seconds a burst may reach ahead and the second of
    // no-audio time (a busy machine holding up the sound server).
    if (!shown.empty()) {
        EXPECT_GT(longestPauseMs.load(), 3400) << "shown between bursts no more than "
                                               << longestPauseMs.load() << " ms apart: " << shown.front();
    }
    EXPECT_EQ(status.paddedSeconds, 0.0);
    EXPECT_EQ(log.count("re-enumerating devices"), 0u);
    EXPECT_EQ(log.count("padding"), 0u);
    const WavFile wav = segment();
    ASSERT_TRUE(wav.ok) << wav.error;
    EXPECT_EQ(listener->dropped(), 0u) << "the listener missed blocks: its count is short";
    // Up to a burst apart: one that came as recording was switched on may be counted on either
    // side of the switch.
    EXPECT_NEAR(static_cast<double>(wav.frames()), static_cast<double>(fed), 2.1 * 48000);
    // The source runs on the clock, two seconds ahead of it.
    EXPECT_NEAR(static_cast<double>(wav.frames()) / 48000.0, wall, 3.0);
}

} // namespace
