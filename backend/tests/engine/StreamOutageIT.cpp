// A recording stream channel whose server goes away, sends garbage (on short connections or
// on one that never ends) or stalls, through the production stream sources with short time
// constants: the status carries the problem while no audio comes and clears when audio flows
// again, the receiver claims a reconnect only once audio flows, and the segment's length
// across the outage is the wall time it covered.
#include "engine/SegmentWriterFactory.h"
#include "engine/StreamChannelSource.h"
#include "kit/EngineTestEnv.h"
#include "kit/HttpTestServer.h"
#include "kit/LogCapture.h"
#include "kit/MediaFixture.h"
#include "kit/Prerequisite.h"
#include "kit/TsFixture.h"
#include "kit/WavFile.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <iostream>
#include <mutex>
#include <random>
#include <thread>

namespace {

using namespace std::chrono_literals;
using kit::HttpTestReply;

enum class Feed { Mp3Radio, TransportStream };
enum class Outage { ConnectionDropped, Garbage, GarbageOnOneConnection, HeaderThenSilence };

struct OutageCase {
    const char* name;
    Feed feed;
    Outage outage;
};

StreamChannelConfig quickStreams()
{
    StreamChannelConfig c;
    c.readerTimings.connectTimeout = 2s;
    c.readerTimings.readTimeout = 1500ms;
    c.readerTimings.endedWait = 200ms;
    c.readerTimings.retryWait = 300ms;
    c.receiverTimings.watchdogInterval = 250ms;
    c.receiverTimings.reconnectPause = 100ms;
    c.receiverTimings.fifoStallAfterAudio = 1500ms;
    c.receiverTimings.fifoStallBeforeAudio = 2000ms;
    c.receiverTimings.urlStallAfterAudio = 1500ms;
    // libVLC holds a URL's first 2 s until it plays them (its network cache): a player given
    // no longer than that was stopped just before its audio, every connection.
    c.receiverTimings.urlStallBeforeAudio = 4000ms;
    c.receiverTimings.noDecodedAudioAfter = 2000ms;
    c.receiverTimings.reprobeInterval = 60s;
    c.probeTimeout = 500ms;
    return c;
}

std::shared_ptr<const std::string> garbage()
{
    std::mt19937 random(28);
    std::string bytes(64 * 1024, '\0');
    for (char& b : bytes)
        b = static_cast<char>(random() & 0xff);
    return std::make_shared<const std::string>(std::move(bytes));
}

class StreamOutageIT : public ::testing::TestWithParam<OutageCase> {
protected:
    void SetUp() override
    {
        if (!kit::haveFfmpeg())
            KIT_MISSING_PREREQUISITE("ffmpeg is not installed; the stream fixtures are made with it");
        env.clock->jumpTo(EngineTestClock::utcTicks(2026, 5, 12, 9, 20, 0));
    }

    // The feed at its real rate; with firstSeconds > 0 every connection closes after that much.
    HttpTestReply feed(Feed kind, double firstSeconds = 0)
    {
        HttpTestReply reply;
        double rate = 0;
        if (kind == Feed::Mp3Radio) {
            const auto& mp3 = kit::toneFixture("mp3", 2.0, 48000, 2);
            rate = mp3.bytesPerSecond();
            reply = HttpTestReply::endless(mp3.bytes, rate);
            reply.contentType = mp3.contentType;
        } else {
            const auto& ts = kit::tsFixture(2.0);
            rate = ts.bytesPerSecond();
            reply = HttpTestReply::endless(ts.bytes, rate);
        }
        if (firstSeconds > 0)
            reply.closeAfter = static_cast<size_t>(rate * firstSeconds);
        return reply;
    }

    HttpTestReply outage(Feed kind, Outage what)
    {
        switch (what) {
        case Outage::ConnectionDropped:
            return HttpTestReply::drop();
        case Outage::Garbage: {
            // A second of it per connection: a recovered server is met at the next one.
            HttpTestReply reply = HttpTestReply::stream(garbage(), 64 * 1024);
            reply.contentType = feed(kind).contentType;
            return reply;
        }
        case Outage::GarbageOnOneConnection: {
            // The server never closes it: only a client that drops it meets the recovery.
            HttpTestReply reply = HttpTestReply::endless(garbage(), 64 * 1024);
            reply.contentType = feed(kind).contentType;
            return reply;
        }
        case Outage::HeaderThenSilence: {
            HttpTestReply reply = HttpTestReply::stall();
            reply.contentType = feed(kind).contentType;
            return reply;
        }
        }
        return {};
    }

    void TearDown() override
    {
        if (HasFailure())
            for (const auto& l : log.lines())
                std::cerr << l.source << ": " << l.text << "\n";
    }

    // The production sources; every decoded block notes when it came.
    std::unique_ptr<AudioEngine> makeEngine(const StreamChannelConfig& config = quickStreams())
    {
        AudioEngine::Seams seams = env.realStreamSeams();
        seams.streamSources = [this, make = makeStreamChannelFactory(config)](
                                  const StreamSourceRequest& request, StreamPcmCallback onPcm, std::string* error) {
            return make(request,
                        [this, onPcm](const float* samples, std::uint32_t frames, std::uint32_t channels) {
                            lastBlockAt = std::chrono::steady_clock::now().time_since_epoch().count();
                            {
                                std::lock_guard<std::mutex> lock(blocksMutex);
                                blocks.push_back({std::chrono::steady_clock::now(), frames});
                            }
                            onPcm(samples, frames, channels);
                        },
                        error);
        };
        return env.makeEngine(seams);
    }

    std::string error(AudioEngine& engine) { return engine.getStatus().at("radio").error; }

    EngineTestEnv env;
    kit::HttpTestServer server;
    kit::LogCapture log{{"AudioEngine", "VlcStreamReceiver.radio", "StreamReader.radio"}};
    std::atomic<std::chrono::steady_clock::rep> lastBlockAt{0};
    struct Block {
        std::chrono::steady_clock::time_point at;
        std::uint32_t frames;
    };
    std::vector<Block> delivered()
    {
        std::lock_guard<std::mutex> lock(blocksMutex);
        return blocks;
    }
    std::mutex blocksMutex;
    std::vector<Block> blocks; // every block the source gave, when it came
};

TEST_P(StreamOutageIT, TheStatusCarriesTheProblemWhileNoAudioComesAndClearsWhenItFlows)
{
    const OutageCase& c = GetParam();
    // The first connection plays 3 s and closes; what comes next is the outage.
    server.route("/radio", feed(c.feed, 3.0));
    env.setChannels(R"([{"id":"radio","sourceType":"stream","streamUrl":")" + server.url("/radio") + R"("}])");
    auto engine = makeEngine();
    engine->applySettings();
    ASSERT_TRUE(engine->startRecording("radio", "", 2, 48000, 16));
    ASSERT_TRUE(log.waitFor("Audio extracted and streaming from: ", 1, 15s)) << "no audio before the outage";
    // Clear within the writer's pass after the audio came: a busy machine's first connection
    // may have stalled before its audio, and that problem must not count as the outage's.
    EXPECT_TRUE(EngineTestEnv::waitUntil([&] { return error(*engine).empty(); }, 5s)) << error(*engine);
    const size_t reconnectsBefore = log.count("Stream cleanly reconnected");
    server.route("/radio", outage(c.feed, c.outage));

    // The first connection's rest, libVLC's cache and the stall limits of the short timings.
    ASSERT_TRUE(EngineTestEnv::waitUntil([&] { return !error(*engine).empty(); }, 15s))
        << "the outage never showed in the status";
    std::this_thread::sleep_for(2s); // an outage of some seconds: reconnects fail meanwhile
    const std::string shown = error(*engine);
    EXPECT_FALSE(shown.empty()) << "the problem did not last while the outage did";
    EXPECT_NE(shown.find("127.0.0.1"), std::string::npos) << shown;
    EXPECT_EQ(log.count("Stream cleanly reconnected"), reconnectsBefore) << "a reconnect was claimed while nothing played";

    server.route("/radio", feed(c.feed));
    ASSERT_TRUE(EngineTestEnv::waitUntil([&] { return error(*engine).empty(); }, 20s))
        << "still shown after the source recovered: " << error(*engine);
    // Whoever noticed the outage says so once audio flows: the reader or the receiver.
    EXPECT_TRUE(log.contains("Stream cleanly reconnected and playback started")
                || log.contains("Source delivering again: "));
    std::this_thread::sleep_for(1s);
    const auto stopping = std::chrono::steady_clock::now(); // what came later may be after the stop
    EXPECT_TRUE(engine->stopRecording("radio"));
    const auto stopped = std::chrono::steady_clock::now();

    // One segment: the outage is in it as silence up to the wall time the audio came back,
    // and what the source gave from then on follows (a connection's first audio is the
    // decoder's cache, some seconds at once, so it ends later than the wall time). Recording
    // was on before the first block, which opened the segment. The audio is back at the
    // first block after the last quiet spell the writer padded (a stray block within it, an
    // old player's last one, is in the padded time); a quiet spell at the stop is padded to
    // the stop.
    const auto opened = log.matching("Started initial segment for channel radio");
    ASSERT_EQ(opened.size(), 1u);
    const std::string path = opened[0].text.substr(opened[0].text.find(": /") + 2);
    engine.reset();
    const WavFile wav = WavFile::read(path);
    ASSERT_TRUE(wav.ok) << wav.error;
    const auto noAudioAfter = env.realStreamSeams().timings.noAudioAfter;
    const std::vector<Block> all = delivered();
    ASSERT_FALSE(all.empty());
    auto back = all.front().at;
    auto last = back;
    double after = 0;
    for (const Block& b : all) {
        if (b.at >= stopping)
            break;
        if (b.at - last >= noAudioAfter) {
            back = b.at;
            after = 0;
        }
        last = b.at;
        after += static_cast<double>(b.frames) / wav.sampleRate;
    }
    const auto seconds = [&](std::chrono::steady_clock::time_point t) {
        return std::chrono::duration<double>(t - opened[0].at).count();
    };
    // A quiet spell that reached the no-audio time only during the stop, or just before it
    // (the writer counts from when it took the last block), may be padded or not.
    const bool quietAtStop = stopping - last >= noAudioAfter + std::chrono::milliseconds(250);
    const bool maybeQuiet = !quietAtStop && stopped - last >= noAudioAfter;
    const double recorded = static_cast<double>(wav.frames()) / wav.sampleRate;
    const double expected = quietAtStop || (maybeQuiet && std::abs(recorded - seconds(stopped)) <= 1.0)
        ? seconds(stopped)
        : seconds(back) + after;
    EXPECT_NEAR(recorded, expected, 1.0)
        << "the segment covered " << seconds(stopped) << " s of wall time; the audio came back at " << seconds(back)
        << " s with " << after << " s of it since"
        << (quietAtStop ? ", and stopped again" : maybeQuiet ? ", and may have stopped again" : "");
    EXPECT_EQ(log.count("Started initial segment"), 1u);
    EXPECT_EQ(log.count("Rolled over segment"), 0u);
}

class StreamGarbageIT : public StreamOutageIT {};

// A connection that gave audio goes on with garbage and never closes: within the watch's
// window after the last decoded block the status names the missing audio as it does for a
// dead stream ("No audio from <address>: ..."), and keeps it at every look until audio comes
// again, on another connection.
TEST_P(StreamGarbageIT, GarbageAfterAudioOnOneConnectionShowsWithinTheWatchsWindowAndStays)
{
    const OutageCase& c = GetParam();
    StreamChannelConfig config = quickStreams();
    // The decoder's own stall limits lie beyond the window: the watch must tell first.
    config.receiverTimings.fifoStallAfterAudio = config.receiverTimings.urlStallAfterAudio = 8s;
    config.receiverTimings.fifoStallBeforeAudio = config.receiverTimings.urlStallBeforeAudio = 10s;
    const auto window = config.receiverTimings.noDecodedAudioAfter + config.receiverTimings.watchdogInterval;

    HttpTestReply first = feed(c.feed);
    auto body = std::make_shared<std::string>(*first.body + *first.body); // 4 s of the tone
    for (int i = 0; i < 40; ++i)
        *body += *garbage();
    first.body = body;
    first.repeatBody = false;
    server.route("/radio", first);
    env.setChannels(R"([{"id":"radio","sourceType":"stream","streamUrl":")" + server.url("/radio") + R"("}])");
    auto engine = makeEngine(config);
    engine->applySettings();
    ASSERT_TRUE(engine->startRecording("radio", "", 2, 48000, 16));
    ASSERT_TRUE(log.waitFor("Audio extracted and streaming from: ", 1, 15s)) << "no audio before the garbage";
    // Later connections get garbage alone until the source recovers.
    server.route("/radio", outage(c.feed, Outage::GarbageOnOneConnection));

    const auto now = [] { return std::chrono::steady_clock::now().time_since_epoch().count(); };
    const std::string problem = "No audio from " + server.url("/radio") + ": ";
    std::chrono::steady_clock::rep shownAt = 0;
    std::chrono::steady_clock::rep shownAfterAudio = 0;
    int looks = 0;
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
        const std::string shown = error(*engine);
        if (shownAt == 0 && !shown.empty()) {
            shownAt = now();
            shownAfterAudio = shownAt - lastBlockAt;
            EXPECT_EQ(shown.rfind(problem, 0), 0u) << shown;
        } else if (shownAt != 0) {
            ++looks;
            ASSERT_FALSE(shown.empty()) << "look " << looks << ": the problem went while no audio came";
            if (std::chrono::steady_clock::duration(now() - shownAt) > 5s)
                break;
        }
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_NE(shownAt, 0) << "the garbage never showed in the status";
    EXPECT_LT(std::chrono::steady_clock::duration(shownAfterAudio), window + 750ms)
        << std::chrono::duration<double>(std::chrono::steady_clock::duration(shownAfterAudio)).count()
        << " s after the last decoded block";
    EXPECT_GT(looks, 30);

    server.route("/radio", feed(c.feed));
    ASSERT_TRUE(EngineTestEnv::waitUntil([&] { return error(*engine).empty(); }, 20s))
        << "still shown after the source recovered: " << error(*engine);
    EXPECT_TRUE(engine->stopRecording("radio"));
}

INSTANTIATE_TEST_SUITE_P(Feeds, StreamGarbageIT,
                         ::testing::Values(OutageCase{"Mp3Radio", Feed::Mp3Radio, Outage::GarbageOnOneConnection},
                                           OutageCase{"TransportStream", Feed::TransportStream,
                                                      Outage::GarbageOnOneConnection}),
                         [](const ::testing::TestParamInfo<OutageCase>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Outages, StreamOutageIT,
    ::testing::Values(OutageCase{"Mp3DropsEveryConnection", Feed::Mp3Radio, Outage::ConnectionDropped},
                      OutageCase{"Mp3SendsGarbage", Feed::Mp3Radio, Outage::Garbage},
                      OutageCase{"Mp3SendsGarbageOnOneConnection", Feed::Mp3Radio, Outage::GarbageOnOneConnection},
                      OutageCase{"Mp3Stalls", Feed::Mp3Radio, Outage::HeaderThenSilence},
                      OutageCase{"TsDropsEveryConnection", Feed::TransportStream, Outage::ConnectionDropped},
                      OutageCase{"TsSendsGarbage", Feed::TransportStream, Outage::Garbage},
                      OutageCase{"TsSendsGarbageOnOneConnection", Feed::TransportStream,
                                 Outage::GarbageOnOneConnection},
                      OutageCase{"TsStalls", Feed::TransportStream, Outage::HeaderThenSilence}),
    [](const ::testing::TestParamInfo<OutageCase>& info) { return std::string(info.param.name); });

} // namespace
