// The engine's own retry of channels that failed to open.
#include "kit/EngineEventLog.h"
#include "kit/LogCapture.h"
#include "kit/EngineTestEnv.h"

#include <gtest/gtest.h>

#include <thread>

using Poco::Message;

namespace {

const std::string kSettings = R"({"channels":[{"id":"ch1","deviceName":"usb"},{"id":"ch2","deviceName":"studio"}]})";
const std::string kOneChannel = R"({"channels":[{"id":"ch1","deviceName":"usb"}]})";

// An engine over the environment's settings that retries failed channels every `interval`,
// after its first settings run.
std::unique_ptr<AudioEngine> retryingEngine(EngineTestEnv& env, const std::string& settings,
                                            std::chrono::milliseconds interval)
{
    env.writeSettingsFile(settings);
    AudioEngine::Seams seams = env.seams();
    seams.timings.openRetryInterval = interval;
    auto engine = env.makeEngine(seams);
    engine->applySettings();
    return engine;
}

// An unattended logger whose interface was not there at boot starts capturing when it
// appears, with nobody calling in.
TEST(EngineRetryTest, AChannelThatFailedToOpenStartsWhenItsDeviceAppears)
{
    kit::LogCapture log{{"AudioEngine"}};
    EngineTestEnv env;
    env.audio->addDevice({"Line In (Studio Card)", 2});
    auto engine = retryingEngine(env, kSettings, std::chrono::milliseconds(30));
    EngineEventLog events(env.bus);
    ASSERT_EQ(engine->getStatus().at("ch1").error.rfind("Configured input device 'usb' not found.", 0), 0u);

    // Still missing: the retries say nothing new.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(log.count("Channel ch1 could not be opened: "), 1);
    EXPECT_GE(log.count("Channel ch1 still cannot be opened: "), 2);
    EXPECT_TRUE(events.take().empty());

    env.audio->addDevice({"USB Mic", 2});
    ASSERT_TRUE(env.audio->waitForRunning("vexmora.logger.ch1", std::chrono::seconds(5)));
    ASSERT_TRUE(EngineTestEnv::waitUntil([&] { return engine->getStatus().at("ch1").error.empty(); }));
    EXPECT_EQ(events.take(), std::vector<std::string>{R"({"channelId":"ch1","error":"","type":"channelError"})"});
    EXPECT_EQ(env.audio->opens("vexmora.logger.ch2"), 1); // the running channel is left alone
    EXPECT_FALSE(engine->isRecording("ch1"));
}

TEST(EngineRetryTest, AChangedFailureIsAnnouncedAgain)
{
    kit::LogCapture log{{"AudioEngine"}};
    EngineTestEnv env;
    auto engine = retryingEngine(env, kOneChannel, std::chrono::milliseconds(30));
    EngineEventLog events(env.bus);
    env.audio->addDevice({"Speakers", 0, 2});
    ASSERT_TRUE(EngineTestEnv::waitUntil([&] {
        return log.count("Channel ch1 could not be opened: Configured input device 'usb' not found.") == 1;
    }));
    // The event follows the log line on the retry thread.
    std::size_t announced = 0;
    EXPECT_TRUE(EngineTestEnv::waitUntil([&] { return (announced += events.take().size()) >= 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // a few more retries
    EXPECT_EQ(announced + events.take().size(), 1u);
}

TEST(EngineRetryTest, StopAllEndsTheRetries)
{
    EngineTestEnv env;
    auto engine = retryingEngine(env, kOneChannel, std::chrono::milliseconds(10));
    engine->stopAll();
    env.audio->addDevice({"USB Mic", 2});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(env.audio->opens("vexmora.logger.ch1"), 0);
}

// The production interval: not before 15 s, soon after.
TEST(EngineRetrySlow, FailedChannelsAreRetriedEveryFifteenSeconds)
{
    EngineTestEnv env;
    ASSERT_EQ(AudioEngineTimings().openRetryInterval, std::chrono::seconds(15));
    const auto start = std::chrono::steady_clock::now();
    auto engine = retryingEngine(env, kOneChannel, AudioEngineTimings().openRetryInterval);
    env.audio->addDevice({"USB Mic", 2});
    ASSERT_TRUE(env.audio->waitForRunning("vexmora.logger.ch1", std::chrono::seconds(20)));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(14900));
    EXPECT_LE(took, std::chrono::milliseconds(16500));
}

} // namespace
