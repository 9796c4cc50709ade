// Many threads at the engine at once: settings runs (with their stops and opens), recording
// switches, status queries, device lists, the retry thread and both capture paths. Run under
// ThreadSanitizer, this checks the lock order and the atomics-only fields.
#include "kit/EngineTestEnv.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

std::string settingsFor(int round)
{
    const bool even = round % 2 == 0;
    return std::string(R"([{"id":"ch1","deviceName":"usb"},)")
        + R"({"id":"ch2","deviceName":")" + (even ? "studio" : "spare") + R"("},)"
        + R"({"id":"ch3","sourceType":"stream","streamUrl":"udp://239.1.1.1:1234","enabled":)"
        + (round % 3 == 0 ? "false" : "true") + "},"
        + R"({"id":"ch4","deviceName":"missing"}])";
}

TEST(EngineRace, SettingsRunsRaceSwitchesStatusAndCapture)
{
    EngineTestEnv env;
    env.audio->addDevice({"Microphone (USB Audio CODEC)", 2});
    env.audio->addDevice({"Line In (Studio Card)", 2});
    env.audio->addDevice({"Spare Interface", 1});
    env.writeSettingsFile("{\"channels\":" + settingsFor(1) + "}");
    AudioEngine::Seams seams = env.seams();
    seams.timings.openRetryInterval = std::chrono::milliseconds(5);
    seams.timings.problemPollInterval = std::chrono::milliseconds(1);
    auto engine = env.makeEngine(seams);
    engine->applySettings();
    env.audio->startPacing(std::chrono::milliseconds(1), 64, 0.1f);

    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int round = 0; !stop; ++round) {
            env.setChannels(settingsFor(round));
            engine->applySettings();
            ++rounds;
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; !stop; ++i) {
            const std::string id = "ch" + std::to_string(1 + i % 4);
            std::string error;
            if (i % 2 == 0)
                engine->startRecording(id, "", 2, 48000, 24, &error);
            else
                engine->stopRecording(id, &error);
        }
    });
    threads.emplace_back([&] {
        while (!stop) {
            for (const auto& [id, status] : engine->getStatus())
                engine->isRecording(id), (void)status.peak;
            engine->resetLoudness("ch1");
        }
    });
    threads.emplace_back([&] {
        while (!stop)
            engine->listInputDevices();
    });
    threads.emplace_back([&] {
        for (int i = 0; !stop; ++i) {
            env.streams->deliver("ch3", 64, 2, 0.1f);
            env.streams->setProblem("ch3", i % 2 ? "No data" : "");
        }
    });

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    while (std::chrono::steady_clock::now() < deadline || rounds < 20)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop = true;
    for (auto& t : threads)
        t.join();

    // Whatever the interleaving, the end state follows the last settings.
    env.setChannels(settingsFor(1));
    engine->applySettings();
    const auto status = engine->getStatus();
    EXPECT_EQ(status.size(), 4u);
    EXPECT_EQ(status.at("ch1").error, "");
    EXPECT_EQ(status.at("ch2").channels, 2); // the spare interface's one input, copied to both
    EXPECT_NE(status.at("ch4").error, "");

    engine->stopAll();
    engine.reset(); // while the capture thread still delivers
    env.audio->stopPacing();
    EXPECT_TRUE(env.audio->openStreams().empty());
}

// Sound cards that come and go under recording channels: the writer threads restart them,
// pad their gaps and change format while status queries and device lists run.
TEST(EngineRace, CardRestartsRaceStatusAndDeviceLists)
{
    EngineTestEnv env;
    env.audio->addDevice({"Microphone (USB Audio CODEC)", 2});
    env.audio->addDevice({"Line In", 2});
    env.writeSettingsFile(R"({"channels":[{"id":"ch1","deviceName":"codec"},{"id":"ch2","deviceName":"line in"}]})");
    AudioEngine::Seams seams = env.seams();
    seams.timings.noAudioAfter = std::chrono::milliseconds(5);
    seams.timings.silentReopenAfter = std::chrono::milliseconds(5);
    seams.timings.soundcardRestartInterval = std::chrono::milliseconds(5);
    seams.timings.segmentOpenInterval = std::chrono::milliseconds(5);
    auto engine = env.makeEngine(seams);
    engine->applySettings();
    ASSERT_TRUE(engine->startRecording("ch1", "", 2, 48000, 24));
    ASSERT_TRUE(engine->startRecording("ch2", "", 2, 48000, 24));
    env.audio->startPacing(std::chrono::milliseconds(1), 64, 0.1f);

    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int i = 0; !stop; ++i) {
            env.audio->removeDevice("Line In");
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
            env.audio->addDevice({"Line In", 1 + i % 2, 0, 44100, i % 3 ? std::vector<int>{} : std::vector<int>{48000}});
            std::this_thread::sleep_for(std::chrono::milliseconds(7));
        }
    });
    threads.emplace_back([&] {
        while (!stop) {
            for (const auto& [id, status] : engine->getStatus())
                (void)status.error, (void)status.sampleRate, (void)status.channels;
        }
    });
    threads.emplace_back([&] {
        while (!stop)
            engine->listInputDevices();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    stop = true;
    for (auto& t : threads)
        t.join();

    env.audio->removeDevice("Line In");
    env.audio->addDevice({"Line In", 2});
    ASSERT_TRUE(EngineTestEnv::waitUntil([&] { return engine->getStatus().at("ch2").error.empty(); }));
    EXPECT_TRUE(EngineTestEnv::waitUntil([&] { return engine->getStatus().at("ch1").error.empty(); }))
        << engine->getStatus().at("ch1").error;
    EXPECT_TRUE(engine->isRecording("ch2"));
    engine.reset();
    env.audio->stopPacing();
    for (const auto& s : env.writers->segments())
        EXPECT_TRUE(s.closed) << s.path;
}

// A card's start that the sound system holds up (a busy server answers late) while the
// channel's writer thread already runs: the stream does not run yet, but the watch must
// leave the source alone until the start returned, however many restart intervals pass;
// the stream of the first open is the one that records.
TEST(EngineRace, AWatchLeavesACardThatIsStillStartingAlone)
{
    EngineTestEnv env;
    env.audio->addDevice({"Line In", 2});
    env.writeSettingsFile(R"({"channels":[{"id":"ch1","deviceName":"line in"}]})");
    AudioEngine::Seams seams = env.seams();
    seams.timings.noAudioAfter = std::chrono::milliseconds(5);
    // A stream that is not running is reopened every 5 ms; a running one that stays silent
    // only after a minute, so that the card is not reopened for the silence before its feed
    // begins (on a busy machine that can be longer than any short time).
    seams.timings.silentReopenAfter = std::chrono::minutes(1);
    seams.timings.soundcardRestartInterval = std::chrono::milliseconds(5);
    auto engine = env.makeEngine(seams);
    env.audio->holdStarts(true);
    std::thread opener([&] { engine->applySettings(); });
    ASSERT_TRUE(env.audio->waitForHeldStart(std::chrono::seconds(5)));
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // sixty restart intervals
    env.audio->holdStarts(false);
    opener.join();

    ASSERT_TRUE(env.audio->waitForRunning("vexmora.logger.ch1", std::chrono::seconds(5)));
    EXPECT_EQ(env.audio->opens("vexmora.logger.ch1"), 1) << "the watch reopened a card that was still starting";
    env.audio->startPacing(std::chrono::milliseconds(1), 64, 0.1f);
    EXPECT_TRUE(EngineTestEnv::waitUntil([&] { return engine->getStatus().at("ch1").peak > 0.0f; }));
    // With a no-audio time of 5 ms a slow build (ThreadSanitizer) may show the card's missing
    // audio between two blocks; what counts is that the card ends up recording without a fault.
    EXPECT_TRUE(EngineTestEnv::waitUntil([&] { return engine->getStatus().at("ch1").error.empty(); }))
        << engine->getStatus().at("ch1").error;
    engine.reset();
    env.audio->stopPacing();
}

} // namespace
