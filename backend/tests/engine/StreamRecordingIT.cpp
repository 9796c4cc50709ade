// Stream channels end to end through the engine, with the production stream sources (the
// probe, libVLC, the stream reader) and the real segment writer on a temporary data folder:
// the segment files a sound-card channel would write, carrying the stream's tone; and stops
// that do not hang on sources that went silent.
#include "engine/SegmentWriterFactory.h"
#include "engine/StreamChannelSource.h"
#include "kit/EngineTestEnv.h"
#include "kit/HttpTestServer.h"
#include "kit/LogCapture.h"
#include "kit/MediaFixture.h"
#include "kit/MediaFolder.h"
#include "kit/Prerequisite.h"
#include "kit/TsFixture.h"
#include "kit/VlcPcmSink.h"
#include "kit/WavFile.h"
#include "kit/WaveformFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using kit::HttpTestReply;
using Poco::Message;

enum class Feed { TsWithVideo, Mp3Radio, HlsWithoutItsName, DashWithoutItsName };

struct RecordCase {
    const char* name;
    Feed feed;
    int sampleRate; // the channel's format
    int channels;
    const char* started; // the engine's start message
    int hasVideo;        // what the status settles on
};

std::vector<std::string> namesIn(const std::string& folder)
{
    std::vector<std::string> names;
    if (std::filesystem::is_directory(folder)) {
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

class StreamRecordingIT : public ::testing::TestWithParam<RecordCase> {
protected:
    void SetUp() override
    {
        if (!kit::haveFfmpeg())
            KIT_MISSING_PREREQUISITE("ffmpeg is not installed; the stream fixtures are made with it");
        env.clock->jumpTo(EngineTestClock::utcTicks(2026, 3, 29, 14, 3, 27));
    }

    std::unique_ptr<AudioEngine> makeEngine() { return env.makeEngine(env.realStreamSeams()); }

    // Serves the feed and returns its address.
    std::string serve(Feed feed)
    {
        switch (feed) {
        case Feed::TsWithVideo: {
            const auto& ts = kit::tsFixture(3.0, true);
            server.route("/tv", HttpTestReply::endless(ts.bytes, ts.bytesPerSecond()));
            return server.url("/tv");
        }
        case Feed::Mp3Radio: {
            const auto& mp3 = kit::toneFixture("mp3", 2.0, 44100, 2);
            HttpTestReply reply = HttpTestReply::endless(mp3.bytes, mp3.bytesPerSecond());
            reply.contentType = mp3.contentType;
            server.route("/radio", reply);
            return server.url("/radio");
        }
        case Feed::HlsWithoutItsName:
        case Feed::DashWithoutItsName: {
            // The playlist under an address that does not name its kind; its type says it.
            const bool hls = feed == Feed::HlsWithoutItsName;
            folder = kit::MediaFolder::finished(hls ? kit::MediaFolder::Kind::Hls : kit::MediaFolder::Kind::Dash, 8.0);
            server.serveFolder("/channel/", folder->path());
            HttpTestReply playlist = HttpTestReply::stream(std::make_shared<const std::string>(folder->playlist()));
            playlist.contentType = hls ? "application/vnd.apple.mpegurl" : "application/dash+xml";
            server.route("/channel/playlist", playlist);
            return server.url("/channel/playlist");
        }
        }
        return {};
    }

    std::string archive() const { return env.dataFolder() + "/archive/tv"; }

    EngineTestEnv env;
    kit::HttpTestServer server;
    std::unique_ptr<kit::MediaFolder> folder;
    kit::LogCapture log{{"AudioEngine"}};
};

TEST_P(StreamRecordingIT, RecordsWavSegmentsCarryingTheStreamsTone)
{
    const RecordCase& c = GetParam();
    const std::string url = serve(c.feed);
    env.setChannels(R"([{"id":"tv","sourceType":"stream","streamUrl":")" + url + R"(","sampleRate":)"
                    + std::to_string(c.sampleRate) + R"(,"channels":)" + std::to_string(c.channels) + "}]");
    auto engine = makeEngine();
    engine->applySettings();
    EXPECT_EQ(log.countExact(Message::PRIO_INFORMATION, c.started), 1u);
    ASSERT_TRUE(engine->startRecording("tv", "", 2, 48000, 24));

    const std::string day = archive() + "/2026-03-29";
    ASSERT_TRUE(EngineTestEnv::waitUntil([&] { return !namesIn(day).empty(); }, 15s)) << "no segment was opened";
    std::this_thread::sleep_for(3s);
    const auto status = engine->getStatus().at("tv");
    EXPECT_EQ(status.error, "");
    EXPECT_EQ(status.channels, c.channels);
    EXPECT_EQ(status.sampleRate, c.sampleRate);
    EXPECT_TRUE(EngineTestEnv::waitUntil([&] { return engine->getStatus().at("tv").hasVideo == c.hasVideo; }, 5s))
        << "hasVideo " << engine->getStatus().at("tv").hasVideo;
    ASSERT_TRUE(engine->stopRecording("tv"));
    engine.reset();

    // One segment named after its local start time, with its waveform beside it.
    const auto names = namesIn(day);
    ASSERT_EQ(names.size(), 2u) << ::testing::PrintToString(names);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(names[0], m, std::regex(R"(14-0([34])-(\d\d)\.wav)"))) << names[0];
    EXPECT_EQ(names[1], names[0] + ".dat");
    EXPECT_EQ(namesIn(archive()), std::vector<std::string>{"2026-03-29"});

    const WavFile wav = WavFile::read(day + "/" + names[0]);
    ASSERT_TRUE(wav.ok) << wav.error;
    EXPECT_EQ(wav.channels, c.channels);
    EXPECT_EQ(wav.sampleRate, static_cast<unsigned>(c.sampleRate));
    EXPECT_EQ(wav.bitsPerSample, 24);
    EXPECT_GT(wav.frames(), static_cast<std::uint64_t>(2 * c.sampleRate));
    std::vector<float> samples(wav.samples.begin(), wav.samples.end());
    const std::vector<float> middle(samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 4),
                                    samples.begin() + static_cast<std::ptrdiff_t>(samples.size() * 3 / 4));
    for (int ch = 0; ch < c.channels; ++ch)
        EXPECT_NEAR(kit::toneFrequency(middle, c.channels, ch, c.sampleRate), 1000.0, 3.0) << "channel " << ch;
    EXPECT_GT(kit::peakLevel(middle), 0.05f);

    const WaveformFile waveform = WaveformFile::read(day + "/" + names[1]);
    ASSERT_TRUE(waveform.ok) << waveform.error;
    EXPECT_EQ(waveform.sampleRate, c.sampleRate);
    EXPECT_EQ(waveform.framesPerPoint, 256);
    EXPECT_EQ(waveform.pointsPresent(), (wav.frames() + 255) / 256);
}

INSTANTIATE_TEST_SUITE_P(
    Feeds, StreamRecordingIT,
    ::testing::Values(
        RecordCase{"TransportStreamWithVideoThroughTheReader", Feed::TsWithVideo, 48000, 2,
                   "StreamReader and transport-stream decoding started for channel: tv", 1},
        RecordCase{"Mp3RadioThroughAReaderOfItsOwn", Feed::Mp3Radio, 48000, 1,
                   "StreamReader and audio decoding started for audio-only channel: tv", 0},
        RecordCase{"HlsPlaylistKnownByItsType", Feed::HlsWithoutItsName, 44100, 2,
                   "VLC Stream receiver started for HLS channel: tv", 0},
        RecordCase{"DashManifestKnownByItsType", Feed::DashWithoutItsName, 48000, 2,
                   "VLC Stream receiver started for DASH (audio only) channel: tv", 0}),
    [](const ::testing::TestParamInfo<RecordCase>& info) { return std::string(info.param.name); });

class StreamStopIT : public StreamRecordingIT {};

TEST_F(StreamStopIT, ChannelsWhoseSourcesWentSilentStopPromptly)
{
    HttpTestReply tsStall = HttpTestReply::stall(); // video/mp2t, then nothing
    HttpTestReply radioStall = HttpTestReply::stall();
    radioStall.contentType = "audio/mpeg";
    server.route("/ts", tsStall);
    server.route("/radio", radioStall);
    server.route("/silent", HttpTestReply::silent());
    const std::string base = server.url("");
    const auto channels = [&](bool enabled) {
        const std::string on = enabled ? "true" : "false";
        return R"([{"id":"ts","sourceType":"stream","streamUrl":")" + base + R"(/ts","enabled":)" + on + R"(},
            {"id":"radio","sourceType":"stream","streamUrl":")" + base + R"(/radio","enabled":)" + on + R"(},
            {"id":"silent","sourceType":"stream","streamUrl":")" + base + R"(/silent","enabled":)" + on + "}]";
    };
    env.setChannels(channels(true));
    // Every wait a source can be in lasts a minute here: the connection's time-outs and the
    // watchdog's cycle. A stop that sat one out would take that long; one that cuts them all
    // short takes what the machine needs to tear the players down.
    StreamChannelConfig config;
    config.readerTimings.connectTimeout = 60s;
    config.readerTimings.readTimeout = 60s;
    config.receiverTimings.watchdogInterval = 60s;
    AudioEngine::Seams seams = env.realStreamSeams();
    seams.streamSources = makeStreamChannelFactory(config);
    kit::LogCapture sources{{"VlcStreamReceiver.ts", "VlcStreamReceiver.radio", "VlcStreamReceiver.silent",
                             "StreamReader.ts", "StreamReader.silent"}};
    auto engine = env.makeEngine(seams);
    engine->applySettings();
    EXPECT_EQ(engine->getStatus().size(), 3u);
    ASSERT_TRUE(engine->startRecording("ts", "", 2, 48000, 24));
    std::this_thread::sleep_for(2500ms); // every source waits in a read or a reconnect

    env.setChannels(channels(false));
    const auto before = std::chrono::steady_clock::now();
    engine->applySettings(); // stops all three
    // The players' teardown on a busy machine, not a wait of a minute.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 15s) << log.text() << sources.text();
    EXPECT_TRUE(engine->getStatus().empty());
    EXPECT_EQ(log.count("Stopping channel audio engine for "), 3u);
}

} // namespace
