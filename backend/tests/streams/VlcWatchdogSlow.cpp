// The watchdog's real time constants: a 2-second cycle with a 500 ms pause before the
// reopen, and 12 seconds without audio before a stream that had played counts as stalled.
#include "kit/HttpTestServer.h"
#include "kit/LogCapture.h"
#include "kit/MediaFixture.h"
#include "kit/Prerequisite.h"
#include "kit/TsFixture.h"
#include "kit/VlcPcmSink.h"
#include "streams/VlcStreamReceiver.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using namespace std::chrono_literals;

class VlcWatchdogSlow : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!kit::haveFfmpeg())
            KIT_MISSING_PREREQUISITE("ffmpeg is not installed; the stream fixtures are made with it");
    }

    std::chrono::steady_clock::time_point at(const std::string& fragment, size_t n) const
    {
        return log.matching(fragment).at(n).at;
    }

    kit::HttpTestServer server;
    kit::VlcPcmSink sink;
    kit::LogCapture log{{"VlcStreamReceiver.slow"}};
};

TEST_F(VlcWatchdogSlow, AnEndedPlayerIsReopenedEveryCycleOfTwoSecondsAndAHalf)
{
    VlcStreamReceiver receiver("slow", sink.callback());
    const auto started = std::chrono::steady_clock::now(); // the watchdog's first sleep begins within start
    ASSERT_TRUE(receiver.start(server.url("/missing"), 48000, 2));
    ASSERT_TRUE(log.waitFor("Stream interrupted: ", 4, 20s));
    receiver.stop();
    // A cycle sees the failed player unless libVLC is slower than the cycle (a loaded machine):
    // then the next one does.
    const auto first = at("Stream interrupted: ", 0) - started;
    EXPECT_GE(first, 2000ms);
    EXPECT_LT(first, 4500ms);
    // Each reconnect: the pause of 500 ms, the reopen, then at least one full cycle.
    auto shortest = std::chrono::steady_clock::duration::max();
    for (size_t i = 1; i < 4; ++i) {
        const auto gap = at("Stream interrupted: ", i) - at("Stream interrupted: ", i - 1);
        EXPECT_GE(gap, 2500ms) << "reconnect " << i;
        shortest = std::min(shortest, gap);
    }
    EXPECT_LT(shortest, 3300ms);
}

TEST_F(VlcWatchdogSlow, AStreamThatPlayedCountsAsStalledAfterTwelveSecondsWithoutAudio)
{
    const auto& tone = kit::toneFixture("mp3", 2.0, 48000, 2);
    kit::HttpTestReply reply = kit::HttpTestReply::endless(tone.bytes, tone.bytesPerSecond());
    reply.contentType = tone.contentType;
    reply.stallAfter = static_cast<size_t>(tone.bytesPerSecond() * 3);
    server.route("/radio", reply);
    VlcStreamReceiver receiver("slow", sink.callback());
    ASSERT_TRUE(receiver.start(server.url("/radio"), 48000, 2));
    ASSERT_TRUE(log.waitFor("Audio playback stalled, reconnecting to: " + server.url("/radio"), 1, 30s));
    receiver.stop();
    // The reconnect's audio may come before the stop on a busy machine: the silence is the
    // one the stall line ended.
    const auto stalled = at("Audio playback stalled", 0);
    const auto silence = stalled - sink.lastBlockBefore(stalled);
    EXPECT_GT(silence, 12000ms);
    EXPECT_LT(silence, 14500ms); // noticed within one cycle
}

} // namespace
