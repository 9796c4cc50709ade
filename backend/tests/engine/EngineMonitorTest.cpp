// Monitoring: the live listeners of a channel and the channel played on a local output.
#include "engine/MonitorListeners.h"
#include "engine/MonitorPlayback.h"
#include "kit/EngineTestEnv.h"
#include "kit/LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using Poco::Message;

namespace {

const std::string input = "vexmora.logger.ch1";
const std::string output = MonitorPlayback::streamName;

// A ramp, so that a lost, repeated or reordered sample shows.
std::vector<float> ramp(std::size_t count, float from)
{
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i)
        samples[i] = from + static_cast<float>(i) * 1e-5f;
    return samples;
}

struct MonitorEnv {
    explicit MonitorEnv(const std::string& playbackDevice, int channels = 2, std::vector<FakeAudio::Device> outputs = {
                            {"Built-in Output", 0, 2}, {"Speakers (USB Audio)", 0, 2}})
    {
        env.audio->addDevice({"Line In", 2});
        for (const auto& d : outputs)
            env.audio->addDevice(d);
        env.writeSettingsFile(R"({"playbackDevice":")" + playbackDevice + R"(","channels":[{"id":"ch1","channels":)"
                              + std::to_string(channels) + "}]}");
        engine = env.makeEngine();
        engine->applySettings();
    }
    std::vector<FakeAudio::StreamInfo> outputStreams() const
    {
        std::vector<FakeAudio::StreamInfo> found;
        for (const auto& s : env.audio->openStreams())
            if (s.output)
                found.push_back(s);
        return found;
    }

    EngineTestEnv env;
    std::unique_ptr<AudioEngine> engine;
};

} // namespace

TEST(EngineMonitorTest, SamplesBecomeClampedInt16TowardZero)
{
    struct Case {
        float in;
        std::int16_t out;
    };
    const Case cases[] = {{1.5f, 32767},  {-1.5f, -32767}, {0.5f, 16383}, {-0.5f, -16383},
                          {0.0f, 0},      {1.0f, 32767},   {std::numeric_limits<float>::quiet_NaN(), 0},
                          {std::numeric_limits<float>::infinity(), 32767}};
    // One buffer for every call, as a capture thread keeps it: each result stands alone.
    std::vector<std::int16_t> out;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        MonitorListeners::toStereoInt16(&c.in, 1, 2, out);
        EXPECT_EQ(out, std::vector<std::int16_t>{c.out});
        MonitorListeners::toStereoInt16(&c.in, 1, 1, out);
        EXPECT_EQ(out, (std::vector<std::int16_t>{c.out, c.out}));
    }
    const std::vector<float> mono(1024, 0.25f);
    MonitorListeners::toStereoInt16(mono.data(), mono.size(), 1, out);
    EXPECT_EQ(out.size(), 2048u);
    MonitorListeners::toStereoInt16(mono.data(), 3, 2, out);
    EXPECT_EQ(out, (std::vector<std::int16_t>{8191, 8191, 8191}));
}

namespace {
// Every block queued for the listener now, without waiting.
std::vector<MonitorListener::Block> queued(MonitorListener& listener)
{
    std::vector<MonitorListener::Block> blocks;
    listener.take(blocks, std::chrono::milliseconds(0));
    return blocks;
}
} // namespace

TEST(EngineMonitorTest, ListenersGetTheirChannelsBlocksUntilRemoved)
{
    MonitorEnv m("", 1);
    kit::LogCapture log{{"AudioEngine"}};
    EXPECT_EQ(m.engine->addMonitorListener("", 48000), nullptr);
    EXPECT_EQ(log.countExact(Message::PRIO_WARNING, "Refusing monitor-audio listener with an empty channel id"), 1u);

    const auto first = m.engine->addMonitorListener("ch1", 48000);
    const auto second = m.engine->addMonitorListener("ch1", 48000);
    const auto other = m.engine->addMonitorListener("ch2", 48000);
    EXPECT_EQ((std::vector<std::uint64_t>{first->id(), second->id(), other->id()}),
              (std::vector<std::uint64_t>{1, 2, 3}));

    ASSERT_TRUE(m.env.audio->deliverSamples(input, {0.5f, -1.5f}));
    ASSERT_TRUE(m.env.audio->deliverSamples(input, {1.5f}));
    const std::vector<MonitorListener::Block> expected{{16383, 16383, -32767, -32767}, {32767, 32767}};
    EXPECT_EQ(queued(*first), expected);
    EXPECT_EQ(queued(*second), expected);
    EXPECT_TRUE(queued(*other).empty());
    EXPECT_FALSE(first->rateChanged());

    // Removed ids are not handed out again, and a removed listener hears nothing more even
    // while someone still holds it.
    m.engine->removeMonitorListener(second->id());
    m.engine->removeMonitorListener(999);
    ASSERT_TRUE(m.env.audio->deliverSamples(input, {0.1f}));
    EXPECT_TRUE(queued(*second).empty());
    EXPECT_EQ(queued(*first).size(), 1u);
    EXPECT_EQ(m.engine->addMonitorListener("ch1", 48000)->id(), 4u);
}

TEST(EngineMonitorTest, TheOutputPlaysEveryFrameWholeOnceItHoldsItsCushion)
{
    MonitorEnv m("speakers");
    kit::LogCapture log{{"AudioEngine"}};
    EXPECT_TRUE(m.engine->setMonitoring("ch1", true));
    const auto streams = m.outputStreams();
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0].deviceName, "Speakers (USB Audio)");
    EXPECT_EQ(streams[0].params.sampleRate, 48000);
    EXPECT_EQ(streams[0].params.channels, 2);
    EXPECT_EQ(log.countExact(Message::PRIO_INFORMATION, "Monitoring playback started on device: Speakers (USB Audio)"),
              1u);

    // Nothing queued yet: silence, every sample written.
    const auto idle = m.env.audio->pull(output, 1024);
    ASSERT_TRUE(idle);
    EXPECT_EQ(*idle, std::vector<float>(2048, 0.0f));

    // Blocks of mixed sizes up to just short of the cushion (the largest block, and the
    // lateness allowed beyond it): silence still, nothing lost.
    const std::size_t cushion = 1152 + 48 * MonitorPlayback::latenessMs; // frames
    std::vector<float> sent;
    const auto send = [&](unsigned frames) {
        const auto block = ramp(frames * 2, 0.1f + static_cast<float>(sent.size()) * 1e-5f);
        ASSERT_TRUE(m.env.audio->deliverSamples(input, block));
        sent.insert(sent.end(), block.begin(), block.end());
    };
    for (int i = 0; sent.size() / 2 + 1152 < cushion; ++i)
        send(i % 2 ? 1152u : 480u);
    const auto gathering = m.env.audio->pull(output, 1024);
    ASSERT_TRUE(gathering);
    EXPECT_EQ(*gathering, std::vector<float>(2048, 0.0f));

    // One more block fills the cushion: every frame plays from the first, whole and in order,
    // then silence, not stale audio.
    send(1152);
    std::vector<float> played;
    while (played.size() < sent.size() + 2048) {
        const auto buffer = m.env.audio->pull(output, 1024);
        ASSERT_TRUE(buffer);
        played.insert(played.end(), buffer->begin(), buffer->end());
    }
    EXPECT_TRUE(std::equal(sent.begin(), sent.end(), played.begin()));
    EXPECT_TRUE(std::all_of(played.begin() + static_cast<std::ptrdiff_t>(sent.size()), played.end(),
                            [](float x) { return x == 0.0f; }));

    // Run dry, it gathers the cushion again before it plays on.
    send(480);
    const auto dry = m.env.audio->pull(output, 256);
    ASSERT_TRUE(dry);
    EXPECT_EQ(*dry, std::vector<float>(512, 0.0f));

    // Off for another channel changes nothing; off for this one ends the output.
    EXPECT_TRUE(m.engine->setMonitoring("ch2", false));
    EXPECT_EQ(m.engine->monitoredChannel(), "ch1");
    EXPECT_EQ(m.outputStreams().size(), 1u);
    EXPECT_TRUE(m.engine->setMonitoring("ch1", false));
    EXPECT_EQ(m.engine->monitoredChannel(), "");
    EXPECT_TRUE(m.outputStreams().empty());
}

TEST(EngineMonitorTest, TheOutputDeviceAndFormatFollowTheSettingAndTheDevice)
{
    struct Case {
        const char* what;
        std::string playbackDevice;
        int channels;
        std::vector<FakeAudio::Device> outputs;
        std::vector<float> block; // one frame of the channel, delivered 480 times
        std::string device;       // empty: no output opens
        int rate;
        std::vector<float> frame; // what a played frame holds
    };
    const std::vector<Case> cases = {
        {"no match takes the default output", "studio monitors", 2, {{"Built-in Output", 0, 2}, {"Speakers", 0, 2}},
         {0.2f, 0.4f}, "Built-in Output", 48000, {0.2f, 0.4f}},
        {"stereo on a mono output is mixed down", "mono", 2, {{"Mono Speaker", 0, 1}}, {0.2f, 0.4f}, "Mono Speaker",
         48000, {0.3f}},
        {"mono on a stereo output is heard on both sides", "speakers", 1, {{"Speakers", 0, 2}}, {0.25f}, "Speakers",
         48000, {0.25f, 0.25f}},
        {"a refused rate opens at the device's own", "speakers", 2, {{"Speakers", 0, 2, 44100, {48000}}},
         {0.5f, -0.5f}, "Speakers", 44100, {0.5f, -0.5f}},
        {"an empty setting plays nothing", "", 2, {{"Speakers", 0, 2}}, {0.5f, 0.5f}, "", 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MonitorEnv m(c.playbackDevice, c.channels, c.outputs);
        kit::LogCapture log{{"AudioEngine"}};
        EXPECT_TRUE(m.engine->setMonitoring("ch1", true));
        EXPECT_EQ(m.engine->monitoredChannel(), "ch1");
        const auto streams = m.outputStreams();
        if (c.device.empty()) {
            EXPECT_TRUE(streams.empty());
            EXPECT_TRUE(log.lines().empty());
            continue;
        }
        ASSERT_EQ(streams.size(), 1u);
        EXPECT_EQ(streams[0].deviceName, c.device);
        EXPECT_EQ(streams[0].params.sampleRate, c.rate);
        std::vector<float> block;
        for (int i = 0; i < 480; ++i)
            block.insert(block.end(), c.block.begin(), c.block.end());
        for (int i = 0; i * 480 <= 480 + 48 * MonitorPlayback::latenessMs; ++i) // a cushion's worth at 48 kHz
            ASSERT_TRUE(m.env.audio->deliverSamples(input, block));
        const auto buffer = m.env.audio->pull(output, 400);
        ASSERT_TRUE(buffer);
        // The first frame of a resampled output starts from the silence before.
        for (std::size_t i = c.frame.size(); i < buffer->size(); ++i)
            EXPECT_NEAR((*buffer)[i], c.frame[i % c.frame.size()], 1e-6) << "sample " << i;
    }
}

TEST(EngineMonitorTest, ResamplingKeepsThePaceOfTheChannel)
{
    MonitorEnv m("speakers", 1, {{"Speakers", 0, 1, 44100, {48000}}});
    ASSERT_TRUE(m.engine->setMonitoring("ch1", true));
    // 300 ms of a 1 kHz sine in blocks of 480 frames at 48 kHz: more than the cushion.
    std::size_t n = 0;
    for (int b = 0; b < 30; ++b) {
        std::vector<float> block(480);
        for (float& x : block)
            x = static_cast<float>(0.5 * std::sin(2 * M_PI * 1000.0 * static_cast<double>(n++) / 48000.0));
        ASSERT_TRUE(m.env.audio->deliverSamples(input, block));
    }
    const auto played = m.env.audio->pull(output, 4410);
    ASSERT_TRUE(played);
    // 4410 frames at 44.1 kHz, each where the channel's sine was at that moment.
    for (std::size_t i = 1; i < 4400; ++i) {
        const double expected = 0.5 * std::sin(2 * M_PI * 1000.0 * (static_cast<double>(i) - 44100.0 / 48000.0)
                                               / 44100.0);
        ASSERT_NEAR((*played)[i], expected, 0.02) << "frame " << i;
    }
}
