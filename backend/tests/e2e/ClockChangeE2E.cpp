// The built program recording a sound card while its clock (libfaketime) runs through the
// end of summer time in Berlin: 03:00 CEST becomes 02:00 CET, and the repeated hour is a
// segment of its own, named 02-00-00 beside the one that ran up to the change.
#include "kit/FakeTime.h"
#include "kit/LoggerInstance.h"
#include "kit/Prerequisite.h"
#include "kit/SoundCardProgram.h"
#include "kit/Wait.h"
#include "kit/WavFile.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <thread>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

class ClockChangeE2E : public kit::SoundCardProgram {
protected:
    ClockChangeE2E()
        : SoundCardProgram(true)
    {
    }
};

TEST_F(ClockChangeE2E, TheRepeatedAutumnHourGetsASegmentOfItsOwn)
{
    ASSERT_GE(loadStudioSource(), 0);
    kit::PipeFeeder feeder(studioFifo(), 2, 48000, kit::PipeFeeder::counter());
    writeRecordingState();
    // 2026-10-25 00:59:48 UTC is 02:59:48 CEST; twelve seconds on, the clock says 02:00:00 CET.
    const auto change = std::chrono::sys_days{std::chrono::year{2026} / 10 / 25} + 1h;
    std::map<std::string, std::string> env = pulse.clientEnv();
    for (const auto& [name, value] : kit::fakeTimeEnv(change - 12s, "Europe/Berlin"))
        env[name] = value;
    kit::LoggerInstance logger(root(), settings("pcm24"), {}, env);
    logger.start();
    ASSERT_TRUE(logger.waitReady()) << logger.output();
    const std::string day = archive() + "/ch1/2026-10-25";
    const std::string repeated = day + "/02-00-00.wav";
    ASSERT_TRUE(kit::waitUntil([&] { return fs::exists(repeated) && fs::file_size(repeated) >= 44 + 3 * 48000 * 6; },
                               30s))
        << logger.output();
    logger.process().signal(SIGTERM);
    ASSERT_EQ(logger.process().wait(20s), 0) << logger.output();

    const std::vector<std::string> all = segments("wav");
    ASSERT_EQ(all.size(), 2u) << ::testing::PrintToString(all);
    ASSERT_EQ(all[0], repeated);
    const std::string summer = all[1];
    const std::string name = fs::path(summer).filename().string();
    ASSERT_EQ(name.substr(0, 6), "02-59-") << summer;
    const WavFile before = WavFile::read(summer);
    const WavFile after = WavFile::read(repeated);
    ASSERT_TRUE(before.ok) << before.error;
    ASSERT_TRUE(after.ok) << after.error;
    // The summer segment ends where its name's second and its length meet the change.
    const int startSecond = std::stoi(name.substr(6, 2));
    EXPECT_NEAR(startSecond + static_cast<double>(before.frames()) / 48000, 60.0, 1.0) << summer;
    EXPECT_GE(after.frames(), 3u * 48000);
    // Nothing lost or doubled at the change: the fed counter runs on from one into the other.
    std::vector<double> both = before.samples;
    both.insert(both.end(), after.samples.begin(), after.samples.end());
    EXPECT_EQ(kit::PipeFeeder::breaksInCounterRun(both), 0)
        << kit::PipeFeeder::describeCounterBreaks(both, 2, 48000) << "\n" << feeder.whoLostFrames()
        << audioTroubleIn(logger.output());
    EXPECT_EQ(logger.output().find("already exists"), std::string::npos) << logger.output();
    EXPECT_TRUE(fs::exists(summer + ".dat"));
    EXPECT_TRUE(fs::exists(repeated + ".dat"));
}

} // namespace
