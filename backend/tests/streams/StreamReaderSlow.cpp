// The reader's real time constants: retry and reconnect pauses, read and header time-outs,
// the problem repeat interval and the sleep step that bounds a stop.
#include "kit/LogCapture.h"
#include "ReaderHelpers.h"
#include "kit/HttpTestServer.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using kit::HttpTestReply;
using Seconds = std::chrono::duration<double>;

double secondsBetween(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b)
{
    return std::chrono::duration_cast<Seconds>(b - a).count();
}

TEST(StreamReaderSlow, RefusedAnswerIsRetriedEveryTwoSecondsAndRelogsAfterFifteen)
{
    kit::HttpTestServer server;
    server.route("/src", HttpTestReply::answer(404));
    kit::LogCapture log({"StreamReader.slow404"});
    StreamReader reader("slow404", server.url("/src"));
    const std::string text = "The source answered HTTP 404: " + server.url("/src") + " (retrying)";
    ASSERT_TRUE(reader.start());
    ASSERT_TRUE(log.waitFor(text, 2, 20s));
    const auto logged = log.matching(text);
    EXPECT_NEAR(secondsBetween(logged[0].at, logged[1].at), 16.0, 1.2); // 15 s, met by the next 2 s attempt

    const auto requests = server.requests();
    ASSERT_GE(requests.size(), 7u);
    for (size_t i = 1; i < requests.size(); ++i)
        EXPECT_NEAR(secondsBetween(requests[i - 1].at, requests[i].at), 2.0, 0.35) << "attempt " << i;

    std::this_thread::sleep_for(500ms); // inside the 2 s wait
    const auto start = std::chrono::steady_clock::now();
    reader.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 250ms) << "waits are taken in 100 ms steps";
}

// A server that goes silent: after the header the read time-out (10 s) ends the stream and
// the next attempt follows after the reconnect pause (1 s); without a header the time-out
// of the request (8 s) ends the attempt and the retry pause (2 s) follows.
struct SilentCase {
    const char* name;
    HttpTestReply reply;
    std::string problemPrefix; // "<url>" stands for the address
    double timeoutSeconds;
    double pauseSeconds;
};

void PrintTo(const SilentCase& c, std::ostream* os)
{
    *os << c.name;
}

class StreamReaderSilentSlow : public ::testing::TestWithParam<SilentCase> {
};

TEST_P(StreamReaderSilentSlow, TimeOutThenPause)
{
    const SilentCase& c = GetParam();
    kit::HttpTestServer server;
    server.route("/src", c.reply);
    kit::LogCapture log({std::string("StreamReader.") + c.name});
    StreamReader reader(c.name, server.url("/src"));
    std::string prefix = c.problemPrefix;
    prefix.replace(prefix.find("<url>"), 5, server.url("/src"));
    ASSERT_TRUE(reader.start());
    ASSERT_TRUE(log.waitFor(prefix, 1, 15s));
    ASSERT_TRUE(server.waitForRequests("/src", 2, 5s));
    const auto requests = server.requests();
    const auto problem = log.matching(prefix).front();
    EXPECT_NEAR(secondsBetween(requests[0].at, problem.at), c.timeoutSeconds, 0.5);
    EXPECT_NEAR(secondsBetween(problem.at, requests[1].at), c.pauseSeconds, 0.3);
    reader.stop();
}

INSTANTIATE_TEST_SUITE_P(
    Servers, StreamReaderSilentSlow,
    ::testing::Values(SilentCase{"stall", HttpTestReply::stall(), "No data from <url> for 10 s (reconnecting)", 10.0, 1.0},
                      SilentCase{"silent", HttpTestReply::silent(), "Cannot read the source <url>: ", 8.0, 2.0}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
