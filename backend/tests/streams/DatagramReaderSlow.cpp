// The real time constants of the datagram and RTSP loops: the no-data hint after 10 s, the
// reopen 30 s after each open (plus the 500 ms pause), the RTSP silence limit of 15 s and
// the 2 s pause before the next relay.
#include "ReaderHelpers.h"
#include "kit/LogCapture.h"
#include "kit/Prerequisite.h"
#include "kit/Process.h"
#include "kit/RtspFakeServer.h"
#include "kit/TempDir.h"
#include "kit/TsFixture.h"

#include <gtest/gtest.h>

namespace {

double secondsBetween(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b)
{
    return std::chrono::duration_cast<std::chrono::duration<double>>(b - a).count();
}

TEST(DatagramReaderSlow, NoDataHintAfterTenSecondsAndAReopenEveryThirtyAndAHalf)
{
    if (!kit::inPrivateNetwork())
        KIT_MISSING_PREREQUISITE("needs a private network namespace: " + kit::privateNetworkFailure());
    const std::string url = "udp://@239.1.1.9:1234";
    kit::LogCapture log({"StreamReader.slowudp"});
    StreamReader reader("slowudp", parseStreamAddress(url));
    ASSERT_TRUE(reader.start());
    const std::string opened = "Receiving multicast 239.1.1.9:1234 on the default interface for " + url;
    const std::string hint = "No data on " + url + " for 10 s.";
    ASSERT_TRUE(log.waitFor(opened, 2, 35s));
    const auto opens = log.matching(opened);
    const auto hints = log.matching(hint);
    ASSERT_EQ(hints.size(), 1u);
    EXPECT_NEAR(secondsBetween(opens[0].at, hints[0].at), 10.0, 0.7);
    EXPECT_NEAR(secondsBetween(opens[0].at, opens[1].at), 30.5, 0.7);
    const auto stopStart = std::chrono::steady_clock::now();
    reader.stop();
    // Two waits would take a second; a busy machine adds only the time the threads wait for a
    // processor.
    EXPECT_LT(std::chrono::steady_clock::now() - stopStart, 1000ms) << "one 500 ms receive wait at most";
}

TEST(RtspRelaySlow, SilenceEndsTheRelayAfterFifteenSecondsAndTheNextFollowsAfterTwo)
{
    if (!kit::inPrivateNetwork())
        KIT_MISSING_PREREQUISITE("needs a private network namespace: " + kit::privateNetworkFailure());
    KIT_REQUIRE_TOOLS("ffmpeg");
    if (!kit::RtspFakeServer::unavailableReason().empty())
        KIT_MISSING_PREREQUISITE(kit::RtspFakeServer::unavailableReason());
    kit::TempDir dir;
    kit::RtspFakeServer::Options options;
    options.mode = "silent";
    kit::RtspFakeServer server(writeToneFile(dir.path(), 2.0), kit::tsFixture(2.0).bytesPerSecond(), options);
    kit::LogCapture log({"StreamReader.slowrtsp"});
    StreamReader reader("slowrtsp", parseStreamAddress(server.url()));
    ASSERT_TRUE(reader.start());
    const std::string silence = "No data from the RTSP source " + server.url() + " for 15 s (reconnecting)";
    ASSERT_TRUE(log.waitFor("RTSP relay started", 2, 25s));
    const auto starts = log.matching("RTSP relay started");
    const auto problems = log.matching(silence);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NEAR(secondsBetween(starts[0].at, problems[0].at), 15.0, 0.7);
    EXPECT_NEAR(secondsBetween(problems[0].at, starts[1].at), 2.0, 0.5);
    reader.stop();
}

} // namespace
