// The service watchdog: fed while every writer passes, silent while one hangs (named once in
// the log), fed again once it passes, and asking for stalls of half its interval.
#include "service/ServiceWatchdog.h"

#include "kit/LogCapture.h"
#include "kit/Wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;

TEST(ServiceWatchdogTest, PingsOnlyWhileNoWriterHangs)
{
    kit::LogCapture log{{"Watchdog"}};
    std::atomic<int> pings{0};
    std::atomic<bool> hung{false};
    // The callback writes asked while the test reads it, and a duration is not atomic, hence the
    // lock on both sides.
    std::mutex askedMutex;
    std::chrono::milliseconds asked{0};
    ServiceWatchdog watchdog(
        Poco::Logger::get("Watchdog"), 400ms,
        [&](std::chrono::milliseconds limit) {
            std::lock_guard<std::mutex> lock(askedMutex);
            asked = limit;
            // The names returned are the writers that hang; an empty list lets the ping go out.
            return hung ? std::vector<std::string>{"ch2", "ch3"} : std::vector<std::string>{};
        },
        [&] { ++pings; });
    watchdog.start();
    ASSERT_TRUE(kit::waitUntil([&] { return pings >= 3; }, 20s));
    {
        // Half of the 400 ms interval.
        std::lock_guard<std::mutex> lock(askedMutex);
        EXPECT_EQ(asked, 200ms);
    }

    hung = true;
    ASSERT_TRUE(log.waitFor("has made no pass", 1, 20000ms));
    // Counted after the stall is logged, so pings sent before it was noticed do not matter.
    const int atStall = pings;
    std::this_thread::sleep_for(600ms); // six checks
    EXPECT_LE(pings - atStall, 1) << "at most the ping of a check under way";
    const auto lines = log.matching("has made no pass", Poco::Message::PRIO_ERROR);
    ASSERT_EQ(lines.size(), 1u) << "a stall that lasts is told once";
    EXPECT_EQ(lines[0].text, "The writer thread of channel ch2, ch3 has made no pass for 0.2 s: the watchdog is no "
                             "longer fed, and the service manager restarts the logger");

    hung = false;
    // Two more pings than at this moment show that feeding has resumed.
    const int resumed = pings;
    EXPECT_TRUE(kit::waitUntil([&] { return pings >= resumed + 2; }, 20s));
    // The callbacks refer to locals of this test, so the watchdog must be stopped before they go.
    // The count has to stand still from here on.
    watchdog.stop();
    const int stopped = pings;
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(pings, stopped);
}
