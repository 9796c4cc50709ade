// Stream channels on the reader path whose decoder takes bytes but gives no audio: the
// problem is shown, the address is probed again, and a plain audio stream ends up decoded by
// libVLC from its address; a transport stream that decodes is left alone.
#include "engine/SegmentWriterFactory.h"
#include "engine/StreamChannelSource.h"
#include "engine/StreamProbe.h"
#include "kit/EngineEventLog.h"
#include "kit/EngineTestEnv.h"
#include "kit/HttpTestServer.h"
#include "kit/LogCapture.h"
#include "kit/MediaFixture.h"
#include "kit/Prerequisite.h"
#include "kit/TsFixture.h"
#include "kit/VlcPcmSink.h"
#include "kit/VlcPlayFailure.h"
#include "kit/WavFile.h"
#include "streams/StreamReader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

namespace {

using namespace std::chrono_literals;
using kit::HttpTestReply;
using Poco::Message;

const char* const kProbeAgent = "VexmoraLogger/1.0 (probe)";

// Short enough for a test, long enough that libVLC settles on what it decodes.
StreamChannelConfig shortConfig()
{
    StreamChannelConfig config;
    config.receiverTimings.watchdogInterval = 200ms;
    config.receiverTimings.noDecodedAudioAfter = 2000ms;
    config.receiverTimings.reprobeInterval = 3000ms;
    config.readerTimings.retryWait = 300ms;
    config.probeTimeout = 1000ms;
    return config;
}

class StreamReprobeIT : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!kit::haveFfmpeg())
            KIT_MISSING_PREREQUISITE("ffmpeg is not installed; the stream fixtures are made with it");
    }

    HttpTestReply radio() const
    {
        const auto& mp3 = kit::toneFixture("mp3", 2.0, 44100, 2);
        HttpTestReply reply = HttpTestReply::endless(mp3.bytes, mp3.bytesPerSecond());
        reply.contentType = mp3.contentType;
        return reply;
    }

    size_t probeRequests(const std::string& path, const std::string& agent = kProbeAgent) const
    {
        const auto all = server.requests();
        return static_cast<size_t>(std::count_if(all.begin(), all.end(), [&](const kit::HttpTestRequest& r) {
            return r.path == path && r.header("User-Agent") == agent;
        }));
    }

    std::unique_ptr<StreamChannelSource> open(const std::string& url)
    {
        StreamSourceRequest request;
        request.channelId = "ch";
        request.address = parseStreamAddress(url);
        request.transportMode = TransportMode::Undecided;
        std::string error;
        auto source = StreamChannelSource::create(request, sink.callback(), shortConfig(), &error);
        EXPECT_TRUE(source) << error;
        return source;
    }

    kit::HttpTestServer server;
    kit::VlcPcmSink sink;
    kit::LogCapture log{{"AudioEngine", "StreamReader.radio", "VlcStreamReceiver.radio", "StreamReader.ch",
                         "VlcStreamReceiver.ch"}};
};

TEST_F(StreamReprobeIT, AnMp3StreamWhoseFirstProbeFailedIsRecordedAfterANewProbe)
{
    EngineTestEnv env;
    env.clock->jumpTo(EngineTestClock::utcTicks(2026, 3, 29, 14, 3, 27));
    EngineEventLog events(env.bus);
    server.route("/radio", HttpTestReply::answer(503)); // the station's server is not ready yet
    const std::string url = server.url("/radio", "op:pw@127.0.0.1");
    const std::string masked = server.url("/radio", "op:***@127.0.0.1");
    // It logs video: once the new probe says audio only, the video recorder opens no
    // connection of its own.
    env.setChannels(R"([{"id":"radio","sourceType":"stream","logVideo":true,"streamUrl":")" + url + R"("}])");
    AudioEngine::Seams seams = env.seams();
    seams.segmentWriters = createSegmentWriter;
    seams.streamSources = makeStreamChannelFactory(shortConfig());
    seams.timings.probeTimeout = 1000ms;
    auto engine = env.makeEngine(seams);
    engine->applySettings();
    EXPECT_EQ(log.count("Probe: '" + masked + "' answered HTTP 503; using the transport-stream path"), 1u);
    EXPECT_EQ(log.countExact(Message::PRIO_INFORMATION, "StreamReader and FIFO VLC audio started for channel: radio"),
              1u);
    ASSERT_TRUE(engine->startRecording("radio", "", 2, 48000, 24));

    server.route("/radio", radio()); // now it serves MP3: the reader gets bytes libVLC cannot decode from its FIFO
    const std::string problem = "No audio from " + masked + ": no audio decoded for 2 s; probing the stream again";
    ASSERT_TRUE(EngineTestEnv::waitUntil([&] { return engine->getStatus().at("radio").error == problem; }, 10s))
        << "status error: '" << engine->getStatus().at("radio").error << "'";
    ASSERT_TRUE(log.waitFor("VLC Stream receiver started for audio-only channel: radio", 1, 10s));
    EXPECT_EQ(log.count("Probe: '" + masked + "' is audio-only (Content-Type audio/mpeg)"), 1u);
    EXPECT_EQ(log.count("Channel radio: " + masked + " is no transport stream after all; switching to audio-only"), 1u);

    const std::string day = env.dataFolder() + "/archive/radio/2026-03-29";
    ASSERT_TRUE(EngineTestEnv::waitUntil([&] { return std::filesystem::is_directory(day); }, 10s))
        << "no segment was opened";
    std::this_thread::sleep_for(4s);
    EXPECT_EQ(engine->getStatus().at("radio").error, "");
    ASSERT_TRUE(engine->stopRecording("radio"));
    engine.reset();

    std::string wavPath;
    for (const auto& entry : std::filesystem::directory_iterator(day)) {
        if (entry.path().extension() == ".wav")
            wavPath = entry.path().string();
    }
    ASSERT_FALSE(wavPath.empty());
    EXPECT_EQ(probeRequests("/radio", "VexmoraLogger/1.0 VLC/3.0.18"), 0u);
    const WavFile wav = WavFile::read(wavPath);
    ASSERT_TRUE(wav.ok) << wav.error;
    EXPECT_EQ(wav.sampleRate, 48000u);
    EXPECT_GT(wav.frames(), 3u * 48000u);
    const std::vector<float> samples(wav.samples.begin(), wav.samples.end());
    const std::vector<float> middle(samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 4),
                                    samples.begin() + static_cast<std::ptrdiff_t>(samples.size() * 3 / 4));
    EXPECT_NEAR(kit::toneFrequency(middle, 2, 0, 48000), 1000.0, 3.0);
    EXPECT_GT(kit::peakLevel(middle), 0.05f);

    // The clients were told, and told again when it cleared.
    const auto published = events.take();
    const auto told = [&](const std::string& fragment) {
        return std::count_if(published.begin(), published.end(), [&](const std::string& e) {
            return e.find("\"channelError\"") != std::string::npos && e.find(fragment) != std::string::npos;
        });
    };
    EXPECT_GE(told("No audio from"), 1);
    EXPECT_GE(told("\"error\":\"\""), 1);
    for (const auto& line : log.lines())
        EXPECT_EQ(line.text.find("op:pw@"), std::string::npos) << line.text;
}

TEST_F(StreamReprobeIT, AStreamThatStaysUndecidedKeepsItsProblemAndIsNotProbedAgainAndAgain)
{
    // MP3 behind a few bytes the probe cannot place and a type that says nothing.
    HttpTestReply reply = radio();
    auto body = std::make_shared<std::string>("\x01\x02\x03\x04\x05\x06\x07\x08");
    *body += *reply.body;
    reply.body = body;
    reply.contentType = "application/octet-stream";
    server.route("/odd", reply);
    auto source = open(server.url("/odd"));
    ASSERT_TRUE(source);
    const std::string problem = "No audio from " + server.url("/odd") + ": no audio decoded for 2 s; probing the stream again";
    ASSERT_TRUE(EngineTestEnv::waitUntil([&] { return source->currentProblem() == problem; }, 10s))
        << "problem: '" << source->currentProblem() << "'";
    std::this_thread::sleep_for(5500ms);
    EXPECT_EQ(source->currentProblem(), problem);
    EXPECT_NE(source->reader(), nullptr);
    // Once when the problem was found, then once per 3 s interval.
    EXPECT_GE(probeRequests("/odd"), 2u);
    EXPECT_LE(probeRequests("/odd"), 3u);
    EXPECT_EQ(sink.frames(), 0u);
    const auto before = std::chrono::steady_clock::now();
    source->stopTransport();
    source->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
}

TEST_F(StreamReprobeIT, WhenLibVlcCannotOpenTheAddressTheReaderPathGoesOnAndTheNextProbeTriesAgain)
{
    server.route("/radio", radio());
    auto source = open(server.url("/radio"));
    ASSERT_TRUE(source);
    kit::failNextVlcPlays(1); // the first switch: its playback does not start
    ASSERT_TRUE(log.waitFor("stays on the transport-stream path", 1, 10s));
    EXPECT_EQ(kit::failedVlcPlays(), 1);
    EXPECT_NE(source->reader(), nullptr);
    EXPECT_EQ(source->currentProblem(),
              "No audio from " + server.url("/radio") + ": no audio decoded for 2 s; probing the stream again");
    // The interval later the next probe switches, and the tone comes.
    ASSERT_TRUE(log.waitFor("VLC Stream receiver started for audio-only channel: ch", 1, 12s));
    EXPECT_EQ(source->reader(), nullptr);
    ASSERT_TRUE(sink.waitForFrames(48000, 10s));
    EXPECT_NEAR(kit::toneFrequency(sink.lastSeconds(0.5, 48000, 2), 2, 1, 48000), 1000.0, 5.0);
    EXPECT_EQ(source->currentProblem(), "");
    EXPECT_EQ(probeRequests("/radio"), 2u);
    source->stopTransport();
    source->stop();
}

TEST_F(StreamReprobeIT, ATransportStreamThatDecodesIsLeftOnTheReader)
{
    const auto& ts = kit::tsFixture(3.0);
    HttpTestReply reply = HttpTestReply::endless(ts.bytes, ts.bytesPerSecond());
    reply.contentType = "application/octet-stream";
    server.route("/live", reply);
    auto source = open(server.url("/live"));
    ASSERT_TRUE(source);
    const auto reader = source->reader();
    ASSERT_NE(reader, nullptr);
    ASSERT_TRUE(sink.waitForFrames(48000, 10s));
    std::this_thread::sleep_for(5s); // more than two windows of the watch
    EXPECT_EQ(source->reader(), reader);
    EXPECT_EQ(source->currentProblem(), "");
    EXPECT_EQ(probeRequests("/live"), 0u);
    EXPECT_EQ(log.count("No audio from"), 0u);
    EXPECT_GT(sink.frames(), 5u * 48000u);
    EXPECT_NEAR(kit::toneFrequency(sink.lastSeconds(0.5, 48000, 2), 2, 1, 48000), 1000.0, 5.0);
    source->stopTransport();
    source->stop();
}

} // namespace
