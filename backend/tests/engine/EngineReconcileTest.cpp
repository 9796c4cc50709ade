// applySettings: which channels run, which are reopened and which are left alone after a
// change of the settings.
#include "kit/EngineEventLog.h"
#include "kit/LogCapture.h"
#include "kit/EngineTestEnv.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

using Poco::Message;

namespace {

const std::string kCh1 = R"({"id":"ch1","name":"One","deviceName":"usb"})";
const std::string kCh2 = R"({"id":"ch2","deviceName":"studio"})";
const std::string kCh3 = R"({"id":"ch3","sourceType":"stream","streamUrl":"rtsp://user:secret@cam.example/live"})";

std::string list(const std::vector<std::string>& objects)
{
    std::string text = "[";
    for (const auto& o : objects)
        text += (text.size() > 1 ? "," : "") + o;
    return text + "]";
}

class Reconcile {
public:
    explicit Reconcile(const std::string& channels)
    {
        env.audio->addDevice({"Microphone (USB Audio CODEC)", 2});
        env.audio->addDevice({"Line In (Studio Card)", 2});
        env.writeSettingsFile("{\"channels\":" + channels + "}");
        engine = env.makeEngine();
        engine->applySettings();
    }

    // How often a channel's source was opened so far.
    int opens(const std::string& id) const
    {
        int n = env.audio->opens("vexmora.logger." + id);
        for (const auto& r : env.streams->requests())
            n += r.channelId == id ? 1 : 0;
        return n;
    }

    std::set<std::string> running() const
    {
        std::set<std::string> ids;
        for (const auto& [id, s] : engine->getStatus())
            if (s.error.empty())
                ids.insert(id);
        return ids;
    }

    EngineTestEnv env;
    std::unique_ptr<AudioEngine> engine;
};

TEST(EngineReconcileTest, ChangesOfTheSettingsGiveTheRightRunningSet)
{
    struct Case {
        const char* what;
        std::string after;
        std::set<std::string> running;
        std::set<std::string> opened; // reopened, or opened for the first time
        std::string logLine;          // information
    };
    const std::vector<Case> cases = {
        {"nothing that concerns the source changed",
         list({R"({"id":"ch1","name":"Renamed","color":"#ffffff","deviceName":"usb","recordingPath":"/tmp/x",
                   "retentionDays":3,"aes67Ip":"239.1.2.3","aes67Port":5006,"aes67PayloadType":97})",
               kCh2,
               R"({"id":"ch3","sourceType":"stream","streamUrl":"rtsp://user:secret@cam.example/live","logVideo":true})"}),
         {"ch1", "ch2", "ch3"}, {}, ""},
        {"a channel added", list({kCh1, kCh2, kCh3, R"({"id":"ch4","deviceName":"usb"})"}),
         {"ch1", "ch2", "ch3", "ch4"}, {"ch4"}, "Started standby audio monitoring for channel: ch4 (source: soundcard)"},
        {"a channel removed", list({kCh1, kCh3}), {"ch1", "ch3"}, {},
         "Stopping channel audio engine for ch2 (no longer in the channel list)"},
        {"a channel disabled", list({kCh1, R"({"id":"ch2","deviceName":"studio","enabled":false})", kCh3}),
         {"ch1", "ch3"}, {}, "Stopping channel audio engine for ch2 (disabled by user)"},
        {"a device changed", list({R"({"id":"ch1","deviceName":"studio"})", kCh2, kCh3}), {"ch1", "ch2", "ch3"},
         {"ch1"}, "Reconfiguring channel source for ch1 -> soundcard (studio)"},
        {"the sample rate changed", list({kCh1, R"({"id":"ch2","deviceName":"studio","sampleRate":44100})", kCh3}),
         {"ch1", "ch2", "ch3"}, {"ch2"}, "Successfully re-opened channel: ch2 on soundcard"},
        {"the channel count changed", list({kCh1, R"({"id":"ch2","deviceName":"studio","channels":1})", kCh3}),
         {"ch1", "ch2", "ch3"}, {"ch2"}, ""},
        {"the format word changed", list({kCh1, R"({"id":"ch2","deviceName":"studio","format":"mp3"})", kCh3}),
         {"ch1", "ch2", "ch3"}, {"ch2"}, ""},
        {"the bit depth changed", list({kCh1, R"({"id":"ch2","deviceName":"studio","format":"pcm16"})", kCh3}),
         {"ch1", "ch2", "ch3"}, {"ch2"}, ""},
        {"the bit rate changed", list({kCh1, R"({"id":"ch2","deviceName":"studio","bitrate":128})", kCh3}),
         {"ch1", "ch2", "ch3"}, {"ch2"}, ""},
        {"the stream address changed",
         list({kCh1, kCh2, R"({"id":"ch3","sourceType":"stream","streamUrl":"rtsp://user:secret@cam.example/b"})"}),
         {"ch1", "ch2", "ch3"}, {"ch3"}, "Reconfiguring channel source for ch3 -> stream (rtsp://user:***@cam.example/b)"},
        {"the source type changed",
         list({kCh1, R"({"id":"ch2","sourceType":"stream","streamUrl":"udp://239.0.0.1:1234"})", kCh3}),
         {"ch1", "ch2", "ch3"}, {"ch2"}, "Reconfiguring channel source for ch2 -> stream (udp://239.0.0.1:1234)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        kit::LogCapture log{{"AudioEngine"}};
        Reconcile r(list({kCh1, kCh2, kCh3}));
        ASSERT_EQ(r.running(), (std::set<std::string>{"ch1", "ch2", "ch3"}));
        std::map<std::string, int> before;
        for (const char* id : {"ch1", "ch2", "ch3", "ch4"})
            before[id] = r.opens(id);

        r.env.setChannels(c.after);
        r.engine->applySettings();
        r.engine->applySettings(); // a second run changes nothing more

        EXPECT_EQ(r.running(), c.running);
        for (const char* id : {"ch1", "ch2", "ch3", "ch4"}) {
            SCOPED_TRACE(id);
            EXPECT_EQ(r.opens(id) - before[id], c.opened.count(id) ? 1 : 0);
        }
        if (!c.logLine.empty()) {
            EXPECT_EQ(log.countExact(Message::PRIO_INFORMATION, c.logLine), 1);
        }
        EXPECT_EQ(log.count("secret"), 0);
    }
}

// A device that has fewer inputs than configured (recorded in the channel's count anyway) must
// not be cut by every settings read or event-stream connect.
TEST(EngineReconcileTest, ADeviceImposedFormatIsNotAChange)
{
    Reconcile r(R"([{"id":"mono","deviceName":"mono mic","channels":2}])");
    r.env.audio->addDevice({"Mono Mic", 1});
    r.engine->applySettings();
    ASSERT_EQ(r.engine->getStatus().at("mono").formatChange.empty(), false);
    for (int i = 0; i < 3; ++i)
        r.engine->applySettings();
    EXPECT_EQ(r.opens("mono"), 1);
}

TEST(EngineReconcileTest, ARecordingSurvivesAReopenAndStaysInTheStateFile)
{
    Reconcile r(list({kCh1, kCh2}));
    ASSERT_TRUE(r.engine->startRecording("ch1", "", 2, 48000, 24));
    EngineEventLog events(r.env.bus);
    const std::string statePath = r.engine->recordingStatePath();

    r.env.setChannels(list({R"({"id":"ch1","deviceName":"studio"})", kCh2}));
    r.engine->applySettings();

    EXPECT_TRUE(r.engine->isRecording("ch1"));
    EXPECT_EQ(r.env.audio->openStreams().back().deviceName, "Line In (Studio Card)");
    EXPECT_NE(EngineTestEnv::readFile(statePath).find("\"ch1\""), std::string::npos);
    EXPECT_TRUE(events.take().empty()); // for the clients nothing changed
}

TEST(EngineReconcileTest, AFailedReopenKeepsTheRecordingUntilTheSourceIsBack)
{
    kit::LogCapture log{{"AudioEngine"}};
    Reconcile r(list({kCh1}));
    ASSERT_TRUE(r.engine->startRecording("ch1", "", 2, 48000, 24));
    EngineEventLog events(r.env.bus);
    const std::string statePath = r.engine->recordingStatePath();

    r.env.setChannels(R"([{"id":"ch1","deviceName":"spare"}])");
    r.engine->applySettings();
    const std::string error = "Configured input device 'spare' not found. Available inputs: 'Microphone (USB Audio "
                              "CODEC)', 'Line In (Studio Card)'. Re-pick the device for this channel; refusing to "
                              "record from a different source than configured.";
    EXPECT_EQ(log.countExact(Message::PRIO_ERROR, "Failed to re-open channel ch1: " + error), 1);
    EXPECT_FALSE(r.engine->isRecording("ch1"));
    EXPECT_NE(EngineTestEnv::readFile(statePath).find("\"ch1\""), std::string::npos);
    events.take();

    r.env.audio->addDevice({"Spare Interface", 2});
    r.engine->applySettings();
    EXPECT_TRUE(r.engine->isRecording("ch1"));
    EXPECT_EQ(events.take(), (std::vector<std::string>{
                                 R"({"channelId":"ch1","error":"","type":"channelError"})",
                                 R"({"channelId":"ch1","recording":true,"type":"state"})",
                             }));
    EXPECT_EQ(log.countExact(Message::PRIO_INFORMATION, "Recording resumed for channel: ch1"), 1);
    EXPECT_NE(EngineTestEnv::readFile(statePath).find("\"ch1\""), std::string::npos);
}

TEST(EngineReconcileTest, AnOpenErrorIsPublishedKeptAndClearedByASuccessfulOpen)
{
    kit::LogCapture log{{"AudioEngine"}};
    EngineTestEnv env;
    env.writeSettingsFile(R"({"channels":[{"id":"ch1","deviceName":"usb"},{"id":"ch2","deviceName":"usb"}]})");
    auto engine = env.makeEngine();
    EngineEventLog events(env.bus);

    engine->applySettings();
    EXPECT_EQ(events.take(), (std::vector<std::string>{
                                 R"({"channelId":"ch1","error":"No audio devices found: the sound server offers no input. For the service, name the card in /etc/vexmora-logger/pulse.pa.d/ (see the README), then choose it as this channel's device","type":"channelError"})",
                                 R"({"channelId":"ch2","error":"No audio devices found: the sound server offers no input. For the service, name the card in /etc/vexmora-logger/pulse.pa.d/ (see the README), then choose it as this channel's device","type":"channelError"})",
                             }));
    EXPECT_EQ(log.countExact(Message::PRIO_ERROR, "Channel ch1 could not be opened: No audio devices found: the sound server offers no input. For the service, name the card in /etc/vexmora-logger/pulse.pa.d/ (see the README), then choose it as this channel's device"), 1);
    EXPECT_EQ(log.countExact(Message::PRIO_ERROR, "_openChannelStreamLocked failed for ch1: No audio devices found: the sound server offers no input. For the service, name the card in /etc/vexmora-logger/pulse.pa.d/ (see the README), then choose it as this channel's device"), 1);
    const auto status = engine->getStatus();
    ASSERT_EQ(status.size(), 2u);
    EXPECT_EQ(status.at("ch1").error, "No audio devices found: the sound server offers no input. For the service, name the card in /etc/vexmora-logger/pulse.pa.d/ (see the README), then choose it as this channel's device");
    EXPECT_EQ(status.at("ch1").deviceName, "");
    EXPECT_EQ(status.at("ch1").hasVideo, -1);

    // Disabling keeps the error entry; a successful open clears it.
    env.setChannels(R"([{"id":"ch1","deviceName":"usb"},{"id":"ch2","deviceName":"usb","enabled":false}])");
    env.audio->addDevice({"USB Mic", 2});
    engine->applySettings();
    EXPECT_EQ(events.take(), std::vector<std::string>{R"({"channelId":"ch1","error":"","type":"channelError"})"});
    EXPECT_EQ(log.countExact(Message::PRIO_INFORMATION, "Started standby audio monitoring for channel: ch1 (source: soundcard)"),
              1);
    EXPECT_EQ(engine->getStatus().at("ch1").error, "");
    EXPECT_EQ(engine->getStatus().at("ch2").error, "No audio devices found: the sound server offers no input. For the service, name the card in /etc/vexmora-logger/pulse.pa.d/ (see the README), then choose it as this channel's device");
    EXPECT_FALSE(engine->getStatus().at("ch2").recording);
}

// The retries of a channel whose device is missing log it once, and again only when what is
// missing changes (another list of devices), not at every try.
TEST(EngineReconcileTest, AMissingDeviceIsLoggedOnceAndAgainWhenItChanges)
{
    kit::LogCapture log{{"AudioEngine"}};
    EngineTestEnv env;
    env.writeSettingsFile(R"({"channels":[{"id":"ch1","deviceName":"usb"}]})");
    auto engine = env.makeEngine();
    engine->applySettings();
    for (int i = 0; i < 3; ++i)
        engine->retryFailedChannels();
    const std::string none = "_openChannelStreamLocked failed for ch1: No audio devices found: the sound server offers no input. For the service, name the card in /etc/vexmora-logger/pulse.pa.d/ (see the README), then choose it as this channel's device";
    EXPECT_EQ(log.countExact(Message::PRIO_ERROR, none), 1u);

    env.audio->addDevice({"Desk Mic", 2});
    for (int i = 0; i < 3; ++i)
        engine->retryFailedChannels();
    EXPECT_EQ(log.count("_openChannelStreamLocked failed for ch1: Configured input device 'usb' not found. "
                        "Available inputs: 'Desk Mic'",
                        Message::PRIO_ERROR),
              1u);
    EXPECT_EQ(log.countExact(Message::PRIO_ERROR, none), 1u);
    EXPECT_EQ(engine->getStatus().at("ch1").error.rfind("Configured input device 'usb' not found.", 0), 0u);
}

// A sound server that answers late holds the run up for one start, not for one per channel:
// every channel's start is under way at once, and all of them record once they return.
TEST(EngineReconcileTest, TheChannelsOfARunStartAtOnce)
{
    constexpr int kChannels = 6;
    EngineTestEnv env;
    std::string channels;
    for (int i = 0; i < kChannels; ++i) {
        const std::string n = std::to_string(i);
        env.audio->addDevice({"Card " + n, 2});
        channels += std::string(i ? "," : "") + R"({"id":"ch)" + n + R"(","deviceName":"card )" + n + R"("})";
    }
    env.writeSettingsFile(R"({"channels":[)" + channels + "]}");
    auto engine = env.makeEngine();
    env.audio->holdStarts(true);
    std::thread opener([&] { engine->applySettings(); });
    const bool allAtOnce = env.audio->waitForHeldStart(std::chrono::seconds(20), kChannels);
    env.audio->holdStarts(false);
    opener.join();
    EXPECT_TRUE(allAtOnce) << "the starts came one after another";
    const auto status = engine->getStatus();
    ASSERT_EQ(status.size(), static_cast<std::size_t>(kChannels));
    for (int i = 0; i < kChannels; ++i) {
        EXPECT_TRUE(env.audio->isRunning("vexmora.logger.ch" + std::to_string(i))) << i;
        EXPECT_EQ(status.at("ch" + std::to_string(i)).error, "") << i;
    }
}

// A disabled channel is not opened by a start by hand (it is refused), and the settings' run
// after it opens nothing either; no recording is kept for it.
TEST(EngineReconcileTest, ADisabledChannelIsOpenedNeitherByHandNorByTheNextRun)
{
    Reconcile r(R"([{"id":"off","deviceName":"usb","enabled":false}])");
    ASSERT_TRUE(r.engine->getStatus().empty());
    EXPECT_FALSE(r.engine->startRecording("off", "", 2, 48000, 24));
    r.engine->applySettings();
    EXPECT_TRUE(r.engine->getStatus().empty());
    EXPECT_EQ(r.env.audio->opens("vexmora.logger.off"), 0);
    EXPECT_EQ(EngineTestEnv::readFile(r.engine->recordingStatePath()).find("off"), std::string::npos);
}

// A stream of a link-local host (where cloud machines hand out their credentials) or of the
// logger's own ports on this machine is never opened, however it got into the settings; the
// channel shows why, and the other channels open.
TEST(EngineReconcileTest, StreamsOfALinkLocalHostOrTheLoggersOwnPortsAreNeverOpened)
{
    Reconcile r(R"([{"id":"meta","sourceType":"stream","streamUrl":"http://169.254.169.254/latest/meta-data/"},
                    {"id":"self","sourceType":"stream","streamUrl":"http://127.0.0.1:9157/api/settings"},
                    {"id":"udp","sourceType":"stream","streamUrl":"rtsp://localhost:9263/x"},
                    {"id":"radio","sourceType":"stream","streamUrl":"rtsp://127.0.0.1:9/radio"}])");
    const auto status = r.engine->getStatus();
    EXPECT_EQ(status.at("meta").error,
              "169.254.169.254 is a link-local address (169.254.169.254); the logger sends no request there");
    EXPECT_EQ(status.at("self").error,
              "127.0.0.1:9157 is one of this logger's own ports on this machine; the logger sends no request there");
    EXPECT_EQ(status.at("udp").error,
              "localhost:9263 is one of this logger's own ports on this machine; the logger sends no request there");
    for (const char* id : {"meta", "self", "udp"})
        EXPECT_EQ(r.opens(id), 0) << id;
    EXPECT_EQ(r.opens("radio"), 1);
    EXPECT_EQ(r.running(), std::set<std::string>{"radio"});
}

} // namespace
