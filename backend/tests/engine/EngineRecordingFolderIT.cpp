// A channel whose recording folder is a system folder or the program's data folder records
// nothing there: the channel says why, and a usable folder records again.
#include "kit/EngineEventLog.h"
#include "kit/EngineTestEnv.h"
#include "kit/LogCapture.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

// One environment serves every round, so its list of segments carries over: the rounds with
// refused folders must leave it empty, or the wait for exactly one segment at the end could not
// hold.
TEST(EngineRecordingFolderIT, NoSegmentGoesIntoASystemOrTheDataFolder)
{
    EngineTestEnv env;
    kit::LogCapture log{{"AudioEngine"}};
    env.audio->addDevice({"Line In", 2});
    const std::string data = env.dataFolder();
    // The last entry lies inside the data folder, where a channel without a recordingPath has its
    // archive; naming it explicitly is refused all the same.
    const std::string refused[] = {"/etc", "/root/recordings", data, data + "/archive/ch1"};
    for (const std::string& folder : refused) {
        SCOPED_TRACE(folder);
        env.setChannels(R"([{"id":"ch1","deviceName":"line","recordingPath":")" + folder + R"("}])");
        // Created anew for each folder and before the engine, so an announcement from an earlier
        // round cannot count for this one.
        EngineEventLog events(env.bus);
        AudioEngine::Seams seams = env.seams();
        seams.timings.segmentOpenInterval = std::chrono::milliseconds(10);
        auto engine = env.makeEngine(seams);
        ASSERT_TRUE(engine->startRecording("ch1", "", 2, 48000, 24));
        env.audio->startPacing(std::chrono::milliseconds(2), 96, 0.1f);
        ASSERT_TRUE(EngineTestEnv::waitUntil([&] { return !engine->getStatus().at("ch1").error.empty(); }));
        env.audio->stopPacing();
        const std::string why = env.settings().recordingPathProblem(folder);
        // An empty reason would let the searches below match on their fixed prefix alone.
        ASSERT_FALSE(why.empty());
        const std::string error = engine->getStatus().at("ch1").error;
        EXPECT_NE(error.find("refusing to record there: " + why), std::string::npos) << error;
        EXPECT_TRUE(engine->isRecording("ch1")) << "the switch stays on, so a corrected folder records at once";
        EXPECT_TRUE(env.writers->segments().empty());
        EXPECT_GE(log.count("Channel ch1: refusing to record there: " + why), 1u);
        bool announced = false;
        for (const std::string& e : events.take())
            announced = announced || e.find("refusing to record there") != std::string::npos;
        EXPECT_TRUE(announced) << "a channelError event tells the clients";
    }

    // The same channel id with a folder that is not refused, on a new engine with the default
    // timings.
    const std::string own = env.root() + "/recordings";
    env.setChannels(R"([{"id":"ch1","deviceName":"line","recordingPath":")" + own + R"("}])");
    auto engine = env.makeEngine();
    ASSERT_TRUE(engine->startRecording("ch1", "", 2, 48000, 24));
    ASSERT_TRUE(env.audio->deliver("vexmora.logger.ch1", 480, 0.1f));
    ASSERT_TRUE(EngineTestEnv::waitUntil([&] { return env.writers->segments().size() == 1; }));
    // rfind from position 0 is a prefix test, and the added slash keeps a sibling such as
    // "recordings2" from passing.
    EXPECT_EQ(env.writers->segments()[0].path.rfind(own + "/", 0), 0u);
}

} // namespace
