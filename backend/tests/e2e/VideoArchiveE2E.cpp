// The built program records a television stream's video that it joins between two keyframes,
// as a receiver's stream is met at any moment: the first .ts begins at a picture a decoder can
// start at; while it grows, its playlist goes on (no ENDLIST) and it is sent no-cache; once it
// is finished, its playlist ends and the file carries validators a conditional request meets
// with 304.
#include "kit/ArchiveFixture.h"
#include "kit/HttpTestClient.h"
#include "kit/HttpTestServer.h"
#include "kit/LoggerInstance.h"
#include "kit/Prerequisite.h"
#include "kit/TempDir.h"
#include "kit/TsFixture.h"
#include "kit/Wait.h"
#include "kit/WavTools.h"

#include <Poco/URI.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> filesEndingIn(const std::string& folder, const std::string& suffix)
{
    std::vector<std::string> found;
    if (!fs::exists(folder))
        return found;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string name = entry.path().string();
        if (entry.is_regular_file() && name.size() > suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            found.push_back(name);
    }
    return found;
}

std::string query(const std::string& path)
{
    std::string encoded;
    Poco::URI::encode(path, "&=+?#", encoded);
    return "?path=" + encoded;
}

TEST(VideoArchiveE2E, AJoinedStreamIsRecordedFromAKeyframeAndItsGrowingFileStaysOpen)
{
    if (!kit::inPrivateNetwork())
        KIT_MISSING_PREREQUISITE("a private network namespace: " + kit::privateNetworkFailure());
    KIT_REQUIRE_TOOLS("ffmpeg", "ffprobe");
    // Keyframes every 2 s; the station's stream is met 2.5 s in, between two of them.
    const kit::TsFixture& ts = kit::h264TsFixture(8);
    const std::size_t joinedAt = static_cast<std::size_t>(ts.bytesPerSecond() * 2.5) / 188 * 188;
    auto body = std::make_shared<const std::string>(ts.bytes->substr(joinedAt) + *ts.bytes);
    kit::HttpTestServer station;
    station.route("/tv", kit::HttpTestReply::endless(body, ts.bytesPerSecond()));

    kit::TempDir tmp;
    const std::string archive = tmp / "archive";
    kit::LoggerInstance logger(tmp.path(), R"({"archiveDir":")" + archive + R"(","channels":[{"id":"tv",
        "sourceType":"stream","logVideo":true,"format":"pcm16","streamUrl":")" + station.url("/tv") + R"("}]})");
    logger.start();
    ASSERT_TRUE(logger.waitReady()) << logger.output();
    HttpTestClient web(9157);
    ASSERT_EQ(web.post("/api/recording/start", R"({"channelId":"tv"})").status, 200);
    ASSERT_TRUE(kit::waitUntil(
        [&] {
            const auto video = filesEndingIn(archive, ".ts");
            return video.size() == 1 && fs::file_size(video[0]) > 64 * 1024;
        },
        30s))
        << logger.output();
    const std::string video = filesEndingIn(archive, ".ts")[0];

    const HttpReply growing = web.get("/api/video/hls/playlist.m3u8" + query(video));
    ASSERT_EQ(growing.status, 200) << growing.body;
    EXPECT_EQ(growing.body.find("#EXT-X-ENDLIST"), std::string::npos) << growing.body;
    const HttpReply growingFile = web.get("/api/video/segment" + query(video), {{"Range", "bytes=0-187"}});
    EXPECT_EQ(growingFile.status, 206);
    EXPECT_EQ(growingFile.header("Cache-Control"), "no-cache");
    EXPECT_FALSE(growingFile.hasHeader("ETag"));

    ASSERT_EQ(web.post("/api/recording/stop", R"({"channelId":"tv"})").status, 200);
    ASSERT_TRUE(kit::waitUntil([&] { return logger.output().find("Stopped writing video segment") != std::string::npos; },
                               20s))
        << logger.output();
    // Its first packet is a PAT, and its first picture one a decoder can start at.
    const std::string recorded = kit::readFileOrEmpty(video);
    ASSERT_GE(recorded.size(), 188u);
    EXPECT_EQ(recorded[0], 0x47);
    EXPECT_EQ((recorded[1] & 0x1F) << 8 | static_cast<unsigned char>(recorded[2]), 0) << "the file begins with a PAT";
    const wavtools::CommandResult first = wavtools::run(
        "ffprobe -v error -select_streams v -show_entries packet=flags -of csv=p=0 " + wavtools::quote(video) +
        " | head -n 1");
    EXPECT_EQ(first.output.substr(0, 1), "K") << "the first picture is a keyframe";
    const wavtools::CommandResult decoded =
        wavtools::run("ffmpeg -hide_banner -nostdin -v error -i " + wavtools::quote(video) + " -map 0:v -frames:v 25 -f null - 2>&1");
    EXPECT_EQ(decoded.output, "") << "the first second of pictures decodes";

    // Finished: written to last a while ago.
    kit::ArchiveFixture::age(video, 3600);
    const HttpReply finished = web.get("/api/video/hls/playlist.m3u8" + query(video));
    EXPECT_NE(finished.body.find("#EXT-X-ENDLIST\n"), std::string::npos) << finished.body;
    const HttpReply whole = web.get("/api/video/segment" + query(video), {{"Range", "bytes=0-187"}});
    const std::string etag = whole.header("ETag");
    ASSERT_FALSE(etag.empty());
    EXPECT_FALSE(whole.header("Last-Modified").empty());
    const HttpReply again = web.get("/api/video/segment" + query(video), {{"If-None-Match", etag}});
    EXPECT_EQ(again.status, 304);
    EXPECT_EQ(again.body, "");

    logger.process().signal(SIGTERM);
    EXPECT_EQ(logger.process().wait(20s), 0) << logger.output();
}

} // namespace
