// Real decoding of every kind of source the receivers meet: by libav from a FIFO, a transport
// stream (pushed, or filled by the stream reader from HTTP) and plain MP3 and AAC as an
// http(s) address delivers them, and by libVLC a live HLS playlist and a live DASH manifest.
// The audio must arrive at the channel's rate and channel count, whatever the source's own
// format, carrying the source's tone; also when that format changes on one connection, which
// is logged once per change.
#include "kit/HttpTestServer.h"
#include "kit/LogCapture.h"
#include "kit/MediaFixture.h"
#include "kit/MediaFolder.h"
#include "kit/Prerequisite.h"
#include "kit/TsFixture.h"
#include "kit/VlcPcmSink.h"
#include "streams/LibavStreamReceiver.h"
#include "streams/StreamAddress.h"
#include "streams/StreamFifo.h"
#include "streams/StreamReader.h"
#include "streams/VlcStreamReceiver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Poco::Message;

enum class Source { PushedTs, TsOverHttp, PushedMp3, PushedAac, HlsLive, DashLive };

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

    // Pushes a whole fixture into the FIFO, as a reader would deliver it.
    static void push(StreamFifo& fifo, const std::shared_ptr<const std::string>& bytes)
    {
        fifo.push(std::make_shared<const std::vector<uint8_t>>(bytes->begin(), bytes->end()));
    }

    // A finite source is decoded once: the watchdog must not replay it after its end.
    static StreamReceiverTimings timings()
    {
        StreamReceiverTimings t;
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

class StreamDecodeIT : public DecodeFixture<DecodeCase> {};

TEST_P(StreamDecodeIT, DecodesTheToneAtTheChannelsRateAndChannelCount)
{
    const DecodeCase& c = GetParam();
    StreamFifo fifo;
    std::unique_ptr<StreamReader> reader;
    std::unique_ptr<kit::MediaFolder> folder;
    std::unique_ptr<StreamReceiver> receiver;
    bool finite = true;
    std::string shown = "FIFO";
    const auto fromFifo = [&](StreamFifo& from, LibavStreamReceiver::Container container) {
        auto decoder = std::make_unique<LibavStreamReceiver>("it", sink.callback(), timings());
        const bool started = decoder->start(&from, c.rate, c.channels, shown, container);
        receiver = std::move(decoder);
        return started;
    };

    switch (c.source) {
    case Source::PushedTs:
        push(fifo, kit::tsFixture(kSeconds).bytes);
        ASSERT_TRUE(fromFifo(fifo, LibavStreamReceiver::Container::TransportStream));
        break;
    case Source::TsOverHttp: {
        const auto& ts = kit::tsFixture(kSeconds);
        server.route("/live.ts", kit::HttpTestReply::stream(ts.bytes, ts.bytesPerSecond() * 2));
        reader = std::make_unique<StreamReader>("it", parseStreamAddress(server.url("/live.ts")));
        ASSERT_TRUE(reader->start());
        ASSERT_TRUE(fromFifo(reader->mainFifo(), LibavStreamReceiver::Container::Any));
        finite = false; // the reader reconnects after the end
        break;
    }
    case Source::PushedMp3:
    case Source::PushedAac: {
        const bool mp3 = c.source == Source::PushedMp3;
        push(fifo, kit::toneFixture(mp3 ? "mp3" : "aac", kSeconds, mp3 ? 44100 : 32000, 2).bytes);
        ASSERT_TRUE(fromFifo(fifo, LibavStreamReceiver::Container::Any));
        break;
    }
    case Source::HlsLive:
    case Source::DashLive: {
        folder = kit::MediaFolder::live(c.source == Source::HlsLive ? kit::MediaFolder::Kind::Hls
                                                                    : kit::MediaFolder::Kind::Dash);
        server.serveFolder("/live/", folder->path());
        shown = server.url("/live/" + folder->playlistName());
        auto vlc = std::make_unique<VlcStreamReceiver>("it", sink.callback(), timings());
        ASSERT_TRUE(vlc->start(shown, c.rate, c.channels));
        receiver = std::move(vlc);
        finite = false;
        break;
    }
    }

    if (finite)
        waitForEnd(static_cast<std::uint64_t>(kSeconds * c.rate));
    else
        ASSERT_TRUE(sink.waitForFrames(static_cast<std::uint64_t>(2.5 * c.rate), 20s)) << sink.frames() << " frames";
    receiver->stop();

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
    EXPECT_EQ(log.count("stalled"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Sources, StreamDecodeIT,
                         ::testing::Values(DecodeCase{"PushedTsAt48kStereo", Source::PushedTs, 48000, 2},
                                           DecodeCase{"PushedTsAt44kMono", Source::PushedTs, 44100, 1},
                                           DecodeCase{"TsOverHttpThroughTheReader", Source::TsOverHttp, 48000, 2},
                                           DecodeCase{"Mp3At44kStereoOnA48kMonoChannel", Source::PushedMp3, 48000, 1},
                                           DecodeCase{"AacAt32kOnA48kStereoChannel", Source::PushedAac, 48000, 2},
                                           DecodeCase{"HlsLive", Source::HlsLive, 48000, 2},
                                           DecodeCase{"DashLiveOnA32kMonoChannel", Source::DashLive, 32000, 1}),
                         [](const ::testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.name); });

struct FormatChangeCase {
    const char* name;
    const char* codec; // "mp3", "aac" (ADTS) or "ts", pushed into a FIFO as a reader delivers them
    std::vector<kit::TonePart> parts;
    unsigned rate; // the channel's format
    unsigned channels;
};

class StreamFormatChangeIT : public DecodeFixture<FormatChangeCase> {};

// A 500 Hz tone whose rate or channel count changes on one connection keeps its pitch and
// speed in every part: nothing is played at the rate of another part.
TEST_P(StreamFormatChangeIT, EveryPartKeepsItsPitchAndLengthAtTheChannelsFormat)
{
    const FormatChangeCase& c = GetParam();
    constexpr int tone = 500;
    const kit::MediaFixture& stream = kit::formatChangingTone(c.codec, c.parts, tone);
    StreamFifo fifo;
    push(fifo, stream.bytes);
    LibavStreamReceiver receiver("it", sink.callback(), timings());
    ASSERT_TRUE(receiver.start(&fifo, c.rate, c.channels, "FIFO",
                               std::string(c.codec) == "ts" ? LibavStreamReceiver::Container::TransportStream
                                                            : LibavStreamReceiver::Container::Any));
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
        const auto text = [](const kit::TonePart& p) { return SourceFormat::text(p.sampleRate, p.channels); };
        last = "Stream format changed from " + text(c.parts[i - 1]) + " to " + text(c.parts[i]);
        EXPECT_EQ(log.count(last + " -- recorded as the channel's " + SourceFormat::text(c.rate, c.channels),
                            Message::PRIO_WARNING),
                  1u);
    }
    EXPECT_EQ(log.count("Stream format changed"), c.parts.size() - 1);
    EXPECT_EQ(receiver.formatChange(), last);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, StreamFormatChangeIT,
    ::testing::Values(FormatChangeCase{"Mp3FallsBackTo44kAndReturns", "mp3",
                                       {{48000, 2, 3.0}, {44100, 2, 3.0}, {48000, 2, 3.0}}, 48000, 2},
                      FormatChangeCase{"Mp3From48kStereoTo22kMono", "mp3", {{48000, 2, 3.0}, {22050, 1, 3.0}}, 48000, 2},
                      FormatChangeCase{"AacFallsBackTo44kAndReturns", "aac",
                                       {{48000, 2, 3.0}, {44100, 2, 3.0}, {48000, 2, 3.0}}, 48000, 2},
                      FormatChangeCase{"AacFrom48kStereoTo22kMono", "aac", {{48000, 2, 3.0}, {22050, 1, 3.0}}, 48000, 2},
                      FormatChangeCase{"AacFromStereoToMonoAtOneRate", "aac", {{48000, 2, 3.0}, {48000, 1, 3.0}}, 48000,
                                       2},
                      FormatChangeCase{"TsFrom48kTo44kOnA44kMonoChannel", "ts", {{48000, 2, 3.0}, {44100, 2, 3.0}},
                                       44100, 1}),
    [](const ::testing::TestParamInfo<FormatChangeCase>& info) { return std::string(info.param.name); });

} // namespace
