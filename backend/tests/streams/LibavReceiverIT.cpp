// libav's decoding of what a stream reader delivers, on real transport streams with short
// time constants: an empty FIFO is no stall, a FIFO that closes is read again when it
// returns, bytes that decode to nothing are given up on, the preferred track is chosen and
// video noted, and lost packets cost only the frames they carried (an ffmpeg decoding the same
// bytes is the control), are counted, and leave gaps in the time stamps that say how long.
#include "kit/CodecAudio.h"
#include "kit/LogCapture.h"
#include "kit/MediaFixture.h"
#include "kit/Prerequisite.h"
#include "kit/TempDir.h"
#include "kit/TsFixture.h"
#include "kit/VlcPcmSink.h"
#include "kit/Wait.h"
#include "streams/LibavStreamReceiver.h"
#include "streams/StreamFifo.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Poco::Message;
using Container = LibavStreamReceiver::Container;

constexpr unsigned kRate = 48000;

StreamReceiverTimings quick()
{
    StreamReceiverTimings t;
    t.reconnectPause = 50ms;
    t.fifoStallAfterAudio = 1000ms;
    t.fifoStallBeforeAudio = 1500ms;
    return t;
}

StreamChunk chunkOf(const std::string& bytes)
{
    return std::make_shared<const std::vector<uint8_t>>(bytes.begin(), bytes.end());
}

class LibavReceiverIT : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!kit::haveFfmpeg())
            KIT_MISSING_PREREQUISITE("ffmpeg is not installed; the stream fixtures are made with it");
    }

    kit::VlcPcmSink sink;
    kit::LogCapture log{{"VlcStreamReceiver.av"}};
    StreamFifo fifo;
};

TEST_F(LibavReceiverIT, AnEmptyFifoIsNeverAStall)
{
    LibavStreamReceiver receiver("av", sink.callback(), quick());
    ASSERT_TRUE(receiver.start(&fifo, kRate, 2, "FIFO", Container::TransportStream));
    EXPECT_EQ(log.countExact(Message::PRIO_INFORMATION, "Stream receiver started from FIFO (48000 Hz, 2 ch)"), 1u);
    std::this_thread::sleep_for(3s); // twice the longest stall limit
    EXPECT_EQ(log.count("stalled"), 0u);
    EXPECT_EQ(receiver.currentProblem(), "");
    receiver.stop();
}

TEST_F(LibavReceiverIT, AFifoThatClosesIsReadAgainWhenItReturns)
{
    const StreamChunk ts = chunkOf(*kit::tsFixture(2.0).bytes);
    fifo.push(ts);
    LibavStreamReceiver receiver("av", sink.callback(), quick());
    ASSERT_TRUE(receiver.start(&fifo, kRate, 2, "the source", Container::TransportStream));
    ASSERT_TRUE(log.waitFor("Audio extracted and streaming from: the source (chunk frames: ", 1, 10s)) << log.text();

    // The reader stops (its FIFO closes) and starts again (it reopens).
    fifo.close();
    ASSERT_TRUE(sink.waitForFrames(kRate * 19 / 10, 10s)) << sink.frames();
    std::this_thread::sleep_for(300ms);
    const std::uint64_t beforeTheGap = sink.frames();
    fifo.reset();
    sink.clear();
    fifo.push(ts);
    ASSERT_TRUE(log.waitFor("Audio extracted and streaming from: the source (chunk frames: ", 2, 10s)) << log.text();
    EXPECT_EQ(log.count("Stream cleanly reconnected and playback started"), 1u);
    ASSERT_TRUE(sink.waitForFrames(kRate, 10s));
    receiver.stop();
    EXPECT_EQ(receiver.currentProblem(), "");
    EXPECT_NEAR(kit::toneFrequency(sink.lastSeconds(0.5, kRate, 2), 2, 0, kRate), 1000.0, 5.0);
    // The new start is a gap in the stream's time, where the audio before it ended.
    const std::vector<StreamGap> gaps = receiver.takeGaps();
    ASSERT_EQ(gaps.size(), 1u);
    EXPECT_EQ(gaps[0].kind, StreamGap::Kind::Restart);
    EXPECT_EQ(gaps[0].atFrame, beforeTheGap);
    EXPECT_EQ(receiver.framesDelivered(), beforeTheGap + sink.frames());
}

TEST_F(LibavReceiverIT, BytesThatDecodeToNothingAreGivenUpOnAndAudioAfterThemPlays)
{
    LibavStreamReceiver receiver("av", sink.callback(), quick());
    ASSERT_TRUE(receiver.start(&fifo, kRate, 2, "the source", Container::TransportStream));
    std::mt19937 random(7);
    std::string garbage(1316, '\0');
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!log.contains("Audio decoding stalled, opening the stream afresh")
           && std::chrono::steady_clock::now() < deadline) {
        for (char& c : garbage)
            c = static_cast<char>(random() & 0x7F); // never a sync byte's pattern of 0x47 every 188
        fifo.push(chunkOf(garbage));
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(log.contains("Audio decoding stalled, opening the stream afresh")) << log.text();
    EXPECT_EQ(receiver.currentProblem(),
              "No audio from the source: nothing decodes in what the source sends, opening the stream afresh");
    EXPECT_EQ(sink.frames(), 0u);

    fifo.push(chunkOf(*kit::tsFixture(2.0).bytes));
    ASSERT_TRUE(sink.waitForFrames(kRate, 10s)) << log.text();
    EXPECT_EQ(receiver.currentProblem(), "");
    receiver.stop();
}

TEST_F(LibavReceiverIT, TheGermanTrackIsChosenAndTheVideoTrackNoted)
{
    fifo.push(chunkOf(*kit::twoTrackTsFixture(4.0).bytes));
    LibavStreamReceiver receiver("av", sink.callback(), quick());
    ASSERT_TRUE(receiver.start(&fifo, kRate, 2, "FIFO", Container::TransportStream));
    ASSERT_TRUE(sink.waitForFrames(3 * kRate, 10s)) << log.text();
    EXPECT_EQ(receiver.videoState(), VideoState::HasVideo);
    receiver.stop();

    const auto available = log.matching("Audio track available: ID=");
    ASSERT_EQ(available.size(), 2u) << log.text();
    EXPECT_NE(available[0].text.find(" (Track 1 - [English])"), std::string::npos) << available[0].text;
    EXPECT_NE(available[1].text.find(" (Track 2 - [German])"), std::string::npos) << available[1].text;
    const std::string prefix = "Audio track available: ID=";
    const std::string germanId =
        available[1].text.substr(prefix.size(), available[1].text.find(' ', prefix.size()) - prefix.size());
    EXPECT_EQ(log.countExact(Message::PRIO_INFORMATION, "Selected stereo audio track: " + germanId), 1u);
    EXPECT_EQ(log.countExact(Message::PRIO_INFORMATION, "Stream carries a video track -- video preview enabled"), 1u);
    // Only the German programme was decoded: 1000 Hz from the start, never the English 440 Hz.
    const auto all = sink.lastSeconds(4.0, kRate, 2);
    EXPECT_NEAR(kit::toneFrequency(all, 2, 0, kRate), 1000.0, 5.0);
}

struct LossCase {
    const char* name;
    int everyNth; // one datagram of seven packets in this many is lost
};

class LibavLossIT : public LibavReceiverIT, public ::testing::WithParamInterface<LossCase> {};

// The datagrams a multicast receiver would get with some lost on the way: the decoder keeps
// at least what ffmpeg keeps of the same bytes (less at most a frame per loss), counts every
// lost packet, and the time stamps say how much is missing where.
TEST_P(LibavLossIT, LostDatagramsCostOnlyTheirFramesAndAreCounted)
{
    const LossCase& c = GetParam();
    constexpr double seconds = 20.0;
    const std::string& whole = *kit::tsFixture(seconds).bytes;
    constexpr std::size_t datagram = 7 * 188;
    std::string kept;
    // Packets with a payload count by their continuity counters, once a later packet of
    // their id comes: those are the losses to find.
    std::map<unsigned, std::uint64_t> lostSinceKept; // by packet id
    std::uint64_t lostPackets = 0;
    for (std::size_t at = 0, n = 0; at < whole.size(); at += datagram, ++n) {
        const std::string piece = whole.substr(at, datagram);
        const bool lost = n % c.everyNth == static_cast<std::size_t>(c.everyNth / 2);
        for (std::size_t p = 0; p + 188 <= piece.size(); p += 188) {
            const auto* packet = reinterpret_cast<const std::uint8_t*>(piece.data() + p);
            const unsigned pid = (static_cast<unsigned>(packet[1] & 0x1F) << 8) | packet[2];
            if (lost && (packet[3] & 0x10))
                ++lostSinceKept[pid];
            else if (!lost) {
                lostPackets += lostSinceKept[pid];
                lostSinceKept[pid] = 0;
            }
        }
        if (!lost)
            kept += piece;
    }
    kit::TempDir tmp;
    const std::string damaged = tmp.file("damaged.ts");
    std::ofstream(damaged, std::ios::binary) << kept;
    const codec::Decoded control = codec::decodeWithFfmpeg(damaged);
    ASSERT_TRUE(control.ok) << control.error;
    ASSERT_EQ(control.sampleRate, static_cast<int>(kRate));
    const double controlSeconds = static_cast<double>(control.frames()) / kRate;

    fifo.push(chunkOf(kept));
    fifo.close();
    LibavStreamReceiver receiver("av", sink.callback(), quick());
    ASSERT_TRUE(receiver.start(&fifo, kRate, 2, "FIFO", Container::TransportStream, true));
    ASSERT_TRUE(sink.waitForFrames(static_cast<std::uint64_t>(controlSeconds * 0.9 * kRate), 20s)) << sink.frames();
    std::uint64_t seen = 0;
    while (sink.frames() != seen) {
        seen = sink.frames();
        std::this_thread::sleep_for(500ms);
    }
    const StreamLoss loss = receiver.lossInLastMinute();
    const std::vector<StreamGap> gaps = receiver.takeGaps();
    receiver.stop();

    const double keptSeconds = static_cast<double>(sink.frames()) / kRate;
    const double lostByControl = seconds - controlSeconds;
    EXPECT_GE(keptSeconds, controlSeconds - 0.03) << "ffmpeg lost " << lostByControl << " s";
    EXPECT_EQ(loss.packets, lostPackets);
    std::uint64_t missing = 0;
    for (const StreamGap& gap : gaps)
        if (gap.kind == StreamGap::Kind::TimestampJump)
            missing += gap.missingFrames;
    // What the decoder kept and what its time stamps say is missing make up the stream.
    EXPECT_NEAR(keptSeconds + static_cast<double>(missing) / kRate, seconds, 0.2)
        << keptSeconds << " s kept, " << static_cast<double>(missing) / kRate << " s missing by the time stamps";
    RecordProperty("keptSeconds", std::to_string(keptSeconds));
    RecordProperty("ffmpegSeconds", std::to_string(controlSeconds));
}

INSTANTIATE_TEST_SUITE_P(Losses, LibavLossIT,
                         ::testing::Values(LossCase{"OnePercent", 100}, LossCase{"TenPercent", 10}),
                         [](const ::testing::TestParamInfo<LossCase>& info) { return std::string(info.param.name); });

} // namespace
