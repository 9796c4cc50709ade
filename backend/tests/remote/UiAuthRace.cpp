// The login state from many threads at once: sessions, password changes, checks and the
// throttle. Run under ThreadSanitizer by scripts/test.sh.
#include "kit/TempDir.h"
#include "remote/UiAuth.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

TEST(UiAuthRace, SessionsPasswordsAndThrottleFromManyThreads)
{
    kit::TempDir folder;
    UiAuth::load(folder.file("ui_password.dat"));
    ASSERT_TRUE(UiAuth::setPassword("first"));

    std::atomic<bool> stop{false};
    std::atomic<int> checks{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &stop] {
            for (int i = 0; !stop.load(); ++i) {
                const std::string token = "t" + std::to_string(t) + "-" + std::to_string(i);
                UiAuth::addSession(token);
                (void)UiAuth::hasSession(token);
                UiAuth::endSession(token);
                EXPECT_FALSE(UiAuth::hasSession(token));
                (void)UiAuth::hasPassword();
            }
        });
    }
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([t, &stop] {
            const std::string client = "192.0.2." + std::to_string(t);
            while (!stop.load())
                (void)UiAuth::loginThrottle().admit(client);
        });
    }
    threads.emplace_back([&stop, &checks] {
        while (!stop.load()) {
            const bool first = UiAuth::checkPassword("first");
            const bool second = UiAuth::checkPassword("second");
            EXPECT_FALSE(first && second);
            ++checks;
        }
    });
    ASSERT_TRUE(UiAuth::setPassword("second"));
    ASSERT_TRUE(UiAuth::setPassword("first"));
    while (checks.load() < 2)
        std::this_thread::yield();
    stop = true;
    for (auto& thread : threads)
        thread.join();
    EXPECT_TRUE(UiAuth::checkPassword("first"));
    ASSERT_TRUE(UiAuth::setPassword(""));
}

} // namespace
