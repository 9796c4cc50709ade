// libVLC's watchdog on real players with short time constants: ended and failed players,
// stalled sources, a playback that does not start, and stops that must not hang.
#include "kit/HttpTestServer.h"
#include "kit/LogCapture.h"
#include "kit/MediaFixture.h"
#include "kit/Prerequisite.h"
#include "kit/TsFixture.h"
#include "kit/VlcPcmSink.h"
#include "kit/VlcPlayFailure.h"
#include "kit/Wait.h"
#include "streams/VlcStreamReceiver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Poco::Message;

const std::string kEnded = "the stream ended (the server closed the connection)";
const std::string kFailed = "the stream could not be opened or read";

StreamReceiverTimings quick()
{
    StreamReceiverTimings t;
    t.watchdogInterval = 200ms;
    t.reconnectPause = 50ms;
    t.urlStallAfterAudio = 1000ms;
    t.urlStallBeforeAudio = 1500ms;
    return t;
}

class VlcWatchdogIT : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!kit::haveFfmpeg())
            KIT_MISSING_PREREQUISITE("ffmpeg is not installed; the stream fixtures are made with it");
    }

    // A tone served like a radio: endless at its real rate, or going silent (connection held)
    // after the first `stallAfterSeconds` of every connection.
    std::string radio(double stallAfterSeconds = 0)
    {
        const auto& tone = kit::toneFixture("mp3", 2.0, 48000, 2);
        kit::HttpTestReply reply = kit::HttpTestReply::endless(tone.bytes, tone.bytesPerSecond());
        reply.contentType = tone.contentType;
        if (stallAfterSeconds > 0)
            reply.stallAfter = static_cast<size_t>(tone.bytesPerSecond() * stallAfterSeconds);
        server.route("/radio", reply);
        return server.url("/radio");
    }

    // The instant of the n-th (from 0) line holding the fragment.
    Clock::time_point when(const std::string& fragment, size_t n) const
    {
        const auto lines = log.matching(fragment);
        return n < lines.size() ? lines[n].at : Clock::time_point::max();
    }

    kit::HttpTestServer server;
    kit::VlcPcmSink sink;
    kit::LogCapture log{{"VlcStreamReceiver.wd"}};
};

TEST_F(VlcWatchdogIT, AFailedOrEndedPlayerIsReconnectedEveryCycleWithTheAddressMasked)
{
    const std::string url = server.url("/missing", "user:secret@127.0.0.1");
    const std::string masked = server.url("/missing", "user:***@127.0.0.1");
    VlcStreamReceiver receiver("wd", sink.callback(), quick());
    ASSERT_TRUE(receiver.start(url, 48000, 2));
    EXPECT_EQ(receiver.currentProblem(), "");
    ASSERT_TRUE(log.waitFor("Stream interrupted: ", 3, 10s));
    // The reason shows while nothing plays; reopening a player on a dead source claims no recovery.
    const std::string problem = receiver.currentProblem();
    EXPECT_TRUE(problem == "No audio from " + masked + ": Stream interrupted: " + kEnded + ", reconnecting"
                || problem == "No audio from " + masked + ": Stream interrupted: " + kFailed + ", reconnecting")
        << problem;
    receiver.stop();
    EXPECT_EQ(log.count("Stream cleanly reconnected"), 0u);

    const auto warnings = log.matching("Stream interrupted: ", Message::PRIO_WARNING);
    ASSERT_GE(warnings.size(), 3u);
    for (const auto& w : warnings) {
        const bool endedOrFailed = w.text == "Stream interrupted: " + kEnded + ", reconnecting to: " + masked
            || w.text == "Stream interrupted: " + kFailed + ", reconnecting to: " + masked;
        EXPECT_TRUE(endedOrFailed) << w.text;
    }
    EXPECT_TRUE(server.waitForRequests("/missing", 3, 20s));
    EXPECT_EQ(log.countExact(Message::PRIO_INFORMATION,
                             "Stream receiver started for: " + masked + " (48000 Hz, 2 ch)"), 1u);
    for (const auto& line : log.lines())
        EXPECT_EQ(line.text.find("secret"), std::string::npos) << line.text;
    EXPECT_EQ(sink.frames(), 0u);
}

TEST_F(VlcWatchdogIT, AStalledSourceIsReconnectedAndPlaysAgain)
{
    // Longer than libVLC's network cache, so audio flows before the source goes silent.
    const std::string url = radio(3.0);
    StreamReceiverTimings t = quick();
    t.urlStallBeforeAudio = 5s;
    t.reconnectPause = 800ms; // long enough to look at the state in between
    VlcStreamReceiver receiver("wd", sink.callback(), t);
    ASSERT_TRUE(receiver.start(url, 48000, 2));

    ASSERT_TRUE(log.waitFor("Stream carries audio only -- video preview suppressed", 1, 10s));
    EXPECT_EQ(receiver.videoState(), VideoState::NoVideo);
    EXPECT_EQ(receiver.currentProblem(), "");
    ASSERT_TRUE(log.waitFor("Audio playback stalled, reconnecting to: " + url, 1, 15s));
    EXPECT_EQ(receiver.videoState(), VideoState::Undecided); // undecided again until the new player plays
    EXPECT_EQ(receiver.currentProblem(), "No audio from " + url + ": Audio playback stalled, reconnecting");
    radio(); // the source recovers
    ASSERT_TRUE(log.waitFor("Audio extracted and streaming from: " + url, 2, 10s));
    EXPECT_EQ(receiver.currentProblem(), "");
    ASSERT_TRUE(log.waitFor("Stream cleanly reconnected and playback started", 1, 5s));
    // Written with the first block of the new connection, not when the player opened.
    EXPECT_GE(when("Stream cleanly reconnected", 0), when("Audio extracted and streaming from: ", 1));
    ASSERT_TRUE(log.waitFor("Stream carries audio only -- video preview suppressed", 2, 10s));
    EXPECT_EQ(receiver.videoState(), VideoState::NoVideo);
    receiver.stop();

    EXPECT_EQ(log.count("Audio playback stalled"), 1u);
    EXPECT_GE(server.requestCount("/radio"), 2u);
    const auto frames = sink.frames();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(sink.frames(), frames); // nothing after the stop
}

TEST_F(VlcWatchdogIT, APlaybackThatDoesNotStartIsRetriedAtTheNextCycle)
{
    const std::string url = server.url("/missing");
    StreamReceiverTimings t = quick();
    t.urlStallBeforeAudio = 60s; // only a released player can bring the retry this soon
    VlcStreamReceiver receiver("wd", sink.callback(), t);

    kit::failNextVlcPlays(1);
    EXPECT_FALSE(receiver.start(url, 48000, 2));
    EXPECT_EQ(log.countExact(Message::PRIO_ERROR, "Failed to play stream"), 1u);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(log.count("reconnecting"), 0u); // a failed start leaves no watchdog behind

    ASSERT_TRUE(receiver.start(url, 48000, 2));
    ASSERT_TRUE(log.waitFor("Stream interrupted: ", 1, 10s));
    kit::failNextVlcPlays(1);
    ASSERT_TRUE(log.waitFor("Reconnect attempt failed (will retry in watchdog...)", 1, 5s));
    const size_t interrupts = log.count("Stream interrupted: ");
    ASSERT_TRUE(log.waitFor("Stream interrupted: ", interrupts + 1, 5s));
    receiver.stop();
    EXPECT_EQ(kit::failedVlcPlays(), 2);
    const auto failed = when("Reconnect attempt failed", 0);
    const auto next = log.matching("Stream interrupted: ");
    const auto retry = std::find_if(next.begin(), next.end(), [&](const auto& l) { return l.at > failed; });
    ASSERT_NE(retry, next.end());
    EXPECT_LT(retry->at - failed, 1500ms);
    // Without a player the next cycle counts the stream as ended.
    EXPECT_EQ(retry->text, "Stream interrupted: " + kEnded + ", reconnecting to: " + url);
}

enum class Misbehaviour { Silent, StallAfterHeader, StallAfterAudio, Refuse };

std::string misbehaviourName(const ::testing::TestParamInfo<Misbehaviour>& info)
{
    static const char* const names[] = {"NoAnswer", "HeaderThenSilence", "SilenceAfterAudio", "Refused"};
    return names[static_cast<int>(info.param)];
}

class VlcStopIT : public VlcWatchdogIT, public ::testing::WithParamInterface<Misbehaviour> {};

TEST_P(VlcStopIT, StopReturnsWithinAWatchdogCycleWhateverTheSourceDoes)
{
    const auto& tone = kit::toneFixture("mp3", 2.0, 48000, 2);
    kit::HttpTestReply reply = kit::HttpTestReply::answer(404);
    switch (GetParam()) {
    case Misbehaviour::Silent:
        reply = kit::HttpTestReply::silent();
        break;
    case Misbehaviour::StallAfterHeader:
        reply = kit::HttpTestReply::stall();
        break;
    case Misbehaviour::StallAfterAudio:
        reply = kit::HttpTestReply::endless(tone.bytes, tone.bytesPerSecond());
        reply.stallAfter = tone.bytes->size() / 4;
        break;
    case Misbehaviour::Refuse:
        break;
    }
    server.route("/source", reply);
    VlcStreamReceiver receiver("wd", sink.callback()); // the production watchdog cycle
    ASSERT_TRUE(receiver.start(server.url("/source"), 48000, 2));
    std::this_thread::sleep_for(2500ms); // libVLC waits in a read, or reconnects
    const auto before = Clock::now();
    receiver.stop();
    // The bound: one watchdog cycle plus a reconnect under way.
    EXPECT_LT(Clock::now() - before, 2500ms);
}

INSTANTIATE_TEST_SUITE_P(Sources, VlcStopIT,
                         ::testing::Values(Misbehaviour::Silent, Misbehaviour::StallAfterHeader,
                                           Misbehaviour::StallAfterAudio, Misbehaviour::Refuse),
                         misbehaviourName);

TEST_F(VlcWatchdogIT, AStopDuringAReconnectEndsItWithoutANewPlayer)
{
    StreamReceiverTimings t = quick();
    t.reconnectPause = 5s;
    VlcStreamReceiver receiver("wd", sink.callback(), t);
    ASSERT_TRUE(receiver.start(server.url("/missing"), 48000, 2));
    ASSERT_TRUE(log.waitFor("Stream interrupted: ", 1, 10s));
    const auto before = Clock::now();
    receiver.stop();
    // It does not sit out the 5 s pause; releasing libVLC's player can take over a second on a busy machine.
    EXPECT_LT(Clock::now() - before, 3s);
    // Whatever the old player asked for before the stop, nothing asks after it.
    const size_t requests = server.requestCount("/missing");
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(log.count("Stream cleanly reconnected"), 0u);
    EXPECT_EQ(log.count("Reconnect attempt failed"), 0u);
    EXPECT_EQ(server.requestCount("/missing"), requests);
}

} // namespace
