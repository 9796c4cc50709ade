// The playlist route for recorded video over real HTTP on 127.0.0.1, and a real player
// (ffmpeg) reading an hour of H.264 through it.
#include "kit/ArchiveFixture.h"
#include "kit/MediaArchiveServer.h"
#include "kit/Prerequisite.h"
#include "kit/TsFixture.h"
#include "kit/WavTools.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

using kit::ArchiveFixture;

const std::string kRoute = "/api/video/hls/playlist.m3u8";
const std::string kDay = "2026-03-29";

class HlsPlaylistRouteIT : public ::testing::Test {
protected:
    kit::MediaArchiveServer web;
    std::string root = web.archive.channelRoot("ch1");
};

TEST_F(HlsPlaylistRouteIT, RefusalsSayWhy)
{
    const std::string tiny = ArchiveFixture::addSegment(root, kDay, "09-00-00.ts", 100);
    const std::string outside = ArchiveFixture::addFile(web.archive.scratch("outside"), "10-00-00.ts", 1000);
    ArchiveFixture::addFile(root + "/" + kDay + "/12-00-00.ts", "x", 0); // a folder named like a segment
    struct Case {
        std::string target;
        int status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {kRoute + "?path=%zz", 400, "Invalid parameters"},
        {kRoute, 400, "Missing path"},
        {kRoute + "?path=", 400, "Missing path"},
        {kit::MediaArchiveServer::withPath(kRoute, outside), 404, "Segment not found"},
        {kit::MediaArchiveServer::withPath(kRoute, root + "/" + kDay + "/11-00-00.ts"), 404, "Segment not found"},
        {kit::MediaArchiveServer::withPath(kRoute, root + "/" + kDay + "/12-00-00.ts"), 404, "Segment not found"},
        {kit::MediaArchiveServer::withPath(kRoute, tiny), 404, "File is empty"},
        {kit::MediaArchiveServer::withPath("/api/hls/playlist.m3u8", tiny), 404, "File is empty"},
    };
    for (const Case& c : cases) {
        const HttpReply reply = web.client.get(c.target);
        EXPECT_EQ(reply.status, c.status) << c.target;
        EXPECT_EQ(reply.body, c.body) << c.target;
        EXPECT_FALSE(reply.hasHeader("Content-Type")) << c.target;
    }
    const HttpReply post = web.client.post(kit::MediaArchiveServer::withPath(kRoute, tiny), "", "text/plain");
    EXPECT_EQ(post.status, 405);
    EXPECT_EQ(post.body, "");
}

TEST_F(HlsPlaylistRouteIT, AFileWithoutKeyframesPlaysInFourSecondChunks)
{
    const std::string packet = ArchiveFixture::addSegment(root, kDay, "10-00-00.ts", 188 * 2000);
    ArchiveFixture::age(packet, 3600);
    const HttpReply reply = web.getPath(kRoute, packet);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.header("Content-Type"), "application/vnd.apple.mpegurl; charset=utf-8");
    EXPECT_EQ(reply.header("Cache-Control"), "no-cache, must-revalidate");
    EXPECT_EQ(reply.header("Cross-Origin-Resource-Policy"), "same-origin");
    EXPECT_EQ(reply.header("Content-Length"), std::to_string(reply.body.size()));
    std::smatch first;
    ASSERT_TRUE(std::regex_search(reply.body, first, std::regex("#EXTINF:4.000,\n#EXT-X-BYTERANGE:(\\d+)@0\n(.*)\n")));
    EXPECT_EQ(first[1].str(), std::to_string(188 * 2)); // 2000 packets over 900 chunks
    // The entry is a segment download the server answers with exactly that range.
    const HttpReply range = web.client.get(first[2].str(), {{"Range", "bytes=0-375"}});
    EXPECT_EQ(range.status, 206);
    EXPECT_EQ(range.body.size(), 376u);
}

// The hour file still being written: no ENDLIST, so that a player polls for more, and only the
// segments that are complete already.
TEST_F(HlsPlaylistRouteIT, AFileStillBeingRecordedGetsAPlaylistThatGoesOn)
{
    const kit::TsFixture& video = kit::h264TsFixture(20);
    const std::string path = ArchiveFixture::addSegment(root, kDay, "11-00-00.ts");
    kit::writeFile(path, *video.bytes);
    const HttpReply growing = web.getPath(kRoute, path);
    ASSERT_EQ(growing.status, 200);
    EXPECT_EQ(growing.body.find("#EXT-X-ENDLIST"), std::string::npos) << growing.body;
    EXPECT_NE(growing.body.find("#EXT-X-PLAYLIST-TYPE:EVENT\n"), std::string::npos);
    ArchiveFixture::age(path, 3600);
    const HttpReply finished = web.getPath(kRoute, path);
    const auto entries = [](const std::string& text) {
        std::size_t n = 0;
        for (std::size_t at = text.find("#EXTINF"); at != std::string::npos; at = text.find("#EXTINF", at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(entries(growing.body) + 1, entries(finished.body)) << "the growing last segment is left out";
    EXPECT_NE(finished.body.find("#EXT-X-ENDLIST\n"), std::string::npos);
}

// Asked for as the web UI asks, by channel and segment: the playlist's entries name the file
// the same way, never by its path on the server.
TEST_F(HlsPlaylistRouteIT, FfmpegPlaysAnHourFileThroughThePlaylist)
{
    KIT_REQUIRE_TOOLS("ffmpeg", "ffprobe");
    const kit::TsFixture& video = kit::h264TsFixture(20);
    const std::string path = ArchiveFixture::addSegment(root, kDay, "10-00-00.ts");
    kit::writeFile(path, *video.bytes);
    ArchiveFixture::age(path, 3600);
    const std::string target = kRoute + "?channel=ch1&segment=" + kDay + "%2F10-00-00.ts";
    const HttpReply reply = web.client.get(target);
    ASSERT_EQ(reply.status, 200);
    EXPECT_NE(reply.body.find("#EXT-X-ENDLIST\n"), std::string::npos) << "a finished hour";
    EXPECT_EQ(reply.body.find(web.archive.archiveDir()), std::string::npos) << reply.body;
    EXPECT_NE(reply.body.find("\n/api/audio/segment?channel=ch1&segment=" + kDay + "%2F10-00-00.ts\n"), std::string::npos)
        << reply.body;
    // A keyframe every 2 s: segments of 4 s, each a byte range starting at a PAT.
    EXPECT_NE(reply.body.find("#EXTINF:4.000,\n"), std::string::npos) << reply.body;
    EXPECT_EQ(reply.body.find("#EXT-X-DISCONTINUITY"), std::string::npos);

    const std::string url = "http://127.0.0.1:" + std::to_string(web.server.port()) + target;
    const wavtools::CommandResult probe = wavtools::run(
        "ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " + wavtools::quote(url));
    ASSERT_EQ(probe.exitCode, 0);
    EXPECT_NE(probe.output.find("h264"), std::string::npos) << probe.output;
    EXPECT_NE(probe.output.find("aac"), std::string::npos) << probe.output;
    // Every packet of the hour comes through the ranges, in order and once: nothing is
    // repeated or left out.
    const wavtools::CommandResult copy = wavtools::run("ffmpeg -v error -i " + wavtools::quote(url) +
                                                       " -map 0:v -c copy -f framecrc - 2>&1 | grep -c '^0,'");
    const wavtools::CommandResult whole = wavtools::run("ffmpeg -v error -i " + wavtools::quote(path) +
                                                        " -map 0:v -c copy -f framecrc - 2>&1 | grep -c '^0,'");
    EXPECT_EQ(copy.output, whole.output);
    EXPECT_EQ(copy.output, "500\n");
}

} // namespace
