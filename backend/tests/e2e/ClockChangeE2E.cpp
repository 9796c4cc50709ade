// The built program recording a sound card while its clock (libfaketime) runs through the
// end of summer time in Berlin: 03:00 CEST becomes 02:00 CET, and the repeated hour is a
// segment of its own, named 02-00-00 beside the one that ran up to the change; and while its
// wall clock is stepped back and forward: the segment a step opens is named for the time of
// its first frame on the new clock, and nothing is lost or doubled at the step.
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

// A wall clock stepped while recording, as a time service corrects a machine after boot or an
// operator sets it: back 25 minutes at 20:00:12 (the hour's number changes too), forward 90
// minutes at 19:35:28.
struct ClockStep {
    const char* what;
    int startHour, startMinute, startSecond; // UTC, of the program's clock at its start
    std::chrono::seconds by;
};

class ClockStepE2E : public ClockChangeE2E, public ::testing::WithParamInterface<ClockStep> {};

// Seconds since midnight of a segment's name (HH-MM-SS.wav).
int secondsOfName(const std::string& path)
{
    const std::string name = fs::path(path).filename().string();
    return std::stoi(name.substr(0, 2)) * 3600 + std::stoi(name.substr(3, 2)) * 60 + std::stoi(name.substr(6, 2));
}

TEST_P(ClockStepE2E, TheSegmentAStepOpensIsNamedForItsFirstFrame)
{
    const ClockStep step = GetParam();
    ASSERT_GE(loadStudioSource(), 0);
    kit::PipeFeeder feeder(studioFifo(), 2, 48000, kit::PipeFeeder::counter());
    writeRecordingState();
    const auto start = std::chrono::sys_days{std::chrono::year{2026} / 5 / 12} + std::chrono::hours(step.startHour)
        + std::chrono::minutes(step.startMinute) + std::chrono::seconds(step.startSecond);
    kit::SteppedFakeTime clock(tmp / "faketime", start, "UTC");
    std::map<std::string, std::string> env = pulse.clientEnv();
    for (const auto& [name, value] : clock.env())
        env[name] = value;
    kit::LoggerInstance logger(root(), settings("pcm24"), {}, env);
    logger.start();
    ASSERT_TRUE(logger.waitReady()) << logger.output();
    const auto lengthOf = [](const std::string& path) { return fs::exists(path) ? fs::file_size(path) : 0; };
    ASSERT_TRUE(kit::waitUntil([&] { return segments("wav").size() == 1 && lengthOf(segments("wav")[0]) >= 44 + 4 * 48000 * 6; },
                               20s))
        << logger.output();
    const std::string first = segments("wav")[0];
    clock.step(step.by);
    ASSERT_TRUE(kit::waitUntil(
        [&] {
            const auto all = segments("wav");
            return all.size() == 2 && lengthOf(all[0] == first ? all[1] : all[0]) >= 44 + 3 * 48000 * 6;
        },
        20s))
        << logger.output();
    logger.process().signal(SIGTERM);
    ASSERT_EQ(logger.process().wait(20s), 0) << logger.output();

    const std::vector<std::string> all = segments("wav");
    ASSERT_EQ(all.size(), 2u) << ::testing::PrintToString(all);
    const std::string second = all[0] == first ? all[1] : all[0];
    const WavFile before = WavFile::read(first);
    const WavFile after = WavFile::read(second);
    ASSERT_TRUE(before.ok) << before.error;
    ASSERT_TRUE(after.ok) << after.error;
    // Where the first file ends on the old clock, moved by the step, is where the second
    // begins on the new one.
    const double firstFrameAt = secondsOfName(first) + static_cast<double>(before.frames()) / 48000 + step.by.count();
    EXPECT_NEAR(secondsOfName(second), firstFrameAt, 2.0) << first << " then " << second;
    std::vector<double> both = before.samples;
    both.insert(both.end(), after.samples.begin(), after.samples.end());
    EXPECT_EQ(kit::PipeFeeder::breaksInCounterRun(both), 0)
        << kit::PipeFeeder::describeCounterBreaks(both, 2, 48000) << "\n" << feeder.whoLostFrames()
        << audioTroubleIn(logger.output());
    EXPECT_NE(logger.output().find("the wall clock was stepped"), std::string::npos) << logger.output();
}

INSTANTIATE_TEST_SUITE_P(Steps, ClockStepE2E,
                         ::testing::Values(ClockStep{"BackTwentyFiveMinutes", 20, 0, 6, -25min},
                                           ClockStep{"ForwardNinetyMinutes", 19, 35, 22, 90min}),
                         [](const auto& info) { return std::string(info.param.what); });

} // namespace
