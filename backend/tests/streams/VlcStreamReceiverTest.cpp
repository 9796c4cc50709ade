// The receiver's decisions on their own: sample conversion, when the watchdog reconnects,
// which audio track it prefers, and the starts it refuses before libVLC is touched.
#include "kit/LogCapture.h"
#include "streams/VlcStreamReceiver.h"

#include <gtest/gtest.h>

#include <vlc/vlc.h>

#include <cstdint>
#include <limits>

namespace {

using Poco::Message;

// Exact float comparison is sound here: a 16-bit integer fits a float's 24-bit significand, and
// dividing by a power of two loses nothing. The range is lopsided: -32768 gives exactly -1.0,
// while 32767 stays just below 1.0.
TEST(VlcStreamReceiverTest, SixteenBitSamplesBecomeFloatsByDividingBy32768)
{
    const std::int16_t in[] = {-32768, -16384, -1, 0, 1, 16384, 32767};
    float out[7] = {};
    VlcStreamReceiver::convertSamples(in, 7, out);
    const float expected[] = {-1.0f, -0.5f, -1.0f / 32768, 0.0f, 1.0f / 32768, 0.5f, 32767.0f / 32768};
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(out[i], expected[i]) << "sample " << in[i];
}

// One row of inputs for reconnectReason. Silence is given as an age, which the loop turns into the
// timestamp the function takes.
struct ReasonCase {
    const char* what;
    int state;
    bool fifoMode;
    std::uint64_t fifoBytes;
    // Selects the silence limit: 12 s once audio has played against 20 s before that for a URL, 10
    // s against 15 s for a FIFO.
    bool audioStarted;
    std::int64_t silentMs; // now - lastAudioMs; -1: lastAudioMs is 0
    // Empty means the player is left alone.
    const char* reason;
};

TEST(VlcStreamReceiverTest, TheWatchdogReconnectsOnEndedPlayersAndStalledAudioOnly)
{
    const VlcReceiverTimings t; // the production limits
    // Each limit is tried at its exact value and 1 ms past it, which pins the comparison as
    // strictly greater. The FIFO row with 0 bytes stays quiet even after 60 s, since silence there
    // counts as a stall only while bytes are waiting.
    const ReasonCase cases[] = {
        {"stopped player", libvlc_Stopped, false, 0, true, 0, "Stream interrupted (state=5)"},
        {"ended player", libvlc_Ended, true, 0, false, 0, "Stream interrupted (state=6)"},
        {"failed player", libvlc_Error, false, 0, false, -1, "Stream interrupted (state=7)"},
        {"playing url, audio flowing", libvlc_Playing, false, 0, true, 500, ""},
        {"url, 12 s after audio", libvlc_Playing, false, 0, true, 12000, ""},
        {"url, past 12 s after audio", libvlc_Playing, false, 0, true, 12001, "Audio playback stalled"},
        {"url, 20 s without any audio", libvlc_Opening, false, 0, false, 20000, ""},
        {"url, past 20 s without any audio", libvlc_Opening, false, 0, false, 20001, "Audio playback stalled"},
        {"url never opened", libvlc_NothingSpecial, false, 0, false, -1, ""},
        {"fifo empty, silent for a minute", libvlc_Playing, true, 0, true, 60000, ""},
        {"fifo with bytes, 10 s after audio", libvlc_Playing, true, 188, true, 10000, ""},
        {"fifo with bytes, past 10 s after audio", libvlc_Playing, true, 188, true, 10001, "Audio playback stalled"},
        {"fifo with bytes, 15 s without any audio", libvlc_Playing, true, 188, false, 15000, ""},
        {"fifo with bytes, past 15 s without audio", libvlc_Playing, true, 188, false, 15001,
         "Audio playback stalled"},
        {"fifo never opened", libvlc_NothingSpecial, true, 188, false, -1, ""},
    };
    const std::int64_t now = 1000000;
    for (const auto& c : cases) {
        // A timestamp of 0 stands for no time recorded yet. Taken literally it would mean 1000000
        // ms of silence, far past every limit, yet those rows in the opening states expect no
        // reconnect.
        const std::int64_t lastAudio = c.silentMs < 0 ? 0 : now - c.silentMs;
        EXPECT_EQ(VlcStreamReceiver::reconnectReason(c.state, c.fifoMode, c.fifoBytes, c.audioStarted, lastAudio, now, t),
                  c.reason)
            << c.what;
    }
}

// List order decides among matching names: "Audio 2.0" (6) wins over the later "mp2 stereo" (7).
// The result is the track's id, not its index, and -1 when nothing qualifies.
TEST(VlcStreamReceiverTest, ThePreferredTrackIsTheFirstStereoOrGermanOne)
{
    using Tracks = std::vector<VlcStreamReceiver::AudioTrack>;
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
        EXPECT_EQ(VlcStreamReceiver::preferredAudioTrack(c.tracks), c.chosen) << c.what;
}

TEST(VlcStreamReceiverTest, StartsWithoutASourceAreRefusedAndStopOnlyLogs)
{
    // The log and the counter are declared before the receiver, so they outlive it; its callback
    // holds a reference to the counter.
    kit::LogCapture log{{"VlcStreamReceiver.unit"}};
    std::size_t blocks = 0;
    VlcStreamReceiver receiver("unit", [&](const float*, std::uint32_t, std::uint32_t) { ++blocks; });

    EXPECT_FALSE(receiver.start("", 48000, 2));
    EXPECT_EQ(log.countExact(Message::PRIO_ERROR, "Cannot start stream receiver: URL is empty"), 1u);
    EXPECT_FALSE(receiver.startFromFifo(nullptr, 0, 0));
    EXPECT_EQ(log.countExact(Message::PRIO_ERROR, "Cannot start stream receiver: source FIFO is null"), 1u);
    EXPECT_EQ(receiver.videoState(), VideoState::Undecided);

    // Drops the two refusal errors, so the lines counted below come from the stops alone. Each
    // stop logs one line, even though nothing ever started.
    log.clear();
    receiver.stop();
    receiver.stop();
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& line : lines) {
        EXPECT_EQ(line.text, "Stream receiver stopped");
        EXPECT_EQ(line.priority, Message::PRIO_INFORMATION);
    }
    EXPECT_EQ(blocks, 0u);
}

} // namespace
