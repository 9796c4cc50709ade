// The reader's real time constants: retry and reconnect pauses, read and header time-outs,
// the problem repeat interval and the sleep step that bounds a stop.
#include "kit/LogCapture.h"
#include "ReaderHelpers.h"
#include "kit/HttpTestServer.h"

#include <gtest/gtest.h>

#include <algorithm>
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
    StreamReader reader("slow404", parseStreamAddress(server.url("/src")));
    const std::string text = "The source answered HTTP 404: " + server.url("/src") + " (retrying)";
    ASSERT_TRUE(reader.start());
    ASSERT_TRUE(log.waitFor(text, 2, 30s)) << log.text();
    const auto logged = log.matching(text);
    const auto requests = server.requests();
    ASSERT_GE(requests.size(), 8u);

    // A busy machine only lengthens the pause: no attempt comes sooner than 2 s after the one
    // before (the server, above the reader's priority, notes each as it comes), none waits a
    // second more, and on average they keep the pause.
    double longest = 0;
    for (size_t i = 1; i < requests.size(); ++i) {
        const double pause = secondsBetween(requests[i - 1].at, requests[i].at);
        EXPECT_GT(pause, 1.95) << "attempt " << i;
        EXPECT_LT(pause, 3.0) << "attempt " << i;
        longest = std::max(longest, pause);
    }
    const double average =
        secondsBetween(requests.front().at, requests.back().at) / static_cast<double>(requests.size() - 1);
    EXPECT_LT(average, 2.25);

    // Logged again with the first attempt once 15 s have passed: not sooner, and not an
    // attempt later, by the reader's own clock.
    const double relogged = secondsBetween(logged[0].at, logged[1].at);
    EXPECT_GE(relogged, 15.0);
    EXPECT_LT(relogged, 15.0 + longest + 0.1);

    std::this_thread::sleep_for(500ms); // inside the 2 s wait
    const auto start = std::chrono::steady_clock::now();
    reader.stop();
    // Waits are taken in 100 ms steps, so the stop never sits out the 1.5 s left of the pause;
    // a busy machine adds the time the threads wait for a processor, well under that.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "the stop waited for the retry pause";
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
    StreamReader reader(c.name, parseStreamAddress(server.url("/src")));
    std::string prefix = c.problemPrefix;
    prefix.replace(prefix.find("<url>"), 5, server.url("/src"));
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(reader.start());
    ASSERT_TRUE(log.waitFor(prefix, 1, 15s));
    ASSERT_TRUE(server.waitForRequests("/src", 2, 5s));
    const auto requests = server.requests();
    const auto problem = log.matching(prefix).front();
    // Never early; late only by what a busy machine holds the reader's thread up. The
    // time-out starts between the start and the server's note of the request, which a busy
    // machine can make late too: each bound is taken from the side it cannot move.
    EXPECT_GE(secondsBetween(started, problem.at), c.timeoutSeconds - 0.1);
    EXPECT_LT(secondsBetween(requests[0].at, problem.at), c.timeoutSeconds + 2.0);
    const double pause = secondsBetween(problem.at, requests[1].at);
    EXPECT_GE(pause, c.pauseSeconds - 0.1);
    EXPECT_LT(pause, c.pauseSeconds + 2.0);
    reader.stop();
}

INSTANTIATE_TEST_SUITE_P(
    Servers, StreamReaderSilentSlow,
    ::testing::Values(SilentCase{"stall", HttpTestReply::stall(), "No data from <url> for 10 s (reconnecting)", 10.0, 1.0},
                      SilentCase{"silent", HttpTestReply::silent(), "Cannot read the source <url>: ", 8.0, 2.0}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
