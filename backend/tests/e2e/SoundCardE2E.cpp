// The built program recording a sound-card channel from a headless PulseAudio server, in
// its own network namespace: killed outright, the segment it was writing still opens and
// holds the audio up to its last flush, and the next start records into a new segment.
#include "kit/LoggerInstance.h"
#include "kit/SoundCardProgram.h"
#include "kit/Wait.h"
#include "kit/WavFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <thread>

using namespace std::chrono_literals;

namespace {

using SoundCardE2E = kit::SoundCardProgram;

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

} // namespace
