// Live listeners come and go while channels deliver: no lost neighbour, no block into a
// listener after it was removed, and a listener freed by whichever side lets go last.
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

    // A listener that stays, taken from on its own thread as a web answer is; every block
    // must come whole.
    const auto steadyListener = engine->addMonitorListener("ch1", 48000);
    std::atomic<int> steady{0}, broken{0};
    std::atomic<bool> stop{false};
    std::thread taker([&] {
        std::vector<MonitorListener::Block> blocks;
        while (!stop) {
            steadyListener->take(blocks, 20ms);
            for (const auto& b : blocks)
                ++(b.size() == 960 ? steady : broken);
            steadyListener->recycle(blocks);
        }
    });
    env.audio->startPacing(1ms, 480, 0.25f);

    std::atomic<int> lateBlocks{0};
    std::vector<std::thread> churn;
    for (int t = 0; t < 3; ++t) {
        churn.emplace_back([&] {
            while (!stop) {
                std::shared_ptr<MonitorListener> listener = engine->addMonitorListener("ch1", 48000);
                ASSERT_NE(listener, nullptr);
                std::this_thread::sleep_for(2ms);
                std::vector<MonitorListener::Block> blocks;
                listener->take(blocks, 0ms);
                listener->recycle(blocks);
                engine->removeMonitorListener(listener->id());
                // Whatever was queued before the removal went above; nothing comes after.
                listener->take(blocks, 0ms);
                listener->recycle(blocks);
                std::this_thread::sleep_for(1ms);
                lateBlocks += static_cast<int>(listener->take(blocks, 0ms));
                listener->recycle(blocks);
                // Dropped here or by a dispatch still holding it.
            }
        });
    }
    std::this_thread::sleep_for(300ms);
    stop = true;
    for (auto& t : churn)
        t.join();
    taker.join();
    env.audio->stopPacing();

    EXPECT_GT(steady.load(), 10);
    EXPECT_EQ(broken.load(), 0);
    EXPECT_EQ(lateBlocks.load(), 0);
    // What was queued before the removal stays to be taken; nothing comes after it.
    std::vector<MonitorListener::Block> blocks;
    engine->removeMonitorListener(steadyListener->id());
    steadyListener->take(blocks, 0ms);
    blocks.clear();
    env.audio->deliver("vexmora.logger.ch1", 480, 0.25f);
    EXPECT_EQ(steadyListener->take(blocks, 0ms), 0u);
}
