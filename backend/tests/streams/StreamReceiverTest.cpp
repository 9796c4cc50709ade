// The receivers' decisions on their own: sample conversion, when libVLC's watchdog
// reconnects and when libav's decoding gives up on what comes, which audio track is
// preferred, and the starts refused before any library is touched.
#include "kit/LogCapture.h"
#include "streams/LibavStreamReceiver.h"
#include "streams/VlcStreamReceiver.h"

#include <gtest/gtest.h>

#include <vlc/vlc.h>

#include <cstdint>
#include <limits>

namespace {

using Poco::Message;

TEST(StreamReceiverTest, SixteenBitSamplesBecomeFloatsByDividingBy32768)
{
    const std::int16_t in[] = {-32768, -16384, -1, 0, 1, 16384, 32767};
    float out[7] = {};
    VlcStreamReceiver::convertSamples(in, 7, out);
    const float expected[] = {-1.0f, -0.5f, -1.0f / 32768, 0.0f, 1.0f / 32768, 0.5f, 32767.0f / 32768};
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(out[i], expected[i]) << "sample " << in[i];
}

TEST(StreamReceiverTest, LibVlcsWatchdogReconnectsOnEndedPlayersAndStalledAudioInWords)
{
    const StreamReceiverTimings t; // the production limits
    struct Case {
        const char* what;
        int state;
        bool audioStarted;
        std::int64_t silentMs; // now - lastAudioMs; -1: lastAudioMs is 0
        const char* reason;
    };
    const Case cases[] = {
        {"stopped player", libvlc_Stopped, true, 0, "Stream interrupted: the player stopped"},
        {"ended player", libvlc_Ended, false, 0, "Stream interrupted: the stream ended (the server closed the connection)"},
        {"failed player", libvlc_Error, false, -1, "Stream interrupted: the stream could not be opened or read"},
        {"playing, audio flowing", libvlc_Playing, true, 500, ""},
        {"12 s after audio", libvlc_Playing, true, 12000, ""},
        {"past 12 s after audio", libvlc_Playing, true, 12001, "Audio playback stalled"},
        {"20 s without any audio", libvlc_Opening, false, 20000, ""},
        {"past 20 s without any audio", libvlc_Opening, false, 20001, "Audio playback stalled"},
        {"never opened", libvlc_NothingSpecial, false, -1, ""},
    };
    const std::int64_t now = 1000000;
    for (const auto& c : cases) {
        const std::int64_t lastAudio = c.silentMs < 0 ? 0 : now - c.silentMs;
        EXPECT_EQ(VlcStreamReceiver::reconnectReason(c.state, c.audioStarted, lastAudio, now, t), c.reason) << c.what;
    }
}

TEST(StreamReceiverTest, LibavDecodingGivesUpOnlyOnBytesThatGiveNoAudio)
{
    const StreamReceiverTimings t; // the production limits
    struct Case {
        const char* what;
        bool bytes;
        bool audioStarted;
        std::int64_t silentMs;
        bool stalled;
    };
    const Case cases[] = {
        {"nothing came, silent for a minute", false, true, 60000, false},
        {"bytes, 10 s after audio", true, true, 10000, false},
        {"bytes, past 10 s after audio", true, true, 10001, true},
        {"bytes, 15 s without any audio", true, false, 15000, false},
        {"bytes, past 15 s without any audio", true, false, 15001, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LibavStreamReceiver::stallReached(c.bytes, c.audioStarted, c.silentMs, t), c.stalled) << c.what;
}

TEST(StreamReceiverTest, ThePreferredTrackIsTheFirstStereoOrGermanOne)
{
    using Tracks = std::vector<AudioTrack>;
    struct Case {
        const char* what;
        Tracks tracks;
        int chosen;
    };
    const Case cases[] = {
        {"stereo German before English 5.1", {{-1, "Disable"}, {1, "Stereo (Deutsch)"}, {2, "English 5.1"}}, 1},
        {"libVLC's German track name", {{-1, "Disable"}, {256, "Track 1 - [English]"}, {257, "Track 2 - [German]"}}, 257},
        {"keywords in any case", {{3, "Main"}, {4, "DEUTSCH"}}, 4},
        {"2.0 and mp2 count", {{5, "Surround 5.1"}, {6, "Audio 2.0"}, {7, "mp2 stereo"}}, 6},
        {"mp2 alone", {{8, "Commentary"}, {9, "MP2 Main"}}, 9},
        {"no name matches", {{256, "Track 1 - [English]"}, {257, "Track 2 - [French]"}}, -1},
        {"ids of 0 or less never count", {{0, "stereo"}, {-1, "German"}}, -1},
        {"an empty list", {}, -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(preferredAudioTrack(c.tracks), c.chosen) << c.what;
}

TEST(StreamReceiverTest, StartsWithoutASourceAreRefusedAndStopOnlyLogs)
{
    kit::LogCapture log{{"VlcStreamReceiver.unit"}};
    std::size_t blocks = 0;
    const auto count = [&](const float*, std::uint32_t, std::uint32_t) { ++blocks; };
    VlcStreamReceiver vlc("unit", count);
    LibavStreamReceiver libav("unit", count);

    EXPECT_FALSE(vlc.start("", 48000, 2));
    EXPECT_EQ(log.countExact(Message::PRIO_ERROR, "Cannot start stream receiver: URL is empty"), 1u);
    EXPECT_FALSE(libav.start(nullptr, 0, 0, "FIFO", LibavStreamReceiver::Container::TransportStream));
    EXPECT_EQ(log.countExact(Message::PRIO_ERROR, "Cannot start stream receiver: source FIFO is null"), 1u);
    EXPECT_EQ(vlc.videoState(), VideoState::Undecided);
    EXPECT_EQ(libav.videoState(), VideoState::Undecided);

    log.clear();
    vlc.stop();
    libav.stop();
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& line : lines) {
        EXPECT_EQ(line.text, "Stream receiver stopped");
        EXPECT_EQ(line.priority, Message::PRIO_INFORMATION);
    }
    EXPECT_EQ(blocks, 0u);
}

} // namespace
