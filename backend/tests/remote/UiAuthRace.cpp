// The login state from many threads at once: sessions, password changes, checks and the
// throttle. Run under ThreadSanitizer by scripts/test.sh.
#include "kit/TempDir.h"
#include "remote/UiAuth.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Puts seven threads on one login state: four add and end sessions, two ask the throttle, and one
// checks the stored record. Meanwhile the main thread changes the password twice. The threads loop
// until a shared flag is set, then the main thread joins them and checks the final state.
TEST(UiAuthRace, SessionsPasswordsAndThrottleFromManyThreads)
{
    kit::TempDir folder;
    UiAuth auth;
    auth.load(folder.file("ui_password.dat"));
    ASSERT_TRUE(auth.setPassword("first"));

    std::atomic<bool> stop{false};
    std::atomic<int> checks{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &stop, &auth] {
            for (int i = 0; !stop.load(); ++i) {
                // Thread number and counter make the token unique, so no other thread can add it
                // again and it must be gone after end. Whether it is there before that is not
                // checked, because a change of password may have ended it already.
                const std::string token = "t" + std::to_string(t) + "-" + std::to_string(i);
                auth.sessions().add(token);
                (void)auth.sessions().has(token);
                auth.sessions().end(token);
                EXPECT_FALSE(auth.sessions().has(token));
                (void)auth.passwords().hasPassword();
            }
        });
    }
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([t, &stop, &auth] {
            const std::string client = "192.0.2." + std::to_string(t);
            while (!stop.load())
                (void)auth.throttle().admit(client);
        });
    }
    threads.emplace_back([&stop, &checks, &auth] {
        while (!stop.load()) {
            // Both passwords against one moment of the store: two checks in a row may see a
            // change between them.
            const std::string record = auth.passwords().record();
            const bool first = PasswordStore::matches("first", record);
            const bool second = PasswordStore::matches("second", record);
            EXPECT_FALSE(first && second);
            EXPECT_TRUE(first || second) << "the record is always one of the two, never torn";
            (void)auth.passwords().checkPassword("first");
            ++checks;
        }
    });
    // The second change returns to "first", which the check after the join relies on.
    ASSERT_TRUE(auth.setPassword("second"));
    ASSERT_TRUE(auth.setPassword("first"));
    // Waits for two finished rounds, so the flag cannot stop the checking thread before it has
    // compared anything.
    while (checks.load() < 2)
        std::this_thread::yield();
    stop = true;
    for (auto& thread : threads)
        thread.join();
    EXPECT_TRUE(auth.passwords().checkPassword("first"));
    ASSERT_TRUE(auth.setPassword(""));
}

} // namespace
