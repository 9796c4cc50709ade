#include "core/LoggingErrorHandler.h"
#include "kit/LogCapture.h"

#include <Poco/Net/NetException.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

namespace {

const std::string kPrefix = "Uncaught exception in a Poco thread (an HTTP or WebSocket handler, or the accept loop): ";

class LoggingErrorHandlerTest : public ::testing::Test {
protected:
    kit::LogCapture log{{"PocoThreadTest"}};
    Poco::Logger& logger = Poco::Logger::get("PocoThreadTest");
};

TEST_F(LoggingErrorHandlerTest, ExceptionKindsGiveTheirLevelAndText)
{
    LoggingErrorHandler handler(logger, 10, 10, {});
    struct Sub : Poco::TimeoutException {
        Sub() : Poco::TimeoutException("sub") {}
    };
    handler.exception(Poco::Net::ConnectionResetException("reset"));
    handler.exception(Poco::Net::ConnectionAbortedException("aborted"));
    handler.exception(Poco::TimeoutException("slow"));
    handler.exception(Sub());
    handler.exception(Poco::IOException("pipe", EPIPE));
    handler.exception(Poco::IOException("disk", EIO));
    handler.exception(Poco::Exception("plain"));
    handler.exception(std::runtime_error("boom"));
    handler.exception();

    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 9u);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(lines[i].priority, Poco::Message::PRIO_DEBUG) << lines[i].text;
    EXPECT_EQ(lines[0].text, kPrefix + "Connection reset by peer: reset");
    EXPECT_EQ(lines[5].priority, Poco::Message::PRIO_ERROR);
    EXPECT_EQ(lines[6].text, kPrefix + "Exception: plain");
    EXPECT_EQ(lines[7].text, kPrefix + "std::exception: boom");
    EXPECT_EQ(lines[7].priority, Poco::Message::PRIO_ERROR);
    EXPECT_EQ(lines[8].text, kPrefix + "an exception of an unknown type");
    EXPECT_EQ(lines[8].priority, Poco::Message::PRIO_ERROR);
}

TEST_F(LoggingErrorHandlerTest, ErrorLinesAreLimitedPerWindow)
{
    LoggingErrorHandler handler(logger, 10, 1, {});
    for (int i = 0; i < 12; ++i)
        handler.exception(std::runtime_error("e" + std::to_string(i)));
    handler.exception(Poco::Net::ConnectionResetException("noise"));
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 11u);
    EXPECT_EQ(lines[9].text, kPrefix
                                 + "std::exception: e9 [the limit of 10 per window is reached: the rest are counted, "
                                   "not logged]");
    EXPECT_EQ(lines[10].priority, Poco::Message::PRIO_DEBUG) << "demoted reports still pass";

    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    log.clear();
    handler.exception(std::runtime_error("later"));
    lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].priority, Poco::Message::PRIO_WARNING);
    EXPECT_EQ(lines[0].text, "2 further uncaught exception(s) in Poco threads were not logged in the previous window");
    EXPECT_EQ(lines[1].text, kPrefix + "std::exception: later");
}

TEST_F(LoggingErrorHandlerTest, StoppingDemotesEverythingAndCountsNothing)
{
    bool stopping = true;
    LoggingErrorHandler handler(logger, 2, 60, [&] { return stopping; });
    for (int i = 0; i < 5; ++i)
        handler.exception(std::runtime_error("late"));
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 5u);
    for (const auto& line : lines)
        EXPECT_EQ(line.priority, Poco::Message::PRIO_DEBUG);
    stopping = false;
    log.clear();
    handler.exception(std::runtime_error("a"));
    handler.exception(std::runtime_error("b"));
    handler.exception(std::runtime_error("c"));
    EXPECT_EQ(log.lines().size(), 2u) << "the window was never opened while stopping";
}

TEST_F(LoggingErrorHandlerTest, RaceManyThreadsOneWindow)
{
    LoggingErrorHandler handler(logger, 10, 60, {});
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i)
                handler.exception(std::runtime_error("x"));
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(log.lines().size(), 10u);
}

} // namespace
