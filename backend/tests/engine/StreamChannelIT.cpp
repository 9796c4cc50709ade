// The production source of a stream channel on real decoders (libav from the reader, libVLC
// from an address): the path it takes, the reader and its tee, the problem text, and what it
// reports when it cannot start.
#include "engine/StreamChannelSource.h"
#include "engine/StreamProbe.h"
#include "kit/HttpTestServer.h"
#include "kit/LogCapture.h"
#include "kit/MediaFixture.h"
#include "kit/Prerequisite.h"
#include "kit/TsFixture.h"
#include "kit/VlcPcmSink.h"
#include "kit/VlcPlayFailure.h"
#include "streams/StreamReader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace {

using namespace std::chrono_literals;
using kit::HttpTestReply;
using Poco::Message;

// Every test gets its own server, sink and capture, and open() ties them together. A source is a
// local of the test body, so it is gone before the sink whose callback it holds.
class StreamChannelIT : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!kit::haveFfmpeg())
            KIT_MISSING_PREREQUISITE("ffmpeg is not installed; the stream fixtures are made with it");
        const auto& ts = kit::tsFixture(3.0);
        // The fixture is served at its own byte rate and without end, so the decoder meets it as a
        // live feed and not as a file that is there at once.
        server.route("/live.ts", HttpTestReply::endless(ts.bytes, ts.bytesPerSecond()));
        const auto& mp3 = kit::toneFixture("mp3", 2.0, 48000, 2);
        HttpTestReply radio = HttpTestReply::endless(mp3.bytes, mp3.bytesPerSecond());
        // The type has to travel with the bytes, because the reply object does not know what it
        // carries.
        radio.contentType = mp3.contentType;
        server.route("/radio", radio);
    }

    std::unique_ptr<StreamChannelSource> open(const std::string& url, TransportMode mode, bool tee = false)
    {
        StreamSourceRequest request;
        request.channelId = "ch";
        request.address = parseStreamAddress(url);
        // The tests count in these units: with 48000 frames a second, waitForFrames(48000) means
        // one second of audio, and toneFrequency() is given the same rate and channel count.
        request.sampleRate = 48000;
        request.channels = 2;
        request.transportMode = mode;
        request.teeEnabled = tee;
        // A test may open more than once; without this the text of a failed open would still be
        // there after the next one.
        error.clear();
        return StreamChannelSource::create(request, sink.callback(), config, &error);
    }

    // Passed to create() by open(), so a test that wants other timings must change it before it
    // opens the source.
    StreamChannelConfig config;
    kit::HttpTestServer server;
    kit::VlcPcmSink sink;
    std::string error;
    // The part after the dot is the channelId that open() sets. With another id these captures
    // would stay empty and the counts below would fail.
    kit::LogCapture log{{"AudioEngine", "StreamReader.ch", "VlcStreamReceiver.ch"}};
};

// A server that ends its answer: the reader's next connection is a new start of the stream,
// a gap where the audio of the first one ended, which the channel reports as data.
TEST_F(StreamChannelIT, ANewConnectionOfTheReaderIsAGapInTheStreamsTime)
{
    const auto& mp3 = kit::toneFixture("mp3", 2.0, 48000, 2);
    // Two seconds of audio at four times its rate are sent in about half a second, so the server
    // ends the answer early in the test.
    HttpTestReply once = HttpTestReply::stream(mp3.bytes, mp3.bytesPerSecond() * 4);
    once.contentType = mp3.contentType;
    server.route("/once", once);
    config.readerTimings.retryWait = 300ms;
    auto source = open(server.url("/once"), TransportMode::Undecided);
    ASSERT_TRUE(source) << error;
    // One second is half of what the first answer holds, so no gap may have been reported yet.
    ASSERT_TRUE(sink.waitForFrames(48000, 10s));
    EXPECT_TRUE(source->takeGaps().empty());
    ASSERT_TRUE(server.waitForRequests("/once", 2, 10s));
    // Three seconds are more than the two of one answer, so the last of them can only come from
    // the second connection, and its restart must have been noted by then.
    ASSERT_TRUE(sink.waitForFrames(3 * 48000, 10s));
    const std::vector<StreamGap> gaps = source->takeGaps();
    const auto restart = std::find_if(gaps.begin(), gaps.end(),
                                      [](const StreamGap& g) { return g.kind == StreamGap::Kind::Restart; });
    ASSERT_NE(restart, gaps.end());
    // Two answers of two seconds are enough for the three awaited, which leaves room for one
    // restart. Its position is then compared with the first answer's length: 2.0 s would be frame
    // 96000, give or take 2304 frames, or 48 ms.
    EXPECT_EQ(std::count_if(gaps.begin(), gaps.end(), [](const StreamGap& g) { return g.kind == StreamGap::Kind::Restart; }),
              1);
    // Within a frame or two of the first answer's audio.
    EXPECT_NEAR(static_cast<double>(restart->atFrame), mp3.seconds * 48000, 2 * 1152);
    source->stopTransport();
    source->stop();
}

// The tee is asked for here and still reader() gives null: on this path the reader belongs to the
// decoder alone and is not handed out.
TEST_F(StreamChannelIT, AnAudioOnlyStreamIsDecodedFromAReaderOfItsOwnThatPreviewsDoNotGet)
{
    auto source = open(server.url("/radio"), TransportMode::AudioOnly, true);
    ASSERT_TRUE(source) << error;
    EXPECT_EQ(source->reader(), nullptr);
    EXPECT_FALSE(source->isDash());
    EXPECT_EQ(log.countExact(Message::PRIO_INFORMATION,
                             "StreamReader and audio decoding started for audio-only channel: ch"),
              1u);
    ASSERT_TRUE(sink.waitForFrames(48000, 10s));
    // Counting frames would also pass on silence or noise; the 1000 Hz of the fixture's tone,
    // within 5 Hz, shows that the half second was really decoded.
    EXPECT_NEAR(kit::toneFrequency(sink.lastSeconds(0.5, 48000, 2), 2, 0, 48000), 1000.0, 5.0);
    EXPECT_EQ(source->currentProblem(), "");
    source->stopTransport();
    source->stop();
    // The header tells who connected: the reader fetched the stream, not libVLC. at(0) throws if
    // no request came at all.
    EXPECT_NE(server.requests().at(0).header("User-Agent").find("StreamReader"), std::string::npos);
}

// The two rounds differ in mode as well as in tee: a probed transport stream and an undecided
// address must end on the same path, with the same log line.
TEST_F(StreamChannelIT, ATransportStreamGoesThroughTheReaderWithTheTeeAsAsked)
{
    for (const bool tee : {true, false}) {
        // Both rounds share the sink and the log, so the frames awaited and the exact count of one
        // below hold only if each round starts from nothing.
        sink.clear();
        log.clear();
        auto source = open(server.url("/live.ts"), tee ? TransportMode::TransportStream : TransportMode::Undecided, tee);
        ASSERT_TRUE(source) << error;
        // Kept in a local because the reader is looked at again after stopTransport().
        const auto reader = source->reader();
        ASSERT_NE(reader, nullptr);
        EXPECT_EQ(reader->teeEnabled(), tee);
        EXPECT_EQ(log.countExact(Message::PRIO_INFORMATION,
                                 "StreamReader and transport-stream decoding started for channel: ch"),
                  1u);
        ASSERT_TRUE(sink.waitForFrames(48000, 10s));
        EXPECT_NEAR(kit::toneFrequency(sink.lastSeconds(0.5, 48000, 2), 2, 1, 48000), 1000.0, 5.0);
        // Nothing in this test takes bytes out of the tee, so whatever the reader put there is
        // still buffered. With the tee off it must stay at zero although audio has been flowing.
        if (tee)
            EXPECT_GT(reader->teeFifo().bufferedBytes(), 0u);
        else
            EXPECT_EQ(reader->teeFifo().bufferedBytes(), 0u);

        // The reader goes first: its FIFOs close, so the decoder's reads end; then the decoder.
        source->stopTransport();
        EXPECT_FALSE(reader->isRunning());
        EXPECT_TRUE(reader->mainFifo().closed);
        source->stop();
        // No block may arrive once stop() has returned, since the callback's target may be
        // destroyed next. The count taken here must therefore be the same 200 ms later.
        const auto frames = sink.frames();
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(sink.frames(), frames);
    }
}

TEST_F(StreamChannelIT, TheReadersProblemIsTheSourcesProblem)
{
    server.route("/gone.ts", HttpTestReply::answer(404));
    auto source = open(server.url("/gone.ts", "op:pw@127.0.0.1"), TransportMode::Undecided);
    // A server that answers 404 does not make create() fail: the source exists, reports the
    // problem and goes on trying.
    ASSERT_TRUE(source) << error;
    const std::string expected = "The source answered HTTP 404: " + server.url("/gone.ts", "op:***@127.0.0.1") + " (retrying)";
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // The answer may come after create() has returned, so the text is polled for up to 5 s. The
    // check after the loop repeats the comparison to print what was there instead.
    while (source->currentProblem() != expected && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(source->currentProblem(), expected);
    source->stopTransport();
    source->stop();
}

TEST_F(StreamChannelIT, ASourceThatCannotStartSaysWhyWithTheAddressMasked)
{
    // An address the parser refuses.
    EXPECT_EQ(open("srt://cam.example:9000", TransportMode::Undecided), nullptr);
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(log.count("Stream receiver started"), 0u);

    // libVLC cannot start playing a playlist.
    server.route("/live.m3u8", HttpTestReply::answer(404));
    const std::string url = server.url("/live.m3u8", "op:pw@127.0.0.1");
    const std::string masked = server.url("/live.m3u8", "op:***@127.0.0.1");
    // The .m3u8 address goes to libVLC whatever the probe said, so making its next play fail is
    // enough to fail the start.
    kit::failNextVlcPlays(1);
    EXPECT_EQ(open(url, TransportMode::Undecided), nullptr);
    EXPECT_EQ(error, "Failed to start VLC stream receiver for: " + masked);
    EXPECT_EQ(log.count("VLC Stream receiver started for"), 0u);
    // Confirms that the planned failure was used up, so the null came from playing and not from an
    // earlier refusal.
    EXPECT_EQ(kit::failedVlcPlays(), 1);
    // The error text is not the only way out for a password: each captured line, of both attempts,
    // is searched for it.
    for (const auto& line : log.lines())
        EXPECT_EQ(line.text.find("op:pw@"), std::string::npos) << line.text;
    EXPECT_EQ(sink.frames(), 0u);
}

} // namespace
