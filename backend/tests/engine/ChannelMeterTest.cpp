// A channel's meter: the "level" text, when it is published, and the silence alarm, alone
// and through the engine's writer thread with the fake sound system and a held clock.
#include "engine/ChannelMeter.h"
#include "engine/LevelEvent.h"
#include "engine/SilenceWatch.h"
#include "kit/EngineEventLog.h"
#include "kit/EngineTestEnv.h"
#include "kit/LogCapture.h"
#include "kit/Prerequisite.h"
#include "kit/SmtpTestServer.h"

#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

#include <regex>
#include <thread>

namespace {

constexpr std::int64_t ms = 10000; // clock ticks

std::string repeat(const std::string& item, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i)
        out += (i ? "," : "") + item;
    return out;
}

TEST(LevelText, KeysInFixedOrderWithTheirDecimals)
{
    LevelFigures f;
    f.peak = 0.5f;
    f.rms = 0.25f;
    f.peakL = 0.5f;
    f.peakR = 0.125f;
    f.rmsL = 0.3f;
    f.rmsR = 0.1f;
    f.corr = -0.33333f;
    f.lufs = -23.456;
    LevelSamples samples;
    const float block[] = {0.1f, -0.2f, 0.3f, -0.4f};
    samples.take(block, 4, 2);
    std::string text;
    buildLevelText(text, "ch\"1", 1, f, -22.994, 2, samples);
    EXPECT_EQ(text, "{\"type\":\"level\",\"channelId\":\"ch\\\"1\",\"hasVideo\":1,\"peak\":0.5000,\"rms\":0.2500,"
                    "\"peakL\":0.5000,\"peakR\":0.1250,\"rmsL\":0.3000,\"rmsR\":0.1000,\"corr\":-0.3333,"
                    "\"lufs\":-23.46,\"lufsIntegrated\":-22.99,\"channels\":2,\"samplesL\":[0.100,0.300],"
                    "\"samplesR\":[-0.200,-0.400]}");

    samples.clear();
    buildLevelText(text, "ch1", -1, LevelFigures{}, std::nullopt, 1, samples);
    EXPECT_EQ(text, "{\"type\":\"level\",\"channelId\":\"ch1\",\"hasVideo\":-1,\"peak\":0.0000,\"rms\":0.0000,"
                    "\"peakL\":0.0000,\"peakR\":0.0000,\"rmsL\":0.0000,\"rmsR\":0.0000,\"corr\":0.0000,"
                    "\"lufs\":-70.00,\"lufsIntegrated\":null,\"channels\":1,\"samplesL\":[],\"samplesR\":[]}");
}

TEST(LevelText, ABlockIsDecimatedInStepsOfA32ndOfItsFrames)
{
    struct Case {
        int channels;
        std::size_t frames;
        std::size_t expected;
    };
    for (const Case c : {Case{2, 1024, 32}, Case{1, 1024, 32}, Case{2, 1100, 33}, Case{1, 20, 20}, Case{2, 63, 63}}) {
        SCOPED_TRACE(std::to_string(c.channels) + " ch, " + std::to_string(c.frames) + " frames");
        std::vector<float> block(c.frames * c.channels);
        for (std::size_t i = 0; i < block.size(); ++i)
            block[i] = static_cast<float>(i);
        LevelSamples s;
        s.take(block.data(), block.size(), c.channels);
        ASSERT_EQ(s.left.size(), c.expected);
        ASSERT_EQ(s.right.size(), c.expected);
        const std::size_t step = std::max<std::size_t>(1, c.frames / 32);
        for (std::size_t k = 0; k < c.expected; ++k) {
            EXPECT_EQ(s.left[k], block[k * step * c.channels]);
            EXPECT_EQ(s.right[k], block[k * step * c.channels + c.channels - 1]); // mono repeats the left
        }
    }
}

TEST(SilenceWatch, RaisesAfterTheDurationAndClearsOnce)
{
    // Threshold -45 dBFS, 10 s; each row is one publication.
    struct Step {
        double seconds;
        double peakDb;
        SilenceWatch::Change expected;
    };
    using C = SilenceWatch::Change;
    const std::vector<Step> steps = {
        {0.0, -30, C::None},  {1.0, -50, C::None},  // timing starts at 1 s
        {10.9, -50, C::None}, {11.0, -45.5, C::Raised},
        {12.0, -99, C::None}, {13.0, -45, C::Cleared}, // at the threshold counts as signal
        {14.0, -30, C::None}, {15.0, -60, C::None},    // timing again from 15 s
        {20.0, -40, C::None},                           // a brief rise restarts it
        {21.0, -60, C::None}, {30.9, -60, C::None}, {31.0, -60, C::Raised},
        {25.0, -60, C::None},                           // the clock went back: nothing more while active
        {26.0, -20, C::Cleared},
    };
    SilenceWatch w;
    for (const Step& s : steps) {
        SCOPED_TRACE("at " + std::to_string(s.seconds) + " s");
        EXPECT_EQ(w.evaluate(s.peakDb, static_cast<std::int64_t>(s.seconds * 1000) * ms, -45.0, 10000 * ms),
                  s.expected);
    }
}

TEST(SilenceWatch, AClockThatWentBackRestartsTheWait)
{
    SilenceWatch w;
    w.evaluate(-60, 100000 * ms, -45, 10000 * ms);
    EXPECT_EQ(w.evaluate(-60, 50000 * ms, -45, 10000 * ms), SilenceWatch::Change::None);
    EXPECT_EQ(w.evaluate(-60, 59000 * ms, -45, 10000 * ms), SilenceWatch::Change::None);
    EXPECT_EQ(w.evaluate(-60, 60000 * ms, -45, 10000 * ms), SilenceWatch::Change::Raised);
    EXPECT_TRUE(w.stop());
    EXPECT_FALSE(w.stop());
}

// The meter alone, with the default alarm (-45 dBFS for 10 s): a card that delivers nothing
// raises it, a loud block that a reopen handed over (not fresh: the rest of a fragment from
// before the silence) neither clears it nor holds off the next one, and the figures shown for
// that window do not clear it later either; only fresh audio above the threshold does.
TEST(ChannelMeterAlone, OnlyFreshAudioAboveTheThresholdClearsTheSilenceAlarm)
{
    ChannelMeter meter("ch1", nullptr, nullptr, nullptr, [] { return 0; });
    const std::int64_t second = 1000 * ms;
    std::int64_t now = 0;
    std::int64_t lastChunk = 0;
    meter.start(48000, now);
    const std::vector<float> loud(2 * 4800, 0.18f); // -15 dBFS
    const auto pass = [&](std::int64_t to, const std::vector<float>* block, bool fresh) {
        now = to;
        if (block) {
            meter.meter(block->data(), block->size(), 2, fresh);
            lastChunk = now;
        }
        meter.publishIfDue(now, lastChunk, 2);
    };
    pass(0, &loud, true);
    for (std::int64_t t = second; t <= 12 * second; t += second)
        pass(t, nullptr, true); // the card delivers nothing
    ASSERT_TRUE(meter.alarm().has_value());
    pass(13 * second, &loud, false); // the reopen's last audio
    EXPECT_TRUE(meter.alarm().has_value()) << "a reopen's stale audio cleared the alarm";
    EXPECT_GT(meter.peak(), 0.1f) << "its levels are still shown";
    for (std::int64_t t = 14 * second; t <= 20 * second; t += second)
        pass(t, nullptr, true);
    EXPECT_TRUE(meter.alarm().has_value()) << "a held level cleared the alarm";
    pass(21 * second, &loud, true);
    EXPECT_FALSE(meter.alarm().has_value());
}

// The engine with one stereo sound-card channel that records into fake segments, so a test
// knows when the writer thread has taken a block: its samples are written before the pass
// meters and publishes. The clock stands still unless the test moves it.
class ChannelMeterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        env.audio->addDevice({"Desk", 2});
        env.writeSettingsFile(R"({"channels":[{"id":"ch1","name":"Studio A","deviceName":"desk"}],
            "alarms":{"silenceThresholdDb":-45.5,"silenceDurationSecs":10}})");
        env.clock->hold(t0);
    }

    void start()
    {
        // The test moves the clock by seconds between blocks: the card's watchdog and the
        // silence padding would take that for a card that stopped delivering.
        AudioEngine::Seams seams = env.seams();
        seams.timings.noAudioAfter = std::chrono::hours(24);
        engine = env.makeEngine(seams);
        engine->applySettings();
        ASSERT_TRUE(env.audio->waitForRunning(stream, std::chrono::seconds(5)));
        ASSERT_TRUE(engine->startRecording("ch1", "", 2, 48000, 32));
    }

    // Delivers the block and waits until the writer thread has written it.
    void feed(const std::vector<float>& block)
    {
        written += block.size();
        ASSERT_TRUE(env.audio->deliverSamples(stream, block));
        ASSERT_TRUE(EngineTestEnv::waitUntil([&] {
            const auto s = env.writers->segments();
            return !s.empty() && s.back().samples == written;
        }));
    }
    void feed(unsigned frames, float value) { feed(std::vector<float>(2 * frames, value)); }

    // Moves the clock on and waits for the publication that follows, seen in the status.
    void publishAfter(std::int64_t ticks, float expectedPeak)
    {
        env.clock->advance(ticks);
        ASSERT_TRUE(EngineTestEnv::waitUntil([&] { return engine->getStatus()["ch1"].peak == expectedPeak; }))
            << "peak " << engine->getStatus()["ch1"].peak;
    }

    // The window of a first block goes out, so the writer thread runs and the window is
    // empty again: the next block's pass publishes once 80 ms have passed.
    void firstWindow()
    {
        feed(256, 0.01f);
        publishAfter(80 * ms, 0.01f);
        log->take();
    }

    std::vector<std::string> eventsOfType(const std::string& type)
    {
        std::vector<std::string> out;
        for (const std::string& e : log->take())
            if (e.find("\"type\":\"" + type + "\"") != std::string::npos)
                out.push_back(e);
        return out;
    }

    const std::int64_t t0 = EngineTestClock::utcTicks(2026, 3, 29, 14, 0, 0);
    const std::string stream = "vexmora.logger.ch1";
    EngineTestEnv env;
    std::unique_ptr<EngineEventLog> log = std::make_unique<EngineEventLog>(env.bus, true);
    std::unique_ptr<AudioEngine> engine;
    std::uint64_t written = 0;
};

TEST_F(ChannelMeterTest, TheLevelTextOfABlock)
{
    // 64 frames: L climbs 0.125 ... 1.0 in eights, R is its negative.
    std::vector<float> block;
    for (int f = 0; f < 64; ++f) {
        const float l = static_cast<float>(f % 8 + 1) / 8.0f;
        block.push_back(l);
        block.push_back(-l);
    }
    start();
    firstWindow();
    env.clock->advance(80 * ms);
    feed(block); // the pass that takes it publishes, with its samples
    ASSERT_TRUE(EngineTestEnv::waitUntil([&] { return engine->getStatus()["ch1"].peak == 1.0f; }));

    const auto levels = eventsOfType("level");
    ASSERT_EQ(levels.size(), 1u);
    const std::regex lufs("\"lufs\":(-?[0-9]+\\.[0-9]{2}),");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(levels[0], m, lufs)) << levels[0];
    EXPECT_LT(std::stod(m[1]), 0.0);
    EXPECT_GT(std::stod(m[1]), -70.0);
    EXPECT_EQ(std::regex_replace(levels[0], lufs, "\"lufs\":L,"),
              "{\"type\":\"level\",\"channelId\":\"ch1\",\"hasVideo\":0,\"peak\":1.0000,\"rms\":0.6312,"
              "\"peakL\":1.0000,\"peakR\":1.0000,\"rmsL\":0.6312,\"rmsR\":0.6312,\"corr\":-1.0000,"
              "\"lufs\":L,\"lufsIntegrated\":null,\"channels\":2,"
              "\"samplesL\":["
                  + repeat("0.125,0.375,0.625,0.875", 8) + "],\"samplesR\":[" + repeat("-0.125,-0.375,-0.625,-0.875", 8)
                  + "]}");
    EXPECT_NEAR(engine->getStatus()["ch1"].rms, 0.631219, 1e-6);
}

TEST_F(ChannelMeterTest, LevelsGoOutAtMostEvery80MillisecondsAndOnlyToListeners)
{
    start();
    firstWindow();
    env.clock->advance(80 * ms);
    feed(256, 0.2f); // published at once
    ASSERT_TRUE(EngineTestEnv::waitUntil([&] { return engine->getStatus()["ch1"].peak == 0.2f; }));
    for (int i = 0; i < 20; ++i)
        feed(256, i == 7 ? 0.5f : 0.3f); // within the same 80 ms: gathered into the next window
    env.clock->advance(79 * ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(engine->getStatus()["ch1"].peak, 0.2f); // not yet
    publishAfter(1 * ms, 0.5f);

    auto levels = eventsOfType("level");
    ASSERT_EQ(levels.size(), 2u);
    EXPECT_NE(levels[0].find("\"peak\":0.2000"), std::string::npos) << levels[0];
    EXPECT_NE(levels[1].find("\"peak\":0.5000"), std::string::npos) << levels[1];
    // Published by a pass that took no block.
    EXPECT_NE(levels[1].find("\"samplesL\":[],\"samplesR\":[]}"), std::string::npos) << levels[1];

    // Nobody listens: no level text, but the status still follows.
    log.reset();
    feed(256, 0.05f);
    publishAfter(80 * ms, 0.05f);
    log = std::make_unique<EngineEventLog>(env.bus, true);
    EXPECT_TRUE(eventsOfType("level").empty());
}

TEST_F(ChannelMeterTest, WithoutBlocksTheLastWindowIsHeldBack350Milliseconds)
{
    start();
    feed(256, 0.1f);
    publishAfter(80 * ms, 0.1f);
    env.clock->advance(269 * ms); // 349 ms since the last block: nothing due
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(engine->getStatus()["ch1"].peak, 0.1f);
    publishAfter(1 * ms, 0.0f); // 350 ms: an empty window, zero levels
    const auto levels = eventsOfType("level");
    ASSERT_EQ(levels.size(), 2u);
    EXPECT_NE(levels[1].find("\"peak\":0.0000,\"rms\":0.0000"), std::string::npos) << levels[1];
}

TEST_F(ChannelMeterTest, SilenceRaisesAnAlarmAfterTheDurationAndClearsWhenTheLevelReturns)
{
    start();
    feed(256, 0.001f); // -60 dBFS
    publishAfter(100 * ms, 0.001f); // the timing starts here
    feed(256, 0.0011f);
    publishAfter(9920 * ms, 0.0011f); // 9.92 s below the threshold
    EXPECT_TRUE(eventsOfType("alarm").empty());
    EXPECT_TRUE(env.notifier().pending().empty());
    EXPECT_FALSE(engine->getStatus()["ch1"].alarm);

    feed(256, 0.001f);
    publishAfter(80 * ms, 0.001f); // 10 s
    auto alarms = eventsOfType("alarm");
    ASSERT_EQ(alarms.size(), 1u);
    EXPECT_EQ(alarms[0], "{\"active\":true,\"alarmType\":\"silence\",\"channelId\":\"ch1\","
                         "\"details\":\"Silence detected (< -45 dBFS for > 10 seconds)\",\"levelDb\":-60,"
                         "\"timestamp\":" + std::to_string((t0 + 10100 * ms) / ms) + ",\"type\":\"alarm\"}");
    auto pending = env.notifier().pending();
    ASSERT_EQ(pending.size(), 1u);
    const AlarmEvent& raised = pending[0];
    EXPECT_EQ(raised.channelId, "ch1");
    EXPECT_EQ(raised.channelName, "Studio A");
    EXPECT_EQ(raised.alarmType, "silence");
    EXPECT_TRUE(raised.active);
    EXPECT_DOUBLE_EQ(raised.levelDb, -60.0);
    EXPECT_DOUBLE_EQ(raised.thresholdDb, -45.5);
    EXPECT_EQ(raised.durationSecs, 10);
    EXPECT_EQ(raised.timestamp, (t0 + 10100 * ms) / ms);
    // The status carries the raised alarm, so a page opened now still sees it.
    const auto status = engine->getStatus()["ch1"].alarm;
    ASSERT_TRUE(status);
    EXPECT_EQ(status->alarmType, "silence");
    EXPECT_EQ(status->details, raised.details);
    EXPECT_EQ(status->since, raised.timestamp);

    // Still silent: nothing more.
    feed(256, 0.0011f);
    publishAfter(5000 * ms, 0.0011f);
    EXPECT_TRUE(eventsOfType("alarm").empty());

    feed(256, 0.1f); // -20 dBFS
    publishAfter(100 * ms, 0.1f);
    alarms = eventsOfType("alarm");
    ASSERT_EQ(alarms.size(), 1u);
    EXPECT_EQ(alarms[0], "{\"active\":false,\"alarmType\":\"silence\",\"channelId\":\"ch1\","
                         "\"details\":\"Audio signal recovered\",\"levelDb\":-20,\"timestamp\":"
                             + std::to_string((t0 + 15200 * ms) / ms) + ",\"type\":\"alarm\"}");
    EXPECT_FALSE(engine->getStatus()["ch1"].alarm) << "a cleared alarm leaves the status";
    pending = env.notifier().pending();
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_FALSE(pending[1].active);
    EXPECT_EQ(pending[1].details, "Audio signal recovered");
    EXPECT_EQ(pending[1].timestamp, (t0 + 15200 * ms) / ms);
}

TEST_F(ChannelMeterTest, AStoppedChannelClearsItsActiveAlarm)
{
    start();
    feed(256, 0.001f);
    publishAfter(100 * ms, 0.001f);
    feed(256, 0.0011f);
    publishAfter(10000 * ms, 0.0011f);
    ASSERT_EQ(eventsOfType("alarm").size(), 1u);

    // The channel leaves the settings; its writer thread ends.
    env.setChannels("[]");
    engine->applySettings();
    const auto alarms = eventsOfType("alarm");
    ASSERT_EQ(alarms.size(), 1u);
    EXPECT_NE(alarms[0].find("\"active\":false"), std::string::npos) << alarms[0];
    const auto pending = env.notifier().pending();
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_FALSE(pending[1].active);
    EXPECT_EQ(pending[1].channelId, "ch1");
    EXPECT_EQ(pending[1].details, "Channel stopped; silence alarm cleared");
}

TEST_F(ChannelMeterTest, AZeroDurationCountsAsOneSecond)
{
    env.settings().update([] {
        Poco::JSON::Object::Ptr alarms = new Poco::JSON::Object;
        alarms->set("silenceThresholdDb", -45);
        alarms->set("silenceDurationSecs", 0);
        Poco::JSON::Object::Ptr patch = new Poco::JSON::Object;
        patch->set("alarms", alarms);
        return patch;
    }());
    start();
    feed(256, 0.001f);
    publishAfter(100 * ms, 0.001f);
    feed(256, 0.0011f);
    publishAfter(1000 * ms, 0.0011f);
    const auto pending = env.notifier().pending();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].durationSecs, 1);
    EXPECT_EQ(pending[0].details, "Silence detected (< -45 dBFS for > 1 seconds)");
}

} // namespace

namespace {

TEST_F(ChannelMeterTest, ALoudnessResetStartsTheIntegratedValueAfresh)
{
    auto integratedOfLast = [&] {
        const auto levels = eventsOfType("level");
        EXPECT_FALSE(levels.empty());
        const std::size_t at = levels.empty() ? std::string::npos : levels.back().find("\"lufsIntegrated\":");
        return at == std::string::npos ? std::string() : levels.back().substr(at + 17, 6);
    };
    start();
    for (int i = 0; i < 24; ++i) // 512 ms
        feed(1024, 0.1f + i * 0.001f);
    publishAfter(80 * ms, 0.1f + 23 * 0.001f);
    EXPECT_NE(integratedOfLast(), "null,\"");

    ASSERT_TRUE(engine->resetLoudness("ch1"));
    for (int i = 0; i < 18; ++i) // 384 ms: no gating block yet
        feed(1024, 0.2f + i * 0.001f);
    publishAfter(80 * ms, 0.2f + 17 * 0.001f);
    EXPECT_EQ(integratedOfLast(), "null,\"");
    feed(1024, 0.3f); // 405 ms
    publishAfter(80 * ms, 0.3f);
    EXPECT_NE(integratedOfLast(), "null,\"");
}

} // namespace

namespace {

// The same channel with the notifier running and e-mail going to the kit's SMTP server.
class ChannelAlarmMailIT : public ChannelMeterTest {
protected:
    void SetUp() override
    {
        const std::string why = kit::SmtpTestServer::unavailable();
        if (!why.empty())
            KIT_MISSING_PREREQUISITE(why);
        ChannelMeterTest::SetUp();
    }

    void mailTo(const kit::SmtpTestServer& server)
    {
        Poco::JSON::Parser parser;
        Poco::JSON::Object::Ptr patch = new Poco::JSON::Object;
        patch->set("alarms", parser.parse(R"({"silenceThresholdDb":-45.5,"silenceDurationSecs":10,"emailEnabled":true,
            "smtp":{"host":"127.0.0.1","port":)" + std::to_string(server.port())
                                          + R"(,"from":"logger@example.test","to":"ops@example.test"}})"));
        ASSERT_TRUE(env.settings().update(patch));
        env.notifier().start();
    }

    // Silence for 10 s from t0 + 100 ms: the alarm is raised at t0 + 10.1 s.
    void raiseAlarm()
    {
        feed(256, 0.001f);
        publishAfter(100 * ms, 0.001f);
        feed(256, 0.0011f);
        publishAfter(10000 * ms, 0.0011f);
    }

    kit::LogCapture notifierLog{{"AlarmNotifier"}};
};

TEST_F(ChannelAlarmMailIT, EachTransitionSendsOneMail)
{
    kit::SmtpTestServer server;
    mailTo(server);
    start();
    raiseAlarm();
    feed(256, 0.1f);
    publishAfter(2000 * ms, 0.1f); // recovered at t0 + 12.1 s
    ASSERT_TRUE(server.waitForMessages(2, std::chrono::seconds(10)));

    const auto messages = server.messages();
    EXPECT_EQ(messages[0].header("Subject"), "[ALARM] Vexmora Logger: Studio A - silence");
    EXPECT_EQ(messages[0].decodedBody(), "Vexmora Broadcast Logger Alarm Notification\n"
                                         "\n"
                                         "Status: ACTIVE (ALARM)\n"
                                         "Channel: Studio A (ch1)\n"
                                         "Alarm Type: silence\n"
                                         "Details: Silence detected (< -45 dBFS for > 10 seconds)\n"
                                         "Level: -59.172142 dBFS\n"
                                         "Timestamp: 2026-03-29 14:00:10\n");
    EXPECT_EQ(messages[1].header("Subject"), "[OK RESOLVED] Vexmora Logger: Studio A - silence");
    EXPECT_NE(messages[1].decodedBody().find("Status: RESOLVED (NORMAL)\nChannel: Studio A (ch1)\n"), std::string::npos);
    EXPECT_NE(messages[1].decodedBody().find("Timestamp: 2026-03-29 14:00:12\n"), std::string::npos);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(server.messages().size(), 2u);
}

TEST_F(ChannelAlarmMailIT, ARelayThatNeverAnswersHoldsUpNeitherTheChannelNorNotify)
{
    kit::SmtpTestServer::Options silent;
    silent.silent = true;
    kit::SmtpTestServer server(silent);
    mailTo(server);
    start();
    raiseAlarm();
    ASSERT_TRUE(server.waitForCommands(1, std::chrono::seconds(5))); // the worker is connected, waiting

    // The channel goes on: it recovers, falls silent again and publishes as usual.
    for (int i = 0; i < 50; ++i) {
        feed(256, 0.1f + 0.001f * i);
        publishAfter(80 * ms, 0.1f + 0.001f * i);
    }
    // Every caller of notify returns at once; the queue stays at 256, the oldest dropped.
    for (int i = 0; i < 300; ++i)
        env.notifier().notify(AlarmEvent{});
    EXPECT_EQ(env.notifier().pending().size(), 256u);
    EXPECT_EQ(notifierLog.count("Alarm queue full (256); dropped the oldest pending notification", Poco::Message::PRIO_WARNING),
              300u + 1u - 256u); // the recovery is queued too
    // All that happened while the first delivery was still waiting for the relay.
    EXPECT_EQ(notifierLog.count("Failed to send alarm email"), 0u);
    EXPECT_EQ(notifierLog.count("Alarm email sent"), 0u);
    server.kill();
}

} // namespace
