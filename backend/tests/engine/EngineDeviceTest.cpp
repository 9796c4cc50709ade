// Which sound card a channel records from, at its open and at every restart: the configured
// device or none, never another one.
#include "kit/EngineTestEnv.h"
#include "kit/LogCapture.h"

#include <gtest/gtest.h>

using Poco::Message;

namespace {

const std::string usb = "Microphone (USB Audio CODEC)";
const std::string usb2 = "Microphone (2- USB Audio CODEC)";
const std::string stream = "vexmora.logger.ch1";

std::vector<std::string> openDevices(FakeAudio& audio)
{
    std::vector<std::string> names;
    for (const auto& s : audio.openStreams())
        names.push_back(s.deviceName);
    return names;
}

TEST(EngineDeviceTest, TheConfiguredNameChoosesOneDeviceOrNone)
{
    struct Case {
        const char* what;
        std::vector<FakeAudio::Device> devices;
        std::string deviceName;
        std::string opened; // empty: nothing opens
        std::string error;
    };
    const std::vector<Case> cases = {
        {"a unique part of a name, any case", {{usb, 2}, {"Line In", 2}}, "usb", usb, ""},
        {"an equal name wins over longer names that contain it", {{"Mic Array", 2}, {"Mic", 2}}, "MIC", "Mic", ""},
        {"the full name of one of two siblings", {{usb2, 2}, {usb, 2}}, "microphone (usb audio codec)", usb, ""},
        {"a device without inputs does not count", {{"USB Speakers", 0, 2}, {usb, 2}}, "usb", usb, ""},
        {"an empty name takes the default input", {{"Line In", 2}, {usb, 2}}, "", "Line In", ""},
        {"a part of two siblings' names", {{usb, 2}, {usb2, 2}}, "usb audio", "",
         "Configured input device 'usb audio' is an ambiguous device name: it matches '" + usb + "', '" + usb2
             + "'. Enter the full name of one of them for this channel; refusing to guess which source to record."},
        {"two devices of the same name", {{"Line In", 2}, {"line in", 1}}, "Line In", "",
         "Configured input device 'Line In' is an ambiguous device name: it matches 'Line In', 'line in'. Enter the "
         "full name of one of them for this channel; refusing to guess which source to record."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EngineTestEnv env;
        for (const auto& d : c.devices)
            env.audio->addDevice(d);
        env.writeSettingsFile(R"({"channels":[{"id":"ch1","deviceName":")" + c.deviceName + R"("}]})");
        auto engine = env.makeEngine();
        std::string error;
        EXPECT_EQ(engine->startRecording("ch1", "", 2, 48000, 24, &error), c.error.empty());
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(openDevices(*env.audio), c.opened.empty() ? std::vector<std::string>{}
                                                             : std::vector<std::string>{c.opened});
        EXPECT_EQ(engine->getStatus()["ch1"].source, c.opened) << "the status names the device the open chose";
    }
}

TEST(EngineDeviceTest, ARefusedRateIsRetriedOnceAtTheDevicesPreferredRate)
{
    struct Case {
        const char* what;
        int preferred;
        std::vector<int> refused;
        int runsAt; // 0: the open fails
        std::vector<std::string> warnings;
    };
    const std::string failed = "Channel ch1: openStream at 44100 Hz failed (invalid parameter -- 44100 Hz is not "
                               "supported by Line In); retrying at the device's preferred ";
    const std::vector<Case> cases = {
        {"an unsupported preference is normalised", 96000, {44100}, 48000,
         {failed + "96000 Hz",
          "Channel ch1: the device prefers 96000 Hz, which this engine does not support (32000, 44100 or 48000 only "
          "-- the MPEG writers cannot encode anything else); asking for 48000 Hz instead"}},
        {"a supported preference is taken as it is", 32000, {44100}, 32000, {failed + "32000 Hz"}},
        {"the preference is the refused rate: no retry", 44100, {44100}, 0, {}},
        {"no preference: no retry", 0, {44100}, 0, {}},
        {"both refused: the open fails after the retry", 48000, {44100, 48000}, 0, {failed + "48000 Hz"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EngineTestEnv env;
        kit::LogCapture log{{"AudioEngine"}};
        FakeAudio::Device device{"Line In", 2, 0, c.preferred, c.refused};
        env.audio->addDevice(device);
        env.writeSettingsFile(R"({"channels":[{"id":"ch1","deviceName":"line","sampleRate":44100}]})");
        auto engine = env.makeEngine();
        std::string error;
        ASSERT_EQ(engine->startRecording("ch1", "", 2, 48000, 24, &error), c.runsAt != 0) << error;
        std::vector<std::string> warnings;
        for (const auto& line : log.lines())
            if (line.priority == Message::PRIO_WARNING)
                warnings.push_back(line.text);
        EXPECT_EQ(warnings, c.warnings);
        if (c.runsAt) {
            EXPECT_EQ(engine->getStatus().at("ch1").sampleRate, c.runsAt);
            EXPECT_EQ(env.audio->openStreams().at(0).params.sampleRate, c.runsAt);
        } else {
            EXPECT_EQ(error.rfind("cannot open input device 'Line In': invalid parameter -- ", 0), 0u) << error;
        }
    }
}

// A watched channel: short no-audio, silent-reopen and restart intervals, audio paced by
// the fake.
class EngineRestartTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        seams = env.seams();
        seams.timings.noAudioAfter = std::chrono::milliseconds(100);
        seams.timings.silentReopenAfter = std::chrono::milliseconds(1000);
        seams.timings.soundcardRestartInterval = std::chrono::milliseconds(150);
        seams.timings.segmentOpenInterval = std::chrono::milliseconds(20);
    }

    void start(const std::string& deviceName)
    {
        env.writeSettingsFile(R"({"channels":[{"id":"ch1","deviceName":")" + deviceName + R"("}]})");
        engine = env.makeEngine(seams);
        engine->applySettings();
        ASSERT_TRUE(env.audio->waitForRunning(stream, std::chrono::seconds(2)));
    }

    void TearDown() override
    {
        env.audio->stopPacing();
        engine.reset();
    }

    EngineTestEnv env;
    kit::LogCapture log{{"AudioEngine"}};
    AudioEngine::Seams seams;
    std::unique_ptr<AudioEngine> engine;
};

TEST_F(EngineRestartTest, AnUnpluggedCardStaysDownUntilItReturnsAndNoSiblingIsTaken)
{
    env.audio->addDevice({usb, 2});
    env.audio->addDevice({"Line In", 2});
    start("codec");
    env.audio->startPacing(std::chrono::milliseconds(5), 240, 0.5f);

    // The sibling also contains "codec", and is now the only device that does.
    env.audio->removeDevice(usb);
    env.audio->addDevice({usb2, 2});
    ASSERT_TRUE(log.waitFor("is gone; NOT substituting", 2, std::chrono::seconds(5)));
    EXPECT_GE(log.countExact(Message::PRIO_WARNING, "Channel ch1: soundcard stream is not running; re-enumerating "
                                                    "devices and attempting to reopen it..."),
              1u);
    EXPECT_EQ(log.countExact(Message::PRIO_ERROR,
                             "Channel ch1: configured input device 'codec' is gone; NOT substituting the default "
                             "device. The channel stays down until the device returns or is re-picked in the "
                             "configuration."),
              log.count("is gone; NOT substituting"));
    EXPECT_EQ(engine->getStatus().at("ch1").error,
              "Input device 'codec' is no longer present; channel is down until it returns.");
    EXPECT_TRUE(openDevices(*env.audio).empty());

    env.audio->addDevice({usb, 2});
    ASSERT_TRUE(log.waitFor("RtAudio soundcard stream successfully recovered and restarted.", 1, std::chrono::seconds(5)));
    EXPECT_EQ(openDevices(*env.audio), std::vector<std::string>{usb});
    EXPECT_TRUE(env.audio->isRunning(stream));
    // The card's first block clears what the channel showed while it was down.
    EXPECT_TRUE(EngineTestEnv::waitUntil([&] { return engine->getStatus().at("ch1").error.empty(); }))
        << engine->getStatus().at("ch1").error;
}

// A stream that runs but delivers nothing may only be late: it shows that it has no audio
// from the no-audio time on, and is reopened (on the same device) only once it has been
// silent for the silent-reopen time. What the old stream had received goes into the
// segment before anything of the new one, and the time after it is padded.
TEST_F(EngineRestartTest, ASilentCardIsReopenedOnTheSameDeviceOnlyAfterTheSilentReopenTime)
{
    env.audio->addDevice({"Line In", 2});
    env.audio->addDevice({usb, 2});
    start("usb");
    ASSERT_TRUE(engine->startRecording("ch1", "", 2, 48000, 24));
    const auto firstBlock = std::chrono::steady_clock::now();
    ASSERT_TRUE(env.audio->deliver(stream, 480, 0.25f));
    ASSERT_TRUE(env.audio->holdForStop(stream, 480, 0.5f));
    const std::string noAudio = "No audio from " + usb + ": nothing delivered for over a second";
    ASSERT_TRUE(EngineTestEnv::waitUntil([&] { return engine->getStatus().at("ch1").error == noAudio; }))
        << engine->getStatus().at("ch1").error;
    EXPECT_EQ(env.audio->opens(stream), 1) << "reopened at the no-audio time";
    EXPECT_EQ(log.count("padding"), 0u);

    ASSERT_TRUE(log.waitFor("RtAudio soundcard stream successfully recovered and restarted.", 1, std::chrono::seconds(5)));
    const double reopenedAfter = std::chrono::duration<double>(std::chrono::steady_clock::now() - firstBlock).count();
    EXPECT_GE(reopenedAfter, 1.0);
    EXPECT_EQ(log.countExact(Message::PRIO_WARNING, "Channel ch1: soundcard has delivered no audio for 1 s; "
                                                    "re-enumerating devices and attempting to reopen it..."),
              1u);
    EXPECT_EQ(env.audio->opens(stream), 2);
    EXPECT_EQ(openDevices(*env.audio), std::vector<std::string>{usb});
    ASSERT_TRUE(env.audio->deliver(stream, 480, 0.75f));
    ASSERT_TRUE(EngineTestEnv::waitUntil([&] { return engine->getStatus().at("ch1").error.empty(); }));
    ASSERT_TRUE(engine->stopRecording("ch1"));
    ASSERT_TRUE(EngineTestEnv::waitUntil([&] { return env.writers->segments().at(0).closed; }));

    // The first block, what the old stream handed over at its end, zeros for the rest of the
    // second it was silent, the new stream's block.
    const auto samples = EngineFakeWriter::samplesOf(env.writers->segments().at(0).path);
    ASSERT_GE(samples.size(), 4u * 480);
    EXPECT_EQ(std::vector<float>(samples.begin(), samples.begin() + 960), std::vector<float>(960, 0.25f));
    EXPECT_EQ(std::vector<float>(samples.begin() + 960, samples.begin() + 1920), std::vector<float>(960, 0.5f));
    EXPECT_EQ(std::vector<float>(samples.end() - 960, samples.end()), std::vector<float>(960, 0.75f));
    std::size_t zeros = 0;
    for (std::size_t i = 1920; i < samples.size() - 960; ++i)
        zeros += samples[i] == 0.0f ? 1 : 0;
    EXPECT_EQ(zeros, samples.size() - 2880) << "only zeros between the old stream's audio and the new one's";
    const double padded = static_cast<double>(zeros / 2) / 48000.0;
    EXPECT_GT(padded, reopenedAfter - 0.3);
    EXPECT_NEAR(engine->getStatus().at("ch1").paddedSeconds, padded, 1e-3);
}

TEST_F(EngineRestartTest, AFormatImposedByTheReturningCardStartsANewSegment)
{
    env.audio->addDevice({usb, 2});
    start("usb");
    ASSERT_TRUE(engine->startRecording("ch1", "", 2, 48000, 24));
    env.audio->startPacing(std::chrono::milliseconds(5), 240, 0.5f);
    ASSERT_TRUE(EngineTestEnv::waitUntil([&] { return !env.writers->segments().empty(); }));

    env.audio->removeDevice(usb);
    env.audio->addDevice({usb, 1, 0, 44100, {48000}});
    ASSERT_TRUE(log.waitFor("RtAudio soundcard stream successfully recovered and restarted.", 1, std::chrono::seconds(5)));
    ASSERT_TRUE(EngineTestEnv::waitUntil([&] { return env.writers->segments().size() == 2; }));
    const auto segments = env.writers->segments();
    EXPECT_TRUE(segments[0].closed);
    EXPECT_EQ(segments[0].sampleRate, 48000);
    EXPECT_EQ(segments[0].channels, 2);
    EXPECT_EQ(segments[1].sampleRate, 44100);
    EXPECT_EQ(segments[1].channels, 2) << "the channel's own count, the one input copied to both";
    EXPECT_EQ(log.countExact(Message::PRIO_WARNING, "Channel ch1: device '" + usb
                                                    + "' now offers 1 input channel(s); the card '" + usb
                                                    + "' has 1 input channel; recorded as 2 channels, the input "
                                                      "copied to each"),
              1u);
    EXPECT_EQ(log.countExact(Message::PRIO_WARNING,
                             "Channel ch1: restart openStream at 48000 Hz failed (invalid parameter -- 48000 Hz is not "
                             "supported by " + usb + "); retrying at the device's preferred 44100 Hz"),
              1u);
    EXPECT_EQ(log.countExact(Message::PRIO_WARNING,
                             "Channel ch1: capture format changed under the open segment (48000 Hz / 2 ch -> 44100 Hz / "
                             "2 ch) -- closing '" + segments[0].path
                                 + "' and starting a new one, so no file mixes two formats"),
              1u);
    const auto status = engine->getStatus().at("ch1");
    EXPECT_EQ(status.sampleRate, 44100);
    EXPECT_EQ(status.channels, 2);
}

} // namespace
