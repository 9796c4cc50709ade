// The monitor routes of the web port over real sockets, against an engine whose channels
// capture from the test kit's fake sound system.
#include "core/SettingsStore.h"
#include "engine/AudioEngine.h"
#include "kit/FakeAudio.h"
#include "kit/HttpTestClient.h"
#include "kit/Prerequisite.h"
#include "kit/Process.h"
#include "kit/TempDir.h"
#include "kit/Wait.h"
#include "kit/WebTestServer.h"

#include <Poco/JSON/Parser.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace std::chrono_literals;

namespace {

// 0.25 and 0.5 as little-endian int16 stereo frames: which channel a stream carries.
const std::string quarter("\xff\x1f\xff\x1f", 4);
// The sample 0x3FFF is 16383, which is 0.5 of 32767 (16383.5) with the fraction cut off; 0x1FFF
// above is 8191, from 8191.75 in the same way. A server that rounded, or scaled by 32768, would
// send other bytes, and the waits for these patterns would time out.
const std::string half("\xff\x3f\xff\x3f", 4);

// Gives a test its own fake sound system, a server on it and two running channels. The channels
// differ in device and rate, so that a mix-up of either shows in the stream.
class MonitorRoutesIT : public ::testing::Test {
protected:
    void SetUp() override
    {
        audio->addDevice({"In A", 2, 0, 48000});
        audio->addDevice({"In B", 2, 0, 44100});
        audio->addDevice({"Speakers", 0, 2, 48000});
        WebTestServer::Options options;
        options.settingsJson = R"({"channels":[{"id":"ch1","deviceName":"In A","sampleRate":48000},
            {"id":"ch2","deviceName":"In B","sampleRate":44100}]})";
        options.makeEngine = WebTestServer::engineOn(audio);
        server = std::make_unique<WebTestServer>(options);
        // The channels' streams must be running by the time this returns, since the two asserts
        // after it look once and do not wait.
        server->engine()->applySettings();
        ASSERT_TRUE(audio->isRunning("vexmora.logger.ch1"));
        ASSERT_TRUE(audio->isRunning("vexmora.logger.ch2"));
        // 480 frames in 10 ms is 48000 a second, real time for ch1 and a little faster than that
        // for ch2. The value 0.0 is silence, so `quarter` and `half` reach a stream only through a
        // test's own delivery.
        audio->startPacing(10ms, 480, 0.0f); // keeps every channel delivering
    }
    // Pacing ends before the members are destroyed, while the engine it feeds is still there.
    // GoogleTest also calls this when an ASSERT in SetUp failed, so pacing may not have been
    // started yet.
    void TearDown() override { audio->stopPacing(); }

    // Delivers `value` to a channel until the stream carries it.
    bool streamCarries(HttpStreamReader& stream, const std::string& channelStream, float value,
                       const std::string& pattern)
    {
        // One delivery could come before the server listens to the channel for this stream, so the
        // block is delivered again in each round until the pattern is read. `value` and `pattern`
        // must belong together: 0.25 with `quarter`, 0.5 with `half`.
        return kit::waitUntil([&] {
            audio->deliver(channelStream, 480, value);
            return stream.waitFor(pattern, 20ms);
        }, 5s);
    }

    // Declared before the server, so it is destroyed after it and outlives the engine that
    // captures from it.
    std::shared_ptr<FakeAudio> audio = FakeAudio::create();
    std::unique_ptr<WebTestServer> server;
    // Port 0 only fills the member until the test body assigns a client for the port the server
    // got in SetUp.
    HttpTestClient client{0};
};

// `query` brings its own question mark; an empty one asks for the route without parameters.
HttpTestRequest audioRequest(const std::string& query)
{
    return HttpTestRequest{"GET", "/api/recording/monitor/audio" + query, {}, ""};
}

TEST_F(MonitorRoutesIT, TheControlRouteSelectsAndShowsTheMonitoredChannel)
{
    client = HttpTestClient(server->port());
    EXPECT_EQ(client.get("/api/recording/monitor").body, R"({"monitoredChannel":""})");
    struct Case {
        std::string body;
        int status;
        std::string answer; // the body, or the error text
    };
    // The order matters, since the cases share one engine and build on the selection before them.
    // Switching ch1 off leaves ch2 selected, because only the monitored channel can be switched
    // off. An id without a channel is accepted, "yes" counts as on, "FALSE" and 0 as off, and the
    // number 7 becomes the id "7", which the next case then clears by its string form.
    const std::vector<Case> cases = {
        {R"({"channelId":"ch2"})", 200, R"({"monitoredChannel":"ch2","ok":true})"},
        {R"({"channelId":"ch1","active":false})", 200, R"({"monitoredChannel":"ch2","ok":true})"},
        {R"({"channelId":"nowhere","active":"yes"})", 200, R"({"monitoredChannel":"nowhere","ok":true})"},
        {R"({"channelId":"nowhere","active":"FALSE"})", 200, R"({"monitoredChannel":"","ok":true})"},
        {R"({"channelId":7,"active":1})", 200, R"({"monitoredChannel":"7","ok":true})"},
        {R"({"channelId":"7","active":0})", 200, R"({"monitoredChannel":"","ok":true})"},
        {R"({})", 400, "Missing channelId"},
        {R"([1])", 400, "Missing channelId"},
        {R"({"channelId":""})", 400, "channelId must be a non-empty string"},
        {R"({"channelId":null})", 400, "channelId must be a non-empty string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const HttpReply reply = client.post("/api/recording/monitor", c.body);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.header("Content-Type"), "application/json");
        // A refusal is compared by its error text, a success by its whole body, which also pins
        // the order of the members.
        EXPECT_EQ(c.status == 200 ? reply.body : reply.errorText(), c.answer);
    }
    const HttpReply put = client.send({"PUT", "/api/recording/monitor", {}, R"({"channelId":"ch1"})"});
    EXPECT_EQ(put.status, 405);
    // The sixth case left nothing monitored, so this shows that neither the refused bodies nor the
    // PUT for ch1 changed the selection.
    EXPECT_EQ(server->engine()->monitoredChannel(), "");
}

TEST_F(MonitorRoutesIT, TheLastChannelParameterWinsAndRawIsExact)
{
    client = HttpTestClient(server->port());
    struct Case {
        std::string query;
        std::string channelStream;
        bool wav;
    };
    // `ch`, `channel` and `channelId` name the same parameter, and the last one in the query
    // counts: `channelId=ch2&ch=ch1` gives ch1. Raw needs exactly `1` or `true`, again from the
    // last value, so `raw=1&raw=0` still gets a WAV header. In the last case %68 and %32 decode to
    // "h" and "2", making ch2.
    const std::vector<Case> cases = {
        {"?ch=ch1&channel=ch2", "vexmora.logger.ch2", true},
        {"?channelId=ch2&ch=ch1", "vexmora.logger.ch1", true},
        {"?ch=ch1&raw=1", "vexmora.logger.ch1", false},
        {"?ch=ch1&raw=true", "vexmora.logger.ch1", false},
        {"?ch=ch1&raw=yes", "vexmora.logger.ch1", true},
        {"?ch=ch1&raw=TRUE", "vexmora.logger.ch1", true},
        {"?ch=ch1&raw=1&raw=0", "vexmora.logger.ch1", true},
        {"?ch=c%68%32", "vexmora.logger.ch2", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        HttpStreamReader stream(client, audioRequest(c.query));
        // Only the expected channel is given 0.5 while the other carries paced silence, so finding
        // `half` proves which channel was chosen. It also means that the head has been read before
        // it is parsed below.
        ASSERT_TRUE(streamCarries(stream, c.channelStream, 0.5f, half));
        // The blank line that ends an HTTP head is added so that the parser gets a complete reply.
        const HttpReply head = parseHttpReply(stream.head() + "\r\n\r\n");
        EXPECT_EQ(head.status, 200);
        EXPECT_EQ(head.header("Content-Type"), c.wav ? "audio/wav" : "application/octet-stream");
        EXPECT_EQ(head.header("Transfer-Encoding"), "chunked");
        EXPECT_EQ(head.header("Cache-Control"), "no-cache, no-store, must-revalidate");
        // The chunk framing of the first chunk comes first; the header is the first 44 bytes
        // of the stream after it.
        const std::string body = stream.body();
        // A first chunk of 44 bytes starts with the size line "2c" and CRLF, which puts RIFF at
        // offset 4. The limit of 10 leaves room for a longer size line, up to seven hex digits and
        // CRLF. A raw stream must not have the tag there.
        EXPECT_EQ(body.find("RIFF") != std::string::npos && body.find("RIFF") < 10, c.wav);
    }
}

TEST_F(MonitorRoutesIT, TheWavHeaderCarriesTheChannelsRunningRate)
{
    client = HttpTestClient(server->port());
    struct Case {
        std::string query;
        std::uint32_t rate;
    };
    // A channel that does not exist still gets a header, with 48000 as its rate.
    for (const Case& c : {Case{"?ch=ch1", 48000}, Case{"?ch=ch2", 44100}, Case{"?ch=absent", 48000}}) {
        SCOPED_TRACE(c.query);
        HttpStreamReader stream(client, audioRequest(c.query));
        ASSERT_TRUE(stream.waitFor("data", 20s));
        const std::string body = stream.body();
        // Cutting from RIFF on drops the chunk's size line; the comparison relies on the 44 header
        // bytes lying in one chunk.
        const std::string header = body.substr(body.find("RIFF"), 44);
        ASSERT_EQ(header.size(), 44u);
        std::string expected = "RIFF";
        // Lowest byte first, as WAV wants it: 48000 is 0xBB80 and becomes 80 BB 00 00.
        const auto le32 = [&](std::uint32_t v) {
            for (int i = 0; i < 4; ++i)
                expected += static_cast<char>((v >> (8 * i)) & 0xff);
        };
        const auto le16 = [&](std::uint16_t v) {
            expected += static_cast<char>(v & 0xff);
            expected += static_cast<char>(v >> 8);
        };
        // The RIFF size counts what follows its own first 8 bytes: 36 (0x24) more header bytes
        // plus the data size of 0x7F000000 written at the end. A live stream has no known length,
        // so both are fixed large numbers.
        le32(0x7F000024u);
        expected += "WAVEfmt ";
        // The format block is 16 bytes long: PCM (1), two channels, the rate, bytes per second, 4
        // bytes per frame and 16 bits per sample. At 44100 Hz the bytes per second are 44100 * 4 =
        // 176400.
        le32(16);
        le16(1);
        le16(2);
        le32(c.rate);
        le32(c.rate * 4);
        le16(4);
        le16(16);
        expected += "data";
        le32(0x7F000000u);
        EXPECT_EQ(header, expected);
    }
}

TEST_F(MonitorRoutesIT, FfmpegDecodesTheStreamAtTheChannelsRate)
{
    KIT_REQUIRE_TOOLS("ffmpeg");
    kit::TempDir tmp;
    const std::string url = "http://127.0.0.1:" + std::to_string(server->port()) + "/api/recording/monitor/audio?ch=ch2";
    // `-t 1` stands before `-i` and so limits the input to one second; without it ffmpeg would
    // read the endless stream until the wait below gives up. The paced silence is audio enough,
    // and the null output discards what was decoded.
    kit::Process ffmpeg(kit::findProgram("ffmpeg"), {"-hide_banner", "-nostdin", "-t", "1", "-i", url, "-f", "null", "-"},
                        {}, tmp / "ffmpeg.log");
    ASSERT_EQ(ffmpeg.wait(20s), 0) << ffmpeg.output();
    EXPECT_NE(ffmpeg.output().find("pcm_s16le"), std::string::npos) << ffmpeg.output();
    const std::string out = ffmpeg.output();
    // ffmpeg may print the layout of two channels in either form, so both are accepted.
    EXPECT_TRUE(out.find("44100 Hz, stereo") != std::string::npos || out.find("44100 Hz, 2 channels") != std::string::npos)
        << out;
}

TEST_F(MonitorRoutesIT, WithoutAChannelTheMonitoredOneStreamsAndKeepsToIt)
{
    client = HttpTestClient(server->port());
    // Nothing is monitored yet, so there is no channel to fall back on and the route refuses.
    const HttpReply none = client.get("/api/recording/monitor/audio");
    EXPECT_EQ(none.status, 400);
    EXPECT_EQ(none.body, "Missing channel: pass ?ch=<channelId>");
    EXPECT_FALSE(none.hasHeader("Content-Type"));

    ASSERT_TRUE(server->engine()->setMonitoring("ch1", true));
    HttpStreamReader stream(client, audioRequest(""));
    ASSERT_TRUE(streamCarries(stream, "vexmora.logger.ch1", 0.25f, quarter));
    ASSERT_TRUE(server->engine()->setMonitoring("ch2", true));
    // Marks where the stream stands after the switch to ch2, so that the `quarter` found before it
    // cannot satisfy the wait below.
    const std::size_t from = stream.body().size();
    for (int i = 0; i < 20; ++i) {
        audio->deliver("vexmora.logger.ch2", 480, 0.5f);
        audio->deliver("vexmora.logger.ch1", 480, 0.25f);
    }
    // New 0.25 samples after the mark show that the stream still follows ch1, the channel
    // monitored when it was opened. The check after it reads on for 200 ms to see that none of
    // ch2's 0.5 samples got in.
    ASSERT_TRUE(stream.waitFor(quarter, 20s, from));
    EXPECT_FALSE(stream.waitFor(half, 200ms, from));
}

TEST_F(MonitorRoutesIT, AChannelThatDoesNotRunGivesHalfASecondOfSilenceEveryHalfSecond)
{
    client = HttpTestClient(server->port());
    HttpStreamReader stream(client, audioRequest("?ch=later&raw=1"));
    // Two blocks, each after 500 ms, take about 1000 ms. The clock starts only once the stream is
    // open, so the check below asks for 800 ms and leaves a margin.
    const auto start = std::chrono::steady_clock::now();
    // Two silence blocks of 96000 bytes, each in its chunk framing.
    ASSERT_TRUE(stream.waitFor("\r\n", 20s));
    // 96000 bytes are half a second at 48000 frames of 4 bytes. The body still holds the chunk
    // framing, so the count includes a few bytes that are not audio. The inner wait is there to
    // read: byte 0x01 occurs neither in silence nor in the framing.
    ASSERT_TRUE(kit::waitUntil([&] {
        stream.waitFor(std::string(1, '\x01'), 50ms); // reads on; never found
        return stream.body().size() >= 2 * 96000;
    }, 5s));
    // Each after 500 ms of nothing, not at once.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 800ms);
    EXPECT_EQ(stream.body().find(quarter), std::string::npos);
}

TEST_F(MonitorRoutesIT, AChangeOfTheChannelsRateEndsItsStream)
{
    client = HttpTestClient(server->port());
    HttpStreamReader stream(client, audioRequest("?ch=ch1"));
    // The stream must be carrying audio before the rate changes, so that the close seen later is
    // that of a running stream.
    ASSERT_TRUE(streamCarries(stream, "vexmora.logger.ch1", 0.25f, quarter));
    // Only ch1's rate differs from the first settings; ch2 is listed as it was. The WAV header
    // already sent says 48000, so the open stream could not go on correctly at 44100.
    ASSERT_TRUE(server->settings()->update(Poco::JSON::Parser().parse(R"({"channels":[
        {"id":"ch1","deviceName":"In A","sampleRate":44100},{"id":"ch2","deviceName":"In B","sampleRate":44100}]})")
                                               .extract<Poco::JSON::Object::Ptr>()));
    server->engine()->applySettings();
    ASSERT_TRUE(audio->waitForRunning("vexmora.logger.ch1", 20s));
    // Audio keeps coming at the new rate while the test waits, so the stream has to end because of
    // the change and not for want of data.
    EXPECT_TRUE(kit::waitUntil([&] {
        audio->deliver("vexmora.logger.ch1", 480, 0.25f);
        return stream.waitForClose(20ms);
    }, 5s));
}

TEST_F(MonitorRoutesIT, ListenersShareTheLongAnswerSlotsAndLeaveWithTheirClient)
{
    // Two addresses, since one client may hold only 16 connections itself.
    HttpTestClient first(server->port(), "127.0.0.3");
    HttpTestClient second(server->port(), "127.0.0.4");
    std::vector<std::unique_ptr<HttpStreamReader>> streams;
    // The 16 streams are split evenly, 8 for each address, so neither client comes near its own
    // limit of 16. The next request from `first` is therefore refused for want of a slot, not for
    // its address.
    for (int i = 0; i < 16; ++i) {
        streams.push_back(std::make_unique<HttpStreamReader>(i % 2 ? first : second, audioRequest("?ch=ch1")));
        ASSERT_TRUE(streams.back()->waitFor("RIFF", 5s)) << i;
    }
    const HttpReply refused = first.get("/api/recording/monitor/audio?ch=ch1");
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.header("Content-Type"), "application/json");
    // The full slots hold back only long answers; an ordinary request is still served.
    HttpTestClient local(server->port());
    EXPECT_EQ(local.get("/api/recording/monitor").status, 200);

    // A client that goes away frees its slot once its next write fails.
    streams.front()->close();
    std::unique_ptr<HttpStreamReader> next;
    // The server notices the closed client only when a write fails, so a new stream may be refused
    // for a while. Each round opens another one in place of the last until one gets its header.
    EXPECT_TRUE(kit::waitUntil([&] {
        next = std::make_unique<HttpStreamReader>(second, audioRequest("?ch=ch1"));
        return next->waitFor("RIFF", 1s);
    }, 10s));
}

// The control route explains itself in JSON, while the audio route gives the bare status with
// neither body nor content type.
TEST(MonitorRoutesNoEngineIT, BothRoutesAnswer503)
{
    WebTestServer::Options options;
    options.withEngine = false;
    WebTestServer server(options);
    HttpTestClient client(server.port());
    const HttpReply control = client.get("/api/recording/monitor");
    EXPECT_EQ(control.status, 503);
    EXPECT_EQ(control.errorText(), "Audio engine not available");
    const HttpReply stream = client.get("/api/recording/monitor/audio?ch=ch1");
    EXPECT_EQ(stream.status, 503);
    EXPECT_EQ(stream.body, "");
    EXPECT_FALSE(stream.hasHeader("Content-Type"));
}

} // namespace
