// Real decoding by libVLC of every kind of source the receiver meets: a transport stream
// from a FIFO (pushed, or filled by the stream reader from HTTP), MP3 and AAC over HTTP, a
// live HLS playlist and a live DASH manifest. The audio must arrive at the channel's rate and
// channel count, whatever the source's own format, carrying the source's tone.
#include "kit/HttpTestServer.h"
#include "kit/LogCapture.h"
#include "kit/MediaFixture.h"
#include "kit/MediaFolder.h"
#include "kit/Prerequisite.h"
#include "kit/TsFixture.h"
#include "kit/VlcPcmSink.h"
#include "streams/StreamFifo.h"
#include "streams/StreamReader.h"
#include "streams/VlcStreamReceiver.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace std::chrono_literals;
using Poco::Message;

enum class Source { PushedTs, TsOverHttp, Mp3OverHttp, AacOverHttp, HlsLive, DashLive };

struct DecodeCase {
    const char* name;
    Source source;
    unsigned rate;     // the channel's format
    unsigned channels;
};

// A finite source decoded to its end gives its length in frames at the channel's rate.
constexpr double kSeconds = 3.0;

class VlcDecodeIT : public ::testing::TestWithParam<DecodeCase> {
protected:
    void SetUp() override
    {
        if (!kit::haveFfmpeg())
            KIT_MISSING_PREREQUISITE("ffmpeg is not installed; the stream fixtures are made with it");
    }

    // A finite source is decoded once: the watchdog must not replay it after its end.
    static VlcReceiverTimings timings()
    {
        VlcReceiverTimings t;
        t.watchdogInterval = 60s;
        return t;
    }

    // Waits for the source's whole length (at least `frames`), then until no more arrives.
    void waitForEnd(std::uint64_t frames)
    {
        ASSERT_TRUE(sink.waitForFrames(frames * 9 / 10, 20s)) << sink.frames() << " frames of " << frames;
        std::uint64_t seen = 0;
        while (sink.frames() != seen) {
            seen = sink.frames();
            std::this_thread::sleep_for(700ms);
        }
    }

    kit::HttpTestServer server;
    kit::VlcPcmSink sink;
    kit::LogCapture log{{"VlcStreamReceiver.it"}};
};

TEST_P(VlcDecodeIT, DecodesTheToneAtTheChannelsRateAndChannelCount)
{
    const DecodeCase& c = GetParam();
    StreamFifo fifo;
    std::unique_ptr<StreamReader> reader;
    std::unique_ptr<kit::MediaFolder> folder;
    VlcStreamReceiver receiver("it", sink.callback(), timings());
    bool finite = true;
    std::string shown = "FIFO";

    switch (c.source) {
    case Source::PushedTs: {
        const auto& ts = kit::tsFixture(kSeconds);
        fifo.push(std::make_shared<const std::vector<uint8_t>>(ts.bytes->begin(), ts.bytes->end()));
        ASSERT_TRUE(receiver.startFromFifo(&fifo, c.rate, c.channels));
        break;
    }
    case Source::TsOverHttp: {
        const auto& ts = kit::tsFixture(kSeconds);
        server.route("/live.ts", kit::HttpTestReply::stream(ts.bytes, ts.bytesPerSecond() * 2));
        reader = std::make_unique<StreamReader>("it", server.url("/live.ts"));
        ASSERT_TRUE(reader->start());
        ASSERT_TRUE(receiver.startFromFifo(&reader->mainFifo, c.rate, c.channels));
        finite = false; // the reader reconnects after the end
        break;
    }
    case Source::Mp3OverHttp:
    case Source::AacOverHttp: {
        const bool mp3 = c.source == Source::Mp3OverHttp;
        const auto& tone = kit::toneFixture(mp3 ? "mp3" : "aac", kSeconds, mp3 ? 44100 : 32000, 2);
        kit::HttpTestReply reply = kit::HttpTestReply::stream(tone.bytes);
        reply.contentType = tone.contentType;
        server.route("/tone", reply);
        shown = server.url("/tone");
        ASSERT_TRUE(receiver.start(shown, c.rate, c.channels));
        break;
    }
    case Source::HlsLive:
    case Source::DashLive: {
        folder = kit::MediaFolder::live(c.source == Source::HlsLive ? kit::MediaFolder::Kind::Hls
                                                                    : kit::MediaFolder::Kind::Dash);
        server.serveFolder("/live/", folder->path());
        shown = server.url("/live/" + folder->playlistName());
        ASSERT_TRUE(receiver.start(shown, c.rate, c.channels));
        finite = false;
        break;
    }
    }

    if (finite)
        waitForEnd(static_cast<std::uint64_t>(kSeconds * c.rate));
    else
        ASSERT_TRUE(sink.waitForFrames(static_cast<std::uint64_t>(2.5 * c.rate), 20s)) << sink.frames() << " frames";
    receiver.stop();

    EXPECT_EQ(sink.channelCounts(), std::set<std::uint32_t>{c.channels});
    if (finite) {
        const double seconds = static_cast<double>(sink.frames()) / c.rate;
        EXPECT_NEAR(seconds, kSeconds, 0.25) << sink.frames() << " frames at " << c.rate << " Hz";
    }
    // The middle of the audio, away from the encoders' fades at the edges.
    const std::vector<float> samples = sink.lastSeconds(finite ? 2.0 : 1.0, c.rate, c.channels);
    const std::vector<float> middle(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2));
    for (unsigned ch = 0; ch < c.channels; ++ch)
        EXPECT_NEAR(kit::toneFrequency(middle, c.channels, ch, c.rate), 1000.0, 3.0) << "channel " << ch;
    EXPECT_GT(kit::peakLevel(middle), 0.05f);
    EXPECT_LE(kit::peakLevel(samples), 1.0f);

    // One first-block message per connection.
    EXPECT_GE(log.count("Audio extracted and streaming from: " + shown + " (chunk frames: ", Message::PRIO_INFORMATION),
              1u);
    EXPECT_EQ(log.count("Audio playback stalled"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Sources, VlcDecodeIT,
                         ::testing::Values(DecodeCase{"PushedTsAt48kStereo", Source::PushedTs, 48000, 2},
                                           DecodeCase{"PushedTsAt44kMono", Source::PushedTs, 44100, 1},
                                           DecodeCase{"TsOverHttpThroughTheReader", Source::TsOverHttp, 48000, 2},
                                           DecodeCase{"Mp3At44kStereoOnA48kMonoChannel", Source::Mp3OverHttp, 48000, 1},
                                           DecodeCase{"AacAt32kOnA48kStereoChannel", Source::AacOverHttp, 48000, 2},
                                           DecodeCase{"HlsLive", Source::HlsLive, 48000, 2},
                                           DecodeCase{"DashLiveOnA32kMonoChannel", Source::DashLive, 32000, 1}),
                         [](const ::testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.name); });

} // namespace
