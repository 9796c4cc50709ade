// Live listeners come and go while channels deliver: no lost neighbour, no call into a
// listener's state after it was released.
#include "kit/EngineTestEnv.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace std::chrono_literals;

TEST(MonitorListenersRace, ListenersComeAndGoWhileBlocksArrive)
{
    EngineTestEnv env;
    env.audio->addDevice({"Line In", 2});
    env.writeSettingsFile(R"({"channels":[{"id":"ch1"}]})");
    auto engine = env.makeEngine();
    engine->applySettings();

    // A listener that stays, and one whose every block proves it was delivered whole.
    std::atomic<int> steady{0};
    const auto steadyId = engine->addMonitorListener("ch1", [&](const std::vector<std::int16_t>& b, int) {
        if (b.size() == 960)
            ++steady;
    });
    env.audio->startPacing(1ms, 480, 0.25f);

    std::atomic<bool> stop{false};
    std::vector<std::thread> churn;
    for (int t = 0; t < 3; ++t) {
        churn.emplace_back([&] {
            while (!stop) {
                // The state lives as long as the last copy of the callback, as a web
                // listener's does; a late call finds `alive` clear.
                auto alive = std::make_shared<std::atomic<bool>>(true);
                auto calls = std::make_shared<std::atomic<int>>(0);
                const auto id = engine->addMonitorListener("ch1", [alive, calls](const std::vector<std::int16_t>&, int) {
                    if (*alive)
                        ++*calls;
                });
                ASSERT_NE(id, 0u);
                std::this_thread::sleep_for(2ms);
                *alive = false;
                engine->removeMonitorListener(id);
            }
        });
    }
    std::this_thread::sleep_for(300ms);
    stop = true;
    for (auto& t : churn)
        t.join();
    env.audio->stopPacing();

    EXPECT_GT(steady.load(), 10);
    engine->removeMonitorListener(steadyId);
    const int before = steady.load();
    env.audio->deliver("vexmora.logger.ch1", 480, 0.25f);
    EXPECT_EQ(steady.load(), before);
}
