// Video logging through the engine with the production stream sources (the probe, libVLC,
// the stream reader) and the real audio writer: the .ts hour files a stream channel with
// logVideo keeps beside its audio, from the reader's tee and from a live HLS playlist, and
// stops that do not wait for the video thread.
#include "kit/EngineTestEnv.h"
#include "kit/HttpTestServer.h"
#include "kit/LogCapture.h"
#include "kit/MediaFolder.h"
#include "kit/Prerequisite.h"
#include "kit/TsFixture.h"
#include "kit/WavTools.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using kit::HttpTestReply;

// The names in a folder with the extension, sorted.
std::vector<std::string> namesIn(const std::string& folder, const std::string& extension)
{
    std::vector<std::string> names;
    if (fs::is_directory(folder))
        for (const auto& e : fs::directory_iterator(folder))
            if (e.path().extension() == extension)
                names.push_back(e.path().stem().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string codecsOf(const std::string& path)
{
    return wavtools::run("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " + wavtools::quote(path))
        .output;
}

class EngineVideoIT : public ::testing::Test {
protected:
    void SetUp() override
    {
        KIT_REQUIRE_TOOLS("ffmpeg", "ffprobe");
        env.clock->jumpTo(EngineTestClock::utcTicks(2026, 3, 29, 14, 58, 30));
    }

    std::unique_ptr<AudioEngine> makeEngine() { return env.makeEngine(env.realStreamSeams()); }
    void channel(const std::string& url, bool enabled = true)
    {
        env.setChannels(R"([{"id":"tv","sourceType":"stream","logVideo":true,"streamUrl":")" + url +
                        R"(","enabled":)" + (enabled ? "true" : "false") + "}]");
    }
    // An H.264 + AAC transport stream at its own rate.
    std::string serveTs()
    {
        const kit::TsFixture& ts = kit::h264TsFixture(4);
        server.route("/tv", HttpTestReply::endless(ts.bytes, ts.bytesPerSecond()));
        return server.url("/tv");
    }
    std::string day(const std::string& date = "2026-03-29") const { return env.dataFolder() + "/archive/tv/" + date; }

    EngineTestEnv env;
    kit::HttpTestServer server;
    kit::LogCapture log{{"AudioEngine"}};
};

TEST_F(EngineVideoIT, ATransportStreamChannelKeepsHourFilesOfVideoNamedLikeItsAudio)
{
    channel(serveTs());
    auto engine = makeEngine();
    engine->applySettings();
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(namesIn(day(), ".ts").empty()) << "video is kept only while the channel records";

    ASSERT_TRUE(engine->startRecording("tv", "", 2, 48000, 24));
    ASSERT_TRUE(EngineTestEnv::waitUntil([&] { return !namesIn(day(), ".ts").empty(); }, 4s)) << "no video file";
    ASSERT_TRUE(EngineTestEnv::waitUntil([&] { return !namesIn(day(), ".wav").empty(); }, 10s)) << "no audio file";
    EXPECT_TRUE(EngineTestEnv::waitUntil([&] { return engine->getStatus().at("tv").hasVideo == 1; }, 5s));

    // The clock passes the hour: both files roll over to one named after the clock hour.
    env.clock->jumpTo(EngineTestClock::utcTicks(2026, 3, 29, 14, 59, 59));
    std::this_thread::sleep_for(2500ms);
    ASSERT_TRUE(EngineTestEnv::waitUntil(
        [&] {
            const auto ts = namesIn(day(), ".ts");
            return !ts.empty() && ts.back() == "15-00-00";
        },
        5s))
        << ::testing::PrintToString(namesIn(day(), ".ts"));
    ASSERT_TRUE(engine->stopRecording("tv"));
    ASSERT_TRUE(log.waitFor("Stopped writing video segment for channel tv", 1, 20s));
    engine.reset();

    // Named as the audio is: the start's local time, then the clock hour; each side names
    // its first file after its own first bytes, which may be a second apart.
    const auto video = namesIn(day(), ".ts");
    const auto audio = namesIn(day(), ".wav");
    ASSERT_EQ(video.size(), 2u) << ::testing::PrintToString(video);
    ASSERT_EQ(audio.size(), 2u) << ::testing::PrintToString(audio);
    EXPECT_EQ(video[0].substr(0, 6), "14-58-");
    EXPECT_EQ(audio[0].substr(0, 6), "14-58-");
    EXPECT_EQ(video[1], audio[1]);
    EXPECT_EQ(log.count("Stopped writing video segment for channel tv"), 1u);
    for (const auto& name : video) {
        SCOPED_TRACE(name);
        const std::string path = day() + "/" + name + ".ts";
        EXPECT_EQ(EngineTestEnv::readFile(path).substr(0, 1), "\x47");
        EXPECT_NE(codecsOf(path).find("h264"), std::string::npos) << codecsOf(path);
    }
}

TEST_F(EngineVideoIT, ALiveHlsChannelKeepsTheSegmentsOfItsPlaylist)
{
    const auto folder = kit::MediaFolder::liveWithVideo();
    server.serveFolder("/live/", folder->path());
    channel(server.url("/live/index.m3u8"));
    auto engine = makeEngine();
    engine->applySettings();
    ASSERT_TRUE(engine->startRecording("tv", "", 2, 48000, 24));
    ASSERT_TRUE(EngineTestEnv::waitUntil([&] { return !namesIn(day(), ".ts").empty(); }, 8s)) << "no video file";
    const std::string path = day() + "/" + namesIn(day(), ".ts").front() + ".ts";
    const auto first = fs::file_size(path);
    EXPECT_TRUE(EngineTestEnv::waitUntil([&] { return fs::file_size(path) > first; }, 5s)) << "the file does not grow";
    EXPECT_EQ(engine->getStatus().at("tv").error, "");
    engine->stopRecording("tv");
    engine.reset();
    EXPECT_NE(codecsOf(path).find("h264"), std::string::npos) << codecsOf(path);
}

TEST_F(EngineVideoIT, AChannelStopsAtOnceWhereverItsVideoThreadWaits)
{
    server.route("/stalled", HttpTestReply::stall()); // video/mp2t, then nothing
    server.route("/stalled.m3u8", HttpTestReply::stall());
    struct Case {
        const char* name;
        std::string url;
        bool recording;
        const char* waiting; // where the video thread is when the stop comes
    };
    const std::vector<Case> cases = {
        {"idle", serveTs(), false, "in its idle wait"},
        {"tee", serveTs(), true, "on the reader's tee"},
        {"stalled tee", server.url("/stalled"), true, "on a tee that gets nothing"},
        {"stalled playlist", server.url("/stalled.m3u8"), true, "in a playlist download"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ": " + c.waiting);
        channel(c.url);
        auto engine = makeEngine();
        engine->applySettings();
        if (c.recording) {
            ASSERT_TRUE(engine->startRecording("tv", "", 2, 48000, 24));
        }
        std::this_thread::sleep_for(1500ms);
        const std::size_t stopped = log.count("Video stream recorder thread stopped for channel tv");

        channel(c.url, false);
        const auto before = std::chrono::steady_clock::now();
        engine->applySettings();
        EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
        EXPECT_TRUE(engine->getStatus().empty());
        EXPECT_EQ(log.count("Video stream recorder thread stopped for channel tv"), stopped + 1);
        engine.reset();
    }
}

} // namespace
