#include "kit/LogCapture.h"
#include "ReaderHelpers.h"
#include "streams/StreamAddress.h"

#include <gtest/gtest.h>

namespace {

TEST(StreamReaderTest, EmptyAddressStartsNothing)
{
    kit::LogCapture log({"StreamReader.empty"});
    StreamReader reader("empty", parseStreamAddress(""), quickTimings());
    EXPECT_FALSE(reader.start());
    EXPECT_FALSE(reader.isRunning());
    EXPECT_EQ(log.count("Cannot start StreamReader: URL is empty"), 1u);
    EXPECT_EQ(log.count("StreamReader started"), 0u);
}

TEST(StreamReaderTest, UnusableAddressShowsTheParserErrorUntilStopped)
{
    kit::LogCapture log({"StreamReader.bad"});
    StreamReader reader("bad", parseStreamAddress("udp://@239.1.1.1:70000"), quickTimings());
    ASSERT_TRUE(reader.start());
    EXPECT_TRUE(reader.isRunning());
    const std::string error = parseStreamAddress("udp://@239.1.1.1:70000").error;
    ASSERT_TRUE(eventually([&] { return problemOf(reader) == error; }, 20s));
    EXPECT_TRUE(log.waitFor(error, 1, 20s));

    const auto start = std::chrono::steady_clock::now();
    reader.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
    EXPECT_FALSE(reader.isRunning());
    EXPECT_TRUE(reader.mainFifo().closed);
    EXPECT_TRUE(reader.teeFifo().closed);
    EXPECT_EQ(problemOf(reader), error); // the problem survives a stop
    EXPECT_EQ(log.count("StreamReader started for channel: bad -> udp://@239.1.1.1:70000"), 1u);
    // start() stops first, so the stop line comes once before the start and once at the end.
    EXPECT_EQ(log.count("StreamReader stopped for channel: bad"), 2u);
}

TEST(StreamReaderTest, StartReopensTheFifosAndKeepsTheTeeSwitch)
{
    StreamReader reader("restart", parseStreamAddress("ftp://nowhere/"), quickTimings());
    reader.setTeeEnabled(true);
    ASSERT_TRUE(reader.start());
    reader.stop();
    EXPECT_TRUE(reader.mainFifo().closed);
    ASSERT_TRUE(reader.start());
    EXPECT_FALSE(reader.mainFifo().closed);
    EXPECT_FALSE(reader.teeFifo().closed);
    EXPECT_TRUE(reader.teeEnabled());
    reader.stop();
}

TEST(StreamReaderTest, SubscribersAreClosedByRemoveAndByStop)
{
    StreamReader reader("subs", parseStreamAddress("ftp://nowhere/"), quickTimings());
    ASSERT_TRUE(reader.start());
    auto first = reader.addSubscriber();
    auto second = reader.addSubscriber();
    EXPECT_EQ(first->capacity, 8388608u);
    reader.removeSubscriber(first);
    reader.removeSubscriber(nullptr);
    EXPECT_TRUE(first->closed);
    EXPECT_FALSE(second->closed);
    reader.stop();
    EXPECT_TRUE(second->closed);
    // Closed, it answers at once: never the minute's wait it was asked for.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(second->popChunk(60000), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    reader.removeSubscriber(second); // after stop: harmless
}

TEST(StreamReaderTest, PasswordIsMaskedInTheLog)
{
    kit::LogCapture log({"StreamReader.mask"});
    StreamReader reader("mask", parseStreamAddress("rtsp://op:p@ss@cam.invalid/live"), quickTimings());
    ASSERT_TRUE(reader.start());
    reader.stop();
    EXPECT_EQ(log.count("StreamReader started for channel: mask -> rtsp://op:***@cam.invalid/live"), 1u);
    for (const auto& line : log.lines())
        EXPECT_EQ(line.text.find("p@ss"), std::string::npos) << line.text;
}

} // namespace
