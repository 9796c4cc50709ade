// Real decoding by libVLC of every kind of source the receiver meets: a transport stream
// from a FIFO (pushed, or filled by the stream reader from HTTP), MP3 and AAC over HTTP, a
// live HLS playlist and a live DASH manifest. The audio must arrive at the channel's rate and
// channel count, whatever the source's own format, carrying the source's tone; also when
// that format changes on one connection, which is logged once per change.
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

#include <algorithm>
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

template <class Case>
class DecodeFixture : public ::testing::TestWithParam<Case> {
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

class VlcDecodeIT : public DecodeFixture<DecodeCase> {};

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

struct FormatChangeCase {
    const char* name;
    const char* codec; // "mp3" over HTTP (libVLC opens the address), "ts" pushed into a FIFO
    std::vector<kit::TonePart> parts;
    unsigned rate; // the channel's format
    unsigned channels;
};

class VlcFormatChangeIT : public DecodeFixture<FormatChangeCase> {};

// A 500 Hz tone whose rate or channel count changes on one connection keeps its pitch and
// speed in every part: nothing is played at the rate of another part.
TEST_P(VlcFormatChangeIT, EveryPartKeepsItsPitchAndLengthAtTheChannelsFormat)
{
    const FormatChangeCase& c = GetParam();
    constexpr int tone = 500;
    const kit::MediaFixture& stream = kit::formatChangingTone(c.codec, c.parts, tone);
    StreamFifo fifo;
    VlcStreamReceiver receiver("it", sink.callback(), timings());
    if (std::string(c.codec) == "ts") {
        fifo.push(std::make_shared<const std::vector<uint8_t>>(stream.bytes->begin(), stream.bytes->end()));
        ASSERT_TRUE(receiver.startFromFifo(&fifo, c.rate, c.channels));
    } else {
        kit::HttpTestReply reply = kit::HttpTestReply::stream(stream.bytes);
        reply.contentType = stream.contentType;
        server.route("/radio", reply);
        ASSERT_TRUE(receiver.start(server.url("/radio"), c.rate, c.channels));
    }
    waitForEnd(static_cast<std::uint64_t>(stream.seconds * c.rate));
    receiver.stop();

    EXPECT_EQ(sink.channelCounts(), std::set<std::uint32_t>{c.channels});
    const double seconds = static_cast<double>(sink.frames()) / c.rate;
    // Up to a few frames a change: the first frames of a new part lean on the old part's bits.
    EXPECT_NEAR(seconds, stream.seconds, 0.2 + 0.25 * static_cast<double>(c.parts.size() - 1))
        << "the length at the channel's rate is the stream's";
    const std::vector<float> all = sink.lastSeconds(stream.seconds + 5, c.rate, c.channels);
    double partStart = 0;
    for (std::size_t i = 0; i < c.parts.size(); ++i) {
        // The middle of the part: a decoder's delay and the switch blur its edges.
        const auto at = [&](double s) {
            return all.begin() + std::min<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(s * c.rate) * c.channels,
                                                          static_cast<std::ptrdiff_t>(all.size()));
        };
        const std::vector<float> middle(at(partStart + 0.6), at(partStart + c.parts[i].seconds - 0.6));
        partStart += c.parts[i].seconds;
        for (unsigned ch = 0; ch < c.channels; ++ch)
            EXPECT_NEAR(kit::toneFrequency(middle, c.channels, ch, c.rate), tone, tone * 0.01)
                << "part " << i << " (" << c.parts[i].sampleRate << " Hz / " << c.parts[i].channels << " ch), channel "
                << ch;
    }

    std::string last;
    for (std::size_t i = 1; i < c.parts.size(); ++i) {
        const auto text = [](const kit::TonePart& p) { return VlcStreamReceiver::formatText(p.sampleRate, p.channels); };
        last = "Stream format changed from " + text(c.parts[i - 1]) + " to " + text(c.parts[i]);
        EXPECT_EQ(log.count(last + " -- recorded as the channel's " + VlcStreamReceiver::formatText(c.rate, c.channels),
                            Message::PRIO_WARNING),
                  1u);
    }
    EXPECT_EQ(log.count("Stream format changed"), c.parts.size() - 1);
    EXPECT_EQ(receiver.formatChange(), last);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, VlcFormatChangeIT,
    ::testing::Values(FormatChangeCase{"Mp3FallsBackTo44kAndReturns", "mp3",
                                       {{48000, 2, 3.0}, {44100, 2, 3.0}, {48000, 2, 3.0}}, 48000, 2},
                      FormatChangeCase{"Mp3From48kStereoTo22kMono", "mp3", {{48000, 2, 3.0}, {22050, 1, 3.0}}, 48000, 2},
                      FormatChangeCase{"TsFrom48kTo44kOnA44kMonoChannel", "ts", {{48000, 2, 3.0}, {44100, 2, 3.0}},
                                       44100, 1}),
    [](const ::testing::TestParamInfo<FormatChangeCase>& info) { return std::string(info.param.name); });

} // namespace
