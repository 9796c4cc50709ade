// The video threads of stream channels while the engine opens and stops their channels,
// switches recording and logVideo, and reports status, all at once. The sources carry a
// real stream reader on a transport stream served on 127.0.0.1, so the tee is really
// drained and written into hour files. Run under ThreadSanitizer, this checks the start,
// wake and stop of the video thread against the recorder it belongs to.
#include "kit/EngineTestEnv.h"
#include "kit/HttpTestServer.h"
#include "kit/TsPackets.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string settingsFor(const std::string& url, int round)
{
    const auto channel = [&](const std::string& id, bool logVideo, bool enabled) {
        return R"({"id":")" + id + R"(","sourceType":"stream","streamUrl":")" + url + R"(","logVideo":)" +
               (logVideo ? "true" : "false") + R"(,"enabled":)" + (enabled ? "true" : "false") + "}";
    };
    return "[" + channel("tv1", true, true) + "," + channel("tv2", round % 2 == 0, true) + "," +
           channel("tv3", true, round % 3 != 0) + "]";
}

std::size_t videoFilesIn(const std::string& folder)
{
    std::size_t n = 0;
    if (fs::exists(folder))
        for (const auto& e : fs::recursive_directory_iterator(folder))
            n += e.path().extension() == ".ts";
    return n;
}

TEST(EngineVideoRace, OpensStopsAndSwitchesRaceTheVideoThreads)
{
    kit::HttpTestServer server;
    std::string packets = kit::TsPackets::pat() + kit::TsPackets::video(0, true, 5);
    for (int i = 0; i < 1000; ++i)
        packets += kit::TsPackets::filler();
    auto ts = std::make_shared<const std::string>(packets);
    server.route("/tv.ts", kit::HttpTestReply::endless(ts, 200000));
    const std::string url = server.url("/tv.ts");

    EngineTestEnv env;
    env.streams->setReaderUrl(url);
    env.writeSettingsFile("{\"channels\":" + settingsFor(url, 1) + "}");
    AudioEngine::Seams seams = env.seams();
    seams.timings.openRetryInterval = 5ms;
    auto engine = env.makeEngine(seams);
    engine->applySettings();

    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int round = 0; !stop; ++round) {
            env.setChannels(settingsFor(url, round));
            engine->applySettings();
            std::this_thread::sleep_for(20ms);
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; !stop; ++i) {
            const std::string id = "tv" + std::to_string(1 + i % 3);
            if (i % 2 == 0)
                engine->startRecording(id, "", 2, 48000, 24);
            else
                engine->stopRecording(id);
            std::this_thread::sleep_for(3ms);
        }
    });
    threads.emplace_back([&] {
        while (!stop)
            for (const auto& [id, status] : engine->getStatus())
                (void)status.hasVideo;
    });
    std::this_thread::sleep_for(3s);
    stop = true;
    for (auto& t : threads)
        t.join();

    // The threads were really at work: a channel left recording keeps video.
    env.setChannels(settingsFor(url, 0));
    engine->applySettings();
    engine->startRecording("tv1", "", 2, 48000, 24);
    EXPECT_TRUE(EngineTestEnv::waitUntil([&] { return videoFilesIn(env.dataFolder() + "/archive") > 0; }, 5s));
    engine.reset();
}

} // namespace
