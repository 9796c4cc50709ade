// Lookups given up on at their time-out finish on their own threads, while other lookups
// complete on time: under ThreadSanitizer neither side may touch the other's state unguarded.
#include "platform/HostLookup.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

TEST(HostLookupRace, AbandonedAndAnsweredLookupsFromManyThreads)
{
    std::atomic<int> answered{0};
    std::atomic<int> abandoned{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i) {
                std::string error;
                // 0 ms gives up at once; 2 s waits for the answer.
                const auto timeout = (i + t) % 2 ? std::chrono::milliseconds(2000) : std::chrono::milliseconds(0);
                const auto found = platform::resolveHost("localhost", 443, timeout, error);
                if (!found.empty())
                    ++answered;
                else if (error == "name resolution of localhost timed out")
                    ++abandoned;
                else
                    ADD_FAILURE() << error;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(answered + abandoned, 320);
    EXPECT_GE(answered.load(), 160);
    // The lookups given up on end by themselves.
    std::this_thread::sleep_for(500ms);
}

} // namespace
