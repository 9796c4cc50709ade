// Stream channels on the reader path: what decodes there stays there (a transport stream,
// MP3 after a failed probe); bytes that give no audio are shown as a problem and the address
// is probed again, and a playlist found so is decoded by libVLC from its address.
#include "engine/SegmentWriterFactory.h"
#include "engine/StreamChannelSource.h"
#include "engine/StreamProbe.h"
#include "kit/EngineEventLog.h"
#include "kit/EngineTestEnv.h"
#include "kit/HttpTestServer.h"
#include "kit/LogCapture.h"
#include "kit/MediaFixture.h"
#include "kit/MediaFolder.h"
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

// The User-Agent that probeRequests compares for exact equality. It has to stay the text the probe
// sends: with another value the counts would drop to 0, and a check that expects 0 would pass
// without proving anything.
const char* const kProbeAgent = "VexmoraLogger/1.0 (probe)";

// Short enough for a test, long enough that libVLC settles on what it decodes.
StreamChannelConfig shortConfig()
{
    StreamChannelConfig config;
    config.receiverTimings.watchdogInterval = 200ms;
    // This window appears as "2 s" in the problem text the tests compare in full, so changing it
    // means changing those strings as well.
    config.receiverTimings.noDecodedAudioAfter = 2000ms;
    // The sleep of 5.5 s and the limits of 2 and 3 probes in the noise test are worked out from
    // this interval.
    config.receiverTimings.reprobeInterval = 3000ms;
    config.readerTimings.retryWait = 300ms;
    // Applies to the probes made by the stream source. The engine tests set
    // seams.timings.probeTimeout to the same value separately, for the engine's own probe.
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

    // An endless 1 kHz MP3 served at its own byte rate, so it arrives in real time like a station.
    // It is 44.1 kHz while the recording is checked for 48 kHz, so the rate conversion is covered
    // too.
    HttpTestReply radio() const
    {
        const auto& mp3 = kit::toneFixture("mp3", 2.0, 44100, 2);
        HttpTestReply reply = HttpTestReply::endless(mp3.bytes, mp3.bytesPerSecond());
        reply.contentType = mp3.contentType;
        return reply;
    }

    // Both path and agent must match exactly, so connections that fetch the same path under
    // another User-Agent are not counted.
    size_t probeRequests(const std::string& path, const std::string& agent = kProbeAgent) const
    {
        const auto all = server.requests();
        return static_cast<size_t>(std::count_if(all.begin(), all.end(), [&](const kit::HttpTestRequest& r) {
            return r.path == path && r.header("User-Agent") == agent;
        }));
    }

    // The WAV segment recorded into the day's folder.
    static WavFile recorded(const std::string& day)
    {
        // The iterator throws if the folder does not exist, which is why the callers first wait
        // for it to appear. The extension test passes over the waveform file beside the segment,
        // whose name ends in ".wav.dat".
        for (const auto& entry : std::filesystem::directory_iterator(day))
            if (entry.path().extension() == ".wav")
                return WavFile::read(entry.path().string());
        WavFile none;
        none.error = "no WAV segment in " + day;
        return none;
    }

    // Builds a source without an engine around it. No probe runs beforehand: the undecided mode
    // starts on the reader path, and every probe a test then counts was made by the source itself.
    // The sink belongs to the fixture, so it outlives the source that calls back into it.
    std::unique_ptr<StreamChannelSource> open(const std::string& url)
    {
        StreamSourceRequest request;
        request.channelId = "ch";
        request.address = parseStreamAddress(url);
        request.transportMode = TransportMode::Undecided;
        std::string error;
        auto source = StreamChannelSource::create(request, sink.callback(), shortConfig(), &error);
        // An ASSERT would not compile in a function that returns a value, so callers check the
        // pointer themselves.
        EXPECT_TRUE(source) << error;
        return source;
    }

    kit::HttpTestServer server;
    kit::VlcPcmSink sink;
    // The logger names end in the channel id: "radio" in the engine tests, "ch" for sources from
    // open(). A test with another id has to add its names, or its log counts stay at 0.
    kit::LogCapture log{{"AudioEngine", "StreamReader.radio", "VlcStreamReceiver.radio", "StreamReader.ch",
                         "VlcStreamReceiver.ch"}};
};

TEST_F(StreamReprobeIT, AnMp3StreamWhoseFirstProbeFailedIsDecodedOnTheReaderPathWithoutAnotherProbe)
{
    EngineTestEnv env;
    env.clock->jumpTo(EngineTestClock::utcTicks(2026, 3, 29, 14, 3, 27));
    EngineEventLog events(env.bus);
    server.route("/radio", HttpTestReply::answer(503)); // the station's server is not ready yet
    const std::string url = server.url("/radio", "op:pw@127.0.0.1");
    // The same address as the log and the status must show it, with the password starred out.
    const std::string masked = server.url("/radio", "op:***@127.0.0.1");
    env.setChannels(R"([{"id":"radio","sourceType":"stream","streamUrl":")" + url + R"("}])");
    AudioEngine::Seams seams = env.seams();
    seams.segmentWriters = createSegmentWriter;
    seams.streamSources = makeStreamChannelFactory(shortConfig());
    seams.timings.probeTimeout = 1000ms;
    auto engine = env.makeEngine(seams);
    // The first probe has finished when this returns, so its log lines can be counted at once, and
    // the 503 has been seen before the route is changed below.
    engine->applySettings();
    EXPECT_EQ(log.count("Probe: '" + masked + "' answered HTTP 503; using the transport-stream path"), 1u);
    EXPECT_EQ(log.countExact(Message::PRIO_INFORMATION,
                             "StreamReader and transport-stream decoding started for channel: radio"),
              1u);
    ASSERT_TRUE(engine->startRecording("radio", "", 2, 48000, 24));

    server.route("/radio", radio()); // now it serves MP3, which the reader path decodes as it is
    const std::string day = env.dataFolder() + "/archive/radio/2026-03-29";
    ASSERT_TRUE(EngineTestEnv::waitUntil([&] { return std::filesystem::is_directory(day); }, 10s))
        << "no segment was opened";
    // Four seconds of sound leave about one second of margin over the more than 3 * 48000 = 144000
    // frames expected below.
    std::this_thread::sleep_for(4s);
    EXPECT_EQ(engine->getStatus().at("radio").error, "");
    ASSERT_TRUE(engine->stopRecording("radio"));
    engine.reset();

    // The one request is the probe that got the 503. A second would mean the source had doubted a
    // stream that was decoding.
    EXPECT_EQ(probeRequests("/radio"), 1u);
    EXPECT_EQ(log.count("No audio from"), 0u);
    EXPECT_EQ(log.count("switching to"), 0u);
    const WavFile wav = recorded(day);
    ASSERT_TRUE(wav.ok) << wav.error;
    EXPECT_EQ(wav.sampleRate, 48000u);
    EXPECT_GT(wav.frames(), 3u * 48000u);
    const std::vector<float> samples(wav.samples.begin(), wav.samples.end());
    // Only the middle half is measured, so that the start of decoding and the stop do not disturb
    // the frequency.
    const std::vector<float> middle(samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 4),
                                    samples.begin() + static_cast<std::ptrdiff_t>(samples.size() * 3 / 4));
    EXPECT_NEAR(kit::toneFrequency(middle, 2, 0, 48000), 1000.0, 3.0);
    EXPECT_GT(kit::peakLevel(middle), 0.05f);
    for (const auto& line : log.lines())
        EXPECT_EQ(line.text.find("op:pw@"), std::string::npos) << line.text;
}

// A live HLS playlist behind an address that does not say so: the reader path gets the
// playlist's text, which decodes to nothing, until a probe sees what it is.
class HlsBehindAPlainAddress : public StreamReprobeIT {
protected:
    void SetUp() override
    {
        StreamReprobeIT::SetUp();
        // A skip in the base SetUp returns only from that function. Without this check the media
        // folder would still be made, without ffmpeg.
        if (IsSkipped())
            return;
        folder = kit::MediaFolder::live(kit::MediaFolder::Kind::Hls);
        server.serveFolder("/live/", folder->path());
    }

    // From now on /live/radio answers with the playlist.
    void servePlaylist() const
    {
        // A link rather than a copy, so that the address follows the playlist while the live
        // folder keeps rewriting it. Until it exists the server answers 404. Creating it twice
        // throws, so call this once per test.
        std::filesystem::create_symlink(folder->playlistName(), folder->path() + "/radio");
    }

    std::unique_ptr<kit::MediaFolder> folder;
};

TEST_F(HlsBehindAPlainAddress, IsShownAsAProblemAndRecordedByLibVlcAfterANewProbe)
{
    EngineTestEnv env;
    env.clock->jumpTo(EngineTestClock::utcTicks(2026, 3, 29, 14, 3, 27));
    EngineEventLog events(env.bus);
    const std::string url = server.url("/live/radio", "op:pw@127.0.0.1");
    const std::string masked = server.url("/live/radio", "op:***@127.0.0.1");
    // It logs video: once the new probe says HLS, the video recorder opens no connection of
    // its own.
    env.setChannels(R"([{"id":"radio","sourceType":"stream","logVideo":true,"streamUrl":")" + url + R"("}])");
    AudioEngine::Seams seams = env.seams();
    seams.segmentWriters = createSegmentWriter;
    seams.streamSources = makeStreamChannelFactory(shortConfig());
    seams.timings.probeTimeout = 1000ms;
    auto engine = env.makeEngine(seams);
    engine->applySettings(); // nothing there yet: the probe decides nothing
    EXPECT_EQ(log.count("Probe: '" + masked + "' answered HTTP 404; using the transport-stream path"), 1u);
    ASSERT_TRUE(engine->startRecording("radio", "", 2, 48000, 24));

    // Only after applySettings: had the playlist been there for the first probe, it would have
    // been recognised as HLS and the reader path never tried.
    servePlaylist();
    const std::string problem = "No audio from " + masked + ": no audio decoded for 2 s; probing the stream again";
    ASSERT_TRUE(EngineTestEnv::waitUntil([&] { return engine->getStatus().at("radio").error == problem; }, 10s))
        << "status error: '" << engine->getStatus().at("radio").error << "'";
    ASSERT_TRUE(log.waitFor("VLC Stream receiver started for HLS channel: radio", 1, 10s));
    EXPECT_EQ(log.count("Probe: '" + masked + "' is an HLS playlist (#EXTM3U)"), 1u);
    EXPECT_EQ(log.count("Channel radio: " + masked
                        + " is no stream of its own after all; switching to HLS decoding of the address by libVLC"),
              1u);

    const std::string day = env.dataFolder() + "/archive/radio/2026-03-29";
    ASSERT_TRUE(EngineTestEnv::waitUntil([&] { return std::filesystem::is_directory(day); }, 10s))
        << "no segment was opened";
    // The error clears only once libVLC delivers audio, so the seconds that follow are recorded
    // from the new path.
    ASSERT_TRUE(EngineTestEnv::waitUntil([&] { return engine->getStatus().at("radio").error.empty(); }, 10s))
        << "status error: '" << engine->getStatus().at("radio").error << "'";
    std::this_thread::sleep_for(4s);
    EXPECT_EQ(engine->getStatus().at("radio").error, "");
    ASSERT_TRUE(engine->stopRecording("radio"));
    engine.reset();

    const WavFile wav = recorded(day);
    ASSERT_TRUE(wav.ok) << wav.error;
    EXPECT_EQ(wav.sampleRate, 48000u);
    const std::vector<float> samples(wav.samples.begin(), wav.samples.end());
    // The recording began before the switch, so only its end is sure to carry the tone. The last
    // second is 48000 frames * 2 channels = 96000 samples; the min keeps the iterator in range
    // when the recording is shorter.
    const std::vector<float> tail(samples.end() - static_cast<std::ptrdiff_t>(std::min<size_t>(samples.size(), 48000 * 2)),
                                  samples.end());
    EXPECT_NEAR(kit::toneFrequency(tail, 2, 0, 48000), 1000.0, 3.0);
    EXPECT_GT(kit::peakLevel(tail), 0.05f);

    // The clients were told, and told again when it cleared.
    const auto published = events.take();
    const auto told = [&](const std::string& fragment) {
        return std::count_if(published.begin(), published.end(), [&](const std::string& e) {
            return e.find("\"channelError\"") != std::string::npos && e.find(fragment) != std::string::npos;
        });
    };
    EXPECT_GE(told("No audio from"), 1);
    // An empty error field is the message that the problem is over.
    EXPECT_GE(told("\"error\":\"\""), 1);
    for (const auto& line : log.lines())
        EXPECT_EQ(line.text.find("op:pw@"), std::string::npos) << line.text;
}

TEST_F(HlsBehindAPlainAddress, WhenLibVlcCannotOpenItTheReaderPathGoesOnAndTheNextProbeTriesAgain)
{
    servePlaylist();
    // Set before the source exists, so that the failure is already waiting when the first probe
    // leads to a switch.
    kit::failNextVlcPlays(1); // the first switch: its playback does not start
    auto source = open(server.url("/live/radio"));
    ASSERT_TRUE(source);
    ASSERT_TRUE(log.waitFor("stays on its own reader", 1, 10s));
    EXPECT_EQ(kit::failedVlcPlays(), 1);
    // A reader that is not null means the source is still on the reader path; after the switch to
    // libVLC it is null.
    EXPECT_NE(source->reader(), nullptr);
    EXPECT_EQ(source->currentProblem(),
              "No audio from " + server.url("/live/radio") + ": no audio decoded for 2 s; probing the stream again");
    // The interval later the next probe switches, and the tone comes.
    ASSERT_TRUE(log.waitFor("VLC Stream receiver started for HLS channel: ch", 1, 12s));
    EXPECT_EQ(source->reader(), nullptr);
    ASSERT_TRUE(sink.waitForFrames(48000, 15s));
    EXPECT_NEAR(kit::toneFrequency(sink.lastSeconds(0.5, 48000, 2), 2, 1, 48000), 1000.0, 5.0);
    EXPECT_EQ(source->currentProblem(), "");
    source->stopTransport();
    source->stop();
}

TEST_F(StreamReprobeIT, AStreamThatDecodesToNothingKeepsItsProblemAndIsNotProbedAgainAndAgain)
{
    // Bytes nothing can place, under a type that says nothing.
    std::string noise(64 * 1024, '\0');
    // A fixed seed gives the same bytes on every run, so the outcome does not depend on chance.
    std::uint32_t state = 12345;
    for (char& c : noise) {
        state = state * 1664525u + 1013904223u;
        // The top byte is used because the low bits of such a generator repeat quickly: with an
        // odd factor and an odd addend the lowest bit simply alternates.
        c = static_cast<char>(state >> 24);
    }
    // 64 KiB at 16 KiB per second repeats every 4 s, so data keeps flowing and the problem comes
    // from the missing audio, not from a lost connection.
    HttpTestReply reply = HttpTestReply::endless(std::make_shared<const std::string>(noise), 16 * 1024);
    reply.contentType = "application/octet-stream";
    server.route("/odd", reply);
    auto source = open(server.url("/odd"));
    ASSERT_TRUE(source);
    const std::string problem = "No audio from " + server.url("/odd") + ": no audio decoded for 2 s; probing the stream again";
    ASSERT_TRUE(EngineTestEnv::waitUntil([&] { return source->currentProblem() == problem; }, 10s))
        << "problem: '" << source->currentProblem() << "'";
    // With the first probe at 0 s the next is due at about 3 s and another at 6 s, so 5.5 s
    // normally sees two; the upper limit of 3 allows for timing.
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

TEST_F(StreamReprobeIT, ATransportStreamThatDecodesIsLeftOnTheReader)
{
    const auto& ts = kit::tsFixture(3.0);
    HttpTestReply reply = HttpTestReply::endless(ts.bytes, ts.bytesPerSecond());
    reply.contentType = "application/octet-stream";
    server.route("/live", reply);
    auto source = open(server.url("/live"));
    ASSERT_TRUE(source);
    // Kept to compare later: the same pointer shows that the reader was neither replaced nor
    // dropped.
    const auto reader = source->reader();
    ASSERT_NE(reader, nullptr);
    ASSERT_TRUE(sink.waitForFrames(48000, 10s));
    std::this_thread::sleep_for(5s); // more than two windows of the watch
    EXPECT_EQ(source->reader(), reader);
    EXPECT_EQ(source->currentProblem(), "");
    // Not even one, since open() makes no first probe and decoded audio gives the source no reason
    // for its own.
    EXPECT_EQ(probeRequests("/live"), 0u);
    EXPECT_EQ(log.count("No audio from"), 0u);
    // One second was awaited and five more slept through, about 6 s in all, so more than 240000
    // frames shows that decoding went on without a long gap.
    EXPECT_GT(sink.frames(), 5u * 48000u);
    EXPECT_NEAR(kit::toneFrequency(sink.lastSeconds(0.5, 48000, 2), 2, 1, 48000), 1000.0, 5.0);
    source->stopTransport();
    source->stop();
}

} // namespace
