// The recording switch, the status snapshot and the opening of channels, on the fake sound
// system and a real event bus and settings store.
#include "kit/EngineEventLog.h"
#include "kit/LogCapture.h"
#include "kit/EngineTestEnv.h"

#include <Poco/File.h>
#include <gtest/gtest.h>

using Poco::Message;

namespace {

const char* const kUsb = "Microphone (USB Audio CODEC)";
const char* const kStudio = "Line In (Studio Card)";

std::string stateEvent(const std::string& id, bool recording)
{
    return "{\"channelId\":\"" + id + "\",\"recording\":" + (recording ? "true" : "false") + ",\"type\":\"state\"}";
}

std::string errorEvent(const std::string& id, const std::string& error)
{
    return "{\"channelId\":\"" + id + "\",\"error\":\"" + error + "\",\"type\":\"channelError\"}";
}

class EngineControlTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        env.audio->addDevice({kUsb, 2});
        env.audio->addDevice({kStudio, 2});
        env.writeSettingsFile(R"({"channels":[
            {"id":"ch1","deviceName":"usb audio"},
            {"id":"ch2","deviceName":"studio card"},
            {"id":"off","enabled":false,"deviceName":"usb"}]})");
        engine = env.makeEngine();
        events = std::make_unique<EngineEventLog>(env.bus);
    }

    EngineTestEnv env;
    kit::LogCapture log{{"AudioEngine"}};
    std::unique_ptr<AudioEngine> engine;
    std::unique_ptr<EngineEventLog> events;
};

TEST_F(EngineControlTest, RecordingSwitchFollowsTheTable)
{
    engine->applySettings();
    ASSERT_TRUE(env.audio->isRunning("vexmora.logger.ch1"));
    events->take();
    log.clear();

    struct Step {
        const char* what;
        bool start; // else stop
        std::string id;
        bool ok;
        std::string error;
        std::vector<std::string> events;
        std::string logLine;
    };
    const std::vector<Step> steps = {
        {"start a running, idle channel", true, "ch1", true, "", {stateEvent("ch1", true)},
         "Recording enabled for channel: ch1 (source: soundcard)"},
        {"start it again", true, "ch1", false, "Channel is already recording", {}, ""},
        {"stop it", false, "ch1", true, "", {stateEvent("ch1", false)},
         "Recording file output stopped for channel: ch1 (standby monitoring active)"},
        {"stop an idle channel", false, "ch1", false, "Channel is not recording", {}, ""},
        {"stop an id that does not run", false, "nope", false, "Channel is not found", {}, ""},
        {"start an id outside the channel list", true, "nope", false, "Channel is not configured", {}, ""},
        {"start a disabled channel", true, "off", false,
         "Channel is disabled in the settings (\"enabled\": false); enable it to record", {}, ""},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        std::string error = "untouched";
        const bool ok = step.start ? engine->startRecording(step.id, "ignored", 1, 44100, 16, &error)
                                   : engine->stopRecording(step.id, &error);
        EXPECT_EQ(ok, step.ok);
        EXPECT_EQ(error, step.ok ? "untouched" : step.error);
        EXPECT_EQ(events->take(), step.events);
        if (!step.logLine.empty()) {
            EXPECT_EQ(log.countExact(Message::PRIO_INFORMATION, step.logLine), 1);
        }
    }
    // An unknown id never opens a capture stream, on the default device or any other; nor
    // does a disabled channel.
    EXPECT_EQ(env.audio->opens("vexmora.logger.nope"), 0);
    EXPECT_EQ(env.audio->opens("vexmora.logger.off"), 0);
    EXPECT_FALSE(engine->isRecording("off"));
    EXPECT_FALSE(engine->isRecording("ch1"));
    EXPECT_FALSE(engine->isRecording("nope"));
}

// A channel that runs while its settings already say it is disabled (the settings' run that
// stops it has not come yet) is not switched to recording either.
TEST_F(EngineControlTest, AChannelDisabledWhileItRunsIsNotSwitchedOn)
{
    engine->applySettings();
    ASSERT_TRUE(env.audio->isRunning("vexmora.logger.ch1"));
    env.setChannels(R"([{"id":"ch1","deviceName":"usb audio","enabled":false}])");
    events->take();
    std::string error;
    EXPECT_FALSE(engine->startRecording("ch1", "", 2, 48000, 24, &error));
    EXPECT_EQ(error, "Channel is disabled in the settings (\"enabled\": false); enable it to record");
    EXPECT_FALSE(engine->isRecording("ch1"));
    EXPECT_TRUE(events->take().empty());
}

TEST_F(EngineControlTest, StartOpensAStoppedChannelInTheFormatOfItsSettings)
{
    std::string error;
    ASSERT_TRUE(engine->startRecording("ch2", "some other device", 1, 32000, 32, &error)) << error;
    EXPECT_EQ(events->take(), std::vector<std::string>{stateEvent("ch2", true)});
    EXPECT_EQ(log.countExact(Message::PRIO_INFORMATION, "Recording started for channel: ch2"), 1);

    const auto streams = env.audio->openStreams();
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0].deviceName, kStudio); // the configured device, not the argument
    EXPECT_EQ(streams[0].params.channels, 2);
    EXPECT_EQ(streams[0].params.sampleRate, 48000);
    EXPECT_EQ(streams[0].streamName, "vexmora.logger.ch2");

    // The settings run that follows finds nothing to change.
    engine->applySettings();
    EXPECT_EQ(env.audio->opens("vexmora.logger.ch2"), 1);
    EXPECT_TRUE(engine->isRecording("ch2"));
}

TEST_F(EngineControlTest, StopAllSwitchesRecordingOffAndKeepsCapturing)
{
    engine->applySettings();
    ASSERT_TRUE(engine->startRecording("ch1", "", 2, 48000, 24));
    const std::string statePath = engine->recordingStatePath();
    const std::string before = EngineTestEnv::readFile(statePath);
    ASSERT_NE(before.find("\"ch1\""), std::string::npos);
    events->take();

    engine->stopAll();

    EXPECT_EQ(events->take(), std::vector<std::string>{stateEvent("ch1", false)});
    EXPECT_FALSE(engine->isRecording("ch1"));
    EXPECT_FALSE(engine->isRecording("ch2"));
    EXPECT_TRUE(env.audio->deliver("vexmora.logger.ch1", 1024, 0.1f));
    EXPECT_TRUE(env.audio->deliver("vexmora.logger.ch2", 1024, 0.1f));
    EXPECT_EQ(engine->getStatus().size(), 2u);
    EXPECT_EQ(EngineTestEnv::readFile(statePath), before);

    // Switches still work after the shutdown began; the file stays as it was.
    EXPECT_TRUE(engine->startRecording("ch2", "", 2, 48000, 24));
    EXPECT_EQ(EngineTestEnv::readFile(statePath), before);
}

TEST_F(EngineControlTest, StatusOfEachKindOfChannel)
{
    env.audio->addDevice({"Mono Mic", 1});
    env.setChannels(R"([
        {"id":"card","deviceName":"usb audio"},
        {"id":"mono","deviceName":"mono mic"},
        {"id":"idle","sourceType":"stream"},
        {"id":"tv","sourceType":"stream","streamUrl":"udp://239.1.1.1:1234"},
        {"id":"web","sourceType":"stream","streamUrl":"http://relay:Pw-1@127.0.0.1:9/live"},
        {"id":"bad","deviceName":"missing device"}])");
    engine->applySettings();
    env.streams->setProblem("tv", "No data from udp://239.1.1.1:1234");
    env.streams->setVideoState("tv", VideoState::HasVideo);
    // The status shows a source's problem once the writer's poll told the clients.
    ASSERT_TRUE(EngineTestEnv::waitUntil([&] { return !engine->getStatus().at("tv").error.empty(); }));

    const auto status = engine->getStatus();
    ASSERT_EQ(status.size(), 6u);
    struct Row {
        std::string id;
        std::string deviceName;
        std::string source; // the device the open chose, or the address with its password masked
        int channels;
        int hasVideo;
        std::string error;
        std::string formatChange = {};
    };
    const std::vector<Row> rows = {
        {"bad", "", "", 2, -1,
         "Configured input device 'missing device' not found. Available inputs: 'Microphone (USB Audio CODEC)', "
         "'Line In (Studio Card)', 'Mono Mic'. Re-pick the device for this channel; refusing to record from a "
         "different source than configured."},
        {"card", "usb audio", kUsb, 2, 0, ""},
        {"idle", "", "", 2, -1, ""},
        {"mono", "mono mic", "Mono Mic", 2, 0, "",
         "the card 'Mono Mic' has 1 input channel; recorded as 2 channels, the input copied to each"},
        {"tv", "", "udp://239.1.1.1:1234", 2, 1, "No data from udp://239.1.1.1:1234"},
        {"web", "", "http://relay:***@127.0.0.1:9/live", 2, -1, ""},
    };
    auto it = status.begin();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.id);
        ASSERT_NE(it, status.end());
        EXPECT_EQ(it->first, row.id);
        const ChannelStatus& s = it->second;
        EXPECT_EQ(s.channelId, row.id);
        EXPECT_FALSE(s.recording);
        EXPECT_EQ(s.recordingSince, 0);
        EXPECT_EQ(s.deviceName, row.deviceName);
        EXPECT_EQ(s.source, row.source);
        EXPECT_EQ(s.channels, row.channels);
        EXPECT_EQ(s.sampleRate, 48000);
        EXPECT_EQ(s.bitDepth, 32);
        EXPECT_EQ(s.peak, 0.0f);
        EXPECT_EQ(s.rms, 0.0f);
        EXPECT_EQ(s.hasVideo, row.hasVideo);
        EXPECT_EQ(s.error, row.error);
        EXPECT_EQ(s.formatChange, row.formatChange);
        ++it;
    }
}

TEST_F(EngineControlTest, ADashStreamReportsNoVideo)
{
    env.streams->setDash(true);
    env.setChannels(R"([{"id":"dash","sourceType":"stream","streamUrl":"https://cdn.example/live.mpd"}])");
    engine->applySettings();
    env.streams->setVideoState("dash", VideoState::HasVideo);
    EXPECT_EQ(engine->getStatus().at("dash").hasVideo, 0);
}

// Every way a sound-card open can fail: the caller gets the reason, nothing stays open, the
// channel's writer thread has ended, and the reason is logged once: by the open's frame when
// the sound system gave no device to open, by the source when the device failed.
TEST(EngineOpenFailureTest, SoundCardRefusalsGiveTheirTexts)
{
    struct Case {
        const char* what;
        std::vector<FakeAudio::Device> devices;
        std::string deviceName;
        std::function<void(FakeAudio&)> rules;
        std::string error;
        bool writerStarted;
        bool deviceFailed; // the source logs it, not the frame
    };
    const std::vector<Case> cases = {
        {"no device at all", {}, "", nullptr, "No audio devices found: the sound server offers no input. For the service, name the card in /etc/vexmora-logger/pulse.pa.d/ (see the README), then choose it as this channel's device", false, false},
        {"no match, a matching device without inputs is passed over",
         {{"Speakers (USB)", 0, 2}, {"Line In", 2}}, "usb", nullptr,
         "Configured input device 'usb' not found. Available inputs: 'Line In'. Re-pick the device for this channel; "
         "refusing to record from a different source than configured.",
         false, false},
        {"no input at all", {{"Speakers", 0, 2}}, "speak", nullptr,
         "Configured input device 'speak' not found. Available inputs: (none). Re-pick the device for this channel; "
         "refusing to record from a different source than configured.",
         false, false},
        {"the default device has no input", {{"Speakers", 0, 2}}, "", nullptr, "Device 'Speakers' has no input channels",
         false, false},
        {"the open fails", {{"Line In", 2}}, "line",
         [](FakeAudio& a) { a.failOpen("Line In", AudioResult::failure(AudioResult::DriverError, "boom")); },
         "cannot open input device 'Line In': driver error -- boom", false, true},
        {"the start fails", {{"Line In", 2}}, "LINE",
         [](FakeAudio& a) { a.failStart("", AudioResult::failure(AudioResult::SystemError, "")); },
         "cannot start input device 'Line In': system error", true, true},
        {"the device list fails", {{"Line In", 2}}, "",
         [](FakeAudio& a) { a.failDeviceList(AudioResult::failure(AudioResult::DriverError, "no server")); },
         "cannot list audio devices: driver error -- no server", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EngineTestEnv env;
        kit::LogCapture log{{"AudioEngine"}};
        for (const auto& d : c.devices)
            env.audio->addDevice(d);
        if (c.rules)
            c.rules(*env.audio);
        env.writeSettingsFile(R"({"channels":[{"id":"ch1","deviceName":")" + c.deviceName + R"("}]})");
        auto engine = env.makeEngine();
        std::string error;
        EXPECT_FALSE(engine->startRecording("ch1", "", 2, 48000, 24, &error));
        EXPECT_EQ(error, c.error);
        EXPECT_TRUE(env.audio->openStreams().empty());
        EXPECT_TRUE(engine->getStatus().empty()); // a failed start is not kept as an open error
        EXPECT_EQ(log.count("Finalized writer thread for channel ch1"), c.writerStarted ? 1 : 0);
        EXPECT_EQ(log.countExact(Message::PRIO_ERROR, "_openChannelStreamLocked failed for ch1: " + c.error),
                  c.deviceFailed ? 0u : 1u);
        EXPECT_EQ(log.countExact(Message::PRIO_ERROR, "Channel ch1: " + c.error), c.deviceFailed ? 1u : 0u);
        EXPECT_FALSE(Poco::File(engine->recordingStatePath()).exists());
    }
}

TEST_F(EngineControlTest, AnUnknownSourceTypeIsAChannelErrorNotTheDefaultDevice)
{
    env.setChannels(R"([{"id":"aes","sourceType":"aes67"}])");
    engine->applySettings();
    // The settings page's own check names the value, as it would have refused it.
    const std::string text = "settings.json: channels.aes.sourceType: one of \"soundcard\", \"stream\" is expected -- "
                             "the channel starts once the value is corrected";
    EXPECT_EQ(engine->getStatus().at("aes").error, text);
    EXPECT_TRUE(env.audio->openStreams().empty());
    const auto published = events->take();
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0], errorEvent("aes", "settings.json: channels.aes.sourceType: one of \\\"soundcard\\\", "
                                              "\\\"stream\\\" is expected -- the channel starts once the value is "
                                              "corrected"));
    EXPECT_EQ(log.countExact(Message::PRIO_ERROR, "Channel aes could not be opened: " + text), 1);
}

TEST_F(EngineControlTest, StreamChannelsOpenThroughTheSourceFactory)
{
    env.setChannels(R"([
        {"id":"idle","sourceType":"stream"},
        {"id":"radio","sourceType":"stream","streamUrl":"http://user:pw@radio.example/live","logVideo":true,
         "sampleRate":44100,"channels":1}])");
    engine->applySettings();
    EXPECT_EQ(log.countExact(Message::PRIO_INFORMATION,
                        "Stream source configured for channel idle but streamUrl is empty. Waiting for URL."),
              1);
    const auto requests = env.streams->requests();
    ASSERT_EQ(requests.size(), 1u); // an empty address asks for no source
    EXPECT_EQ(requests[0].channelId, "radio");
    EXPECT_EQ(requests[0].address.url, "http://user:pw@radio.example/live");
    EXPECT_EQ(requests[0].address.kind, StreamAddressKind::Http);
    EXPECT_EQ(requests[0].sampleRate, 44100);
    EXPECT_EQ(requests[0].channels, 1);
    EXPECT_EQ(requests[0].transportMode, TransportMode::Undecided);
    EXPECT_FALSE(requests[0].teeEnabled); // not recording

    // The source's failure text is the channel's error; what the failed open started is gone.
    env.streams->failCreation("Failed to start VLC stream receiver for: http://user:***@radio.example/live");
    ASSERT_TRUE(engine->startRecording("radio", "", 2, 48000, 24));
    env.setChannels(R"([{"id":"radio","sourceType":"stream","streamUrl":"http://radio.example/other","logVideo":true}])");
    engine->applySettings();
    EXPECT_EQ(engine->getStatus().at("radio").error,
              "Failed to start VLC stream receiver for: http://user:***@radio.example/live");
    EXPECT_FALSE(env.streams->isLive("radio"));
    EXPECT_EQ(env.streams->stops(), (std::vector<std::string>{"radio:transport", "radio:decoder"}));
    const auto last = env.streams->requests().back();
    EXPECT_TRUE(last.teeEnabled); // the reopen of a recording channel that logs video
}

TEST_F(EngineControlTest, AFailingTearDownStepDoesNotStopTheOthers)
{
    env.setChannels(R"([{"id":"tv","sourceType":"stream","streamUrl":"udp://239.1.1.1:1234"}])");
    engine->applySettings();
    ASSERT_TRUE(env.streams->isLive("tv"));
    env.streams->failStops("decoder hung");
    env.setChannels(R"([{"id":"tv","sourceType":"stream","streamUrl":"udp://239.1.1.1:1234","enabled":false}])");
    engine->applySettings();
    EXPECT_EQ(log.countExact(Message::PRIO_WARNING, "Channel tv: StreamReader::stop failed: decoder hung"), 1);
    EXPECT_EQ(log.countExact(Message::PRIO_WARNING, "Channel tv: VLC stop failed: decoder hung"), 1);
    EXPECT_EQ(log.countExact(Message::PRIO_INFORMATION, "Finalized writer thread for channel tv"), 1);
    EXPECT_TRUE(engine->getStatus().empty());
}

TEST_F(EngineControlTest, LoudnessResetReachesOnlyRunningChannels)
{
    EXPECT_FALSE(engine->resetLoudness("ch1"));
    engine->applySettings();
    EXPECT_TRUE(engine->resetLoudness("ch1"));
    EXPECT_FALSE(engine->resetLoudness("nope"));
}

TEST_F(EngineControlTest, DeviceListsFilterByDirectionAndSkipWhatCannotBeQueried)
{
    env.audio->addDevice({"Speakers", 0, 2, 44100});
    env.audio->addDevice({"Headset", 1, 2});
    env.audio->failQuery("Line In (Studio Card)", AudioResult::failure(AudioResult::DriverError, "busy"));

    std::vector<std::string> inputs;
    for (const auto& d : engine->listInputDevices())
        inputs.push_back(d.name);
    EXPECT_EQ(inputs, (std::vector<std::string>{kUsb, "Headset"}));
    EXPECT_EQ(log.countExact(Message::PRIO_INFORMATION, "Skipping device that could not be queried: driver error -- busy"), 1);

    const auto outputs = engine->listOutputDevices();
    ASSERT_EQ(outputs.size(), 2u);
    EXPECT_EQ(outputs[0].name, "Speakers");
    EXPECT_EQ(outputs[0].outputChannels, 2);
    EXPECT_EQ(outputs[0].preferredSampleRate, 44100);
    EXPECT_EQ(outputs[1].name, "Headset");

    env.audio->failDeviceList(AudioResult::failure(AudioResult::NoDevicesFound, ""));
    EXPECT_TRUE(engine->listInputDevices().empty());
    EXPECT_EQ(log.countExact(Message::PRIO_ERROR, "listInputDevices failed: no devices found"), 1);
}

} // namespace
