// The video recorder of a stream channel with the real stream reader, the real hour files and
// a real H.264 transport stream served on 127.0.0.1.
#include "engine/VideoRecorder.h"

#include "kit/EngineTestEnv.h"
#include "kit/HttpTestServer.h"
#include "kit/LogCapture.h"
#include "kit/Prerequisite.h"
#include "kit/TsFixture.h"
#include "kit/Wait.h"
#include "kit/WavTools.h"
#include "streams/StreamAddress.h"
#include "streams/StreamReader.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Each test builds its reader and recorder as locals on top of these members, so the two flags
// handed to the recorder outlive it. A test steers a running recorder through the settings, the
// recording flag and wake(), then judges it by the files on disk and the log.
class VideoRecorderIT : public ::testing::Test {
protected:
    void SetUp() override
    {
        KIT_REQUIRE_TOOLS("ffmpeg", "ffprobe");
        archive = env.root() + "/archive";
        const kit::TsFixture& video = kit::h264TsFixture(4);
        // Paced at its own rate, from the middle of a packet: a file must still start at one.
        auto body = std::make_shared<const std::string>(video.bytes->substr(100));
        // Bytes divided by the clip's length is the byte rate, so the clip goes out in about the
        // time it plays. With 188-byte packets, the cut at 100 leaves 88 bytes of the first packet
        // ahead of the next packet start.
        server.route("/tv.ts", kit::HttpTestReply::endless(body, body->size() / video.seconds));
        // The same video bytes under an audio name: when no file appears for this path, the
        // route's flags are the reason and not the content.
        server.route("/radio.mp3", kit::HttpTestReply::endless(body, body->size() / video.seconds));
    }
    void channel(bool logVideo)
    {
        env.setChannels(R"([{"id":"tv1","sourceType":"stream","logVideo":)" + std::string(logVideo ? "true" : "false") +
                        R"(,"recordingPath":")" + archive + R"("}])");
    }
    // The folder may not exist before the first recording, and iterating a missing one throws. The
    // order is whatever the file system gives, so front() names a particular file only while there
    // is just one.
    std::vector<std::string> videoFiles() const
    {
        std::vector<std::string> files;
        if (fs::exists(archive))
            for (const auto& e : fs::recursive_directory_iterator(archive))
                if (e.path().extension() == ".ts")
                    files.push_back(e.path().string());
        return files;
    }
    // Fills in the channel id here, which is why the tests leave the first field of the channel
    // empty.
    std::unique_ptr<VideoRecorder> recorder(VideoRecorder::Channel c)
    {
        c.channelId = "tv1";
        return std::make_unique<VideoRecorder>(env.settings(), env.clock, std::move(c), recording, shutdown);
    }
    static bool grows(const std::string& path)
    {
        const auto before = fs::file_size(path);
        return kit::waitUntil([&] { return fs::file_size(path) > before; }, 3s);
    }

    EngineTestEnv env;
    kit::HttpTestServer server;
    kit::LogCapture log{{"AudioEngine"}};
    std::string archive;
    std::atomic<bool> recording{true};
    std::atomic<bool> shutdown{false};
};

TEST_F(VideoRecorderIT, TheTeeIsRecordedWhileVideoIsWantedAndSwitchedOffWhenNot)
{
    channel(false);
    auto reader = std::make_shared<StreamReader>("tv1", parseStreamAddress(server.url("/tv.ts")));
    ASSERT_TRUE(reader->start());
    // The lambda holds its own shared_ptr, so the reader lives at least as long as the route
    // callback does.
    auto video = recorder({"", reader->address().url, [reader] { return VideoRecorder::Route{reader}; }});
    video->start();
    // That nothing is recorded can only be seen by giving the thread time to do it wrongly.
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(videoFiles().empty());
    EXPECT_FALSE(reader->teeEnabled());

    // logVideo switched on in the settings: a file at the video thread's next look (every 2 s)
    // and the stream's next keyframe, the channel untouched.
    channel(true);
    ASSERT_TRUE(kit::waitUntil([&] { return !videoFiles().empty(); }, 20s));
    const std::string first = videoFiles().front();
    ASSERT_TRUE(grows(first));
    EXPECT_TRUE(reader->teeEnabled());
    EXPECT_TRUE(log.contains("Started initial video segment for channel tv1: " + first));

    recording = false;
    // Has the recorder look at the changed flag now, not at its next regular look.
    video->wake();
    ASSERT_TRUE(log.waitFor("Stopped writing video segment for channel tv1", 1, 20s));
    ASSERT_TRUE(kit::waitUntil([&] { return !reader->teeEnabled(); }, 20s));
    const auto closedSize = fs::file_size(first);
    // Longer than the 2 s between two looks, so a recorder that wrongly went on or stopped twice
    // would show in the size or the log count.
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(fs::file_size(first), closedSize);
    EXPECT_EQ(log.count("Stopped writing video segment for channel tv1"), 1u);

    // What was kept is a transport stream with its video, from its first byte.
    EXPECT_EQ(EngineTestEnv::readFile(first)[0], '\x47');
    const auto probe = wavtools::run("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " +
                                     wavtools::quote(first));
    EXPECT_NE(probe.output.find("h264"), std::string::npos) << probe.output;

    // Recording again: a new file named after the time it starts.
    env.clock->advance(5 * Clock::ticksPerSecond);
    // The clock was moved on first, so the new file's name differs from the first one's.
    recording = true;
    video->wake();
    ASSERT_TRUE(kit::waitUntil([&] { return videoFiles().size() == 2; }, 20s));
    video->stop();
    EXPECT_TRUE(log.contains("Video stream recorder thread stopped for channel tv1"));
    reader->stop();
}

TEST_F(VideoRecorderIT, WithoutAReaderTheRecorderConnectsItselfUnlessTheStreamHasNoVideo)
{
    channel(true);
    struct Case {
        std::string name;
        std::string path;
        bool isDash;
        bool audioOnly;
        bool logs;
    };
    const std::vector<Case> cases = {
        {"a transport stream the decoder opens", "/tv.ts", false, false, true},
        {"audio only", "/radio.mp3", false, true, false},
        {"a DASH manifest", "/radio.mp3", true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one archive folder; a file left by the case before would be taken for
        // this one's.
        fs::remove_all(archive);
        // Two cases ask for the same path, so requests are compared with the count at the start of
        // the case, not with zero.
        const std::size_t asked = server.requestCount(c.path);
        const VideoRecorder::Route route{nullptr, c.isDash, c.audioOnly, false};
        auto video = recorder({"", server.url(c.path), [route] { return route; }});
        video->start();
        if (c.logs) {
            ASSERT_TRUE(kit::waitUntil([&] { return !videoFiles().empty(); }, 20s));
            ASSERT_TRUE(grows(videoFiles().front()));
        } else {
            std::this_thread::sleep_for(700ms);
            EXPECT_TRUE(videoFiles().empty());
            EXPECT_EQ(server.requestCount(c.path), asked);
        }
        // The stop ends the transfer under way at once.
        const auto stopping = std::chrono::steady_clock::now();
        video->stop();
        EXPECT_LT(std::chrono::steady_clock::now() - stopping, 1s);
    }
}

} // namespace
