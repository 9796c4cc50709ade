// The video hour files on a real folder, with the engine's test clock.
#include "engine/VideoSegmentFile.h"

#include "kit/EngineTestEnv.h"
#include "kit/LogCapture.h"
#include "kit/MediaFixture.h"
#include "kit/Prerequisite.h"
#include "kit/TsFixture.h"
#include "kit/TsPackets.h"
#include "kit/WavTools.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string_view>
#include <vector>

namespace {

constexpr std::int64_t kSecond = Clock::ticksPerSecond;

// Keyframe packets marked by their time stamps, so a test can tell which ones a file holds.
std::string packets(std::initializer_list<int> marks, bool keyframes = true)
{
    std::string bytes;
    for (int mark : marks)
        bytes += kit::TsPackets::video(mark, keyframes);
    return bytes;
}

// Blocks in, what the first file holds ("" for no file at all).
struct StartCase {
    const char* name;
    std::vector<std::string> blocks;
    std::string file;
};

class VideoSegmentFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        archive = env.root() + "/archive";
        env.setChannels(R"([{"id":"tv1","sourceType":"stream","recordingPath":")" + archive + R"("}])");
        env.clock->hold(EngineTestClock::utcTicks(2026, 3, 29, 6, 59, 58));
    }
    std::string file(const std::string& name) const { return EngineTestEnv::readFile(archive + "/2026-03-29/" + name); }
    // Each case in a new archive folder and a new recording.
    void checkFirstFiles(const std::vector<StartCase>& cases)
    {
        for (const StartCase& c : cases) {
            SCOPED_TRACE(c.name);
            std::filesystem::remove_all(archive);
            VideoSegmentFile video(env.settings(), *env.clock, "tv1");
            for (const std::string& block : c.blocks)
                ASSERT_TRUE(video.writeBlock(block.data(), block.size(), VideoFeedKind::Tee));
            EXPECT_EQ(video.isOpen(), !c.file.empty());
            if (c.file.empty())
                EXPECT_FALSE(std::filesystem::exists(archive));
            else
                EXPECT_EQ(file("06-59-58.ts"), c.file);
        }
    }

    EngineTestEnv env;
    std::string archive;
    kit::LogCapture log{{"AudioEngine"}};
};

TEST_F(VideoSegmentFileTest, AFileStartsAtAPacketAndTheHourEndsAtOne)
{
    VideoSegmentFile video(env.settings(), *env.clock, "tv1");
    const std::string junk = "\x12\x47\x00"; // a lone sync byte that starts no packet
    // The tail of a packet before the first whole one, and a block without any packet.
    ASSERT_TRUE(video.writeBlock("\x01\x02", 2, VideoFeedKind::Tee));
    const std::string first = junk + packets({1, 2, 3, 4});
    ASSERT_TRUE(video.writeBlock(first.data(), first.size(), VideoFeedKind::Tee));
    const std::string second = packets({5}).substr(0, 100);
    ASSERT_TRUE(video.writeBlock(second.data(), second.size(), VideoFeedKind::Tee));
    EXPECT_EQ(file("06-59-58.ts"), packets({1, 2, 3, 4}) + second);

    // 7:00: the rest of packet 5 ends the old hour, packet 6 starts the new one.
    env.clock->advance(3 * kSecond);
    const std::string next = packets({5}).substr(100) + packets({6, 7});
    ASSERT_TRUE(video.writeBlock(next.data(), next.size(), VideoFeedKind::Tee));
    EXPECT_EQ(file("06-59-58.ts"), packets({1, 2, 3, 4, 5}));
    EXPECT_EQ(file("07-00-00.ts"), packets({6, 7}));
    EXPECT_EQ(video.path(), archive + "/2026-03-29/07-00-00.ts");
    EXPECT_TRUE(log.contains("Started initial video segment for channel tv1: " + archive + "/2026-03-29/06-59-58.ts"));
    EXPECT_TRUE(log.contains("Rolled over video segment (clock hour 7:00) for channel tv1: " + archive +
                             "/2026-03-29/07-00-00.ts"));

    video.stop();
    video.stop();
    EXPECT_EQ(log.count("Stopped writing video segment for channel tv1"), 1u);
    // Taken names are never written again: the next file gets a name of its own.
    const std::string again = packets({8, 9, 10, 11});
    ASSERT_TRUE(video.writeBlock(again.data(), again.size(), VideoFeedKind::Hls));
    EXPECT_EQ(video.path(), archive + "/2026-03-29/07-00-01.ts");
    EXPECT_TRUE(log.contains("Started initial HLS video segment for channel tv1: "));
}

std::string bytesWithSyncEvery188(int syncs, std::size_t length)
{
    std::string bytes(length, '\x55');
    for (int i = 0; i < syncs; ++i)
        bytes[static_cast<std::size_t>(i) * 188] = 0x47;
    return bytes;
}

std::vector<std::string> oneByteEach(const std::string& bytes)
{
    std::vector<std::string> blocks;
    for (char c : bytes)
        blocks.emplace_back(1, c);
    return blocks;
}

TEST_F(VideoSegmentFileTest, OnlySeveralPacketsInARowStartAFile)
{
    const std::string stream = packets({1, 2, 3, 4});
    const std::string lookalike = bytesWithSyncEvery188(3, 600); // three sync bytes, then none
    const std::vector<StartCase> cases = {
        {"three packets are not yet a stream", {packets({1, 2, 3})}, ""},
        {"four packets are", {stream}, stream},
        {"three sync bytes a packet apart in other bytes", {lookalike}, ""},
        {"the stream after the look-alike", {lookalike, stream}, stream},
        {"a look-alike that runs into the stream", {lookalike.substr(0, 400) + stream}, stream},
        {"the stream one byte at a time", oneByteEach("\x47\x47" + stream), stream},
        {"the stream split inside a packet", {stream.substr(0, 500), stream.substr(500)}, stream},
    };
    checkFirstFiles(cases);
}

// An MP3 stream reaches the tee before the reprobe finds the transport stream that follows.
TEST_F(VideoSegmentFileTest, AudioBeforeTheTransportStreamMakesNoFile)
{
    KIT_REQUIRE_TOOLS("ffmpeg");
    const std::string& mp3 = *kit::toneFixture("mp3", 2, 44100, 2).bytes;
    const std::string& ts = *kit::h264TsFixture(2).bytes;
    VideoSegmentFile video(env.settings(), *env.clock, "tv1");
    const auto feed = [&](const std::string& bytes) {
        for (std::size_t at = 0; at < bytes.size(); at += 4096) {
            const std::string_view chunk = std::string_view(bytes).substr(at, 4096);
            ASSERT_TRUE(video.writeBlock(chunk.data(), chunk.size(), VideoFeedKind::Tee));
        }
    };
    feed(mp3);
    EXPECT_FALSE(video.isOpen());
    EXPECT_FALSE(std::filesystem::exists(archive));
    EXPECT_FALSE(log.contains("Started initial video segment"));

    feed(ts);
    EXPECT_TRUE(video.isOpen());
    // From the stream's first PAT (the service table ffmpeg writes before it is left out).
    std::size_t pat = 0;
    while (pat < ts.size() && !(ts[pat + 1] == 0x40 && ts[pat + 2] == 0))
        pat += 188;
    ASSERT_LT(pat, 188u * 4);
    EXPECT_EQ(file("06-59-58.ts"), ts.substr(pat));
    EXPECT_EQ(log.count("Started initial video segment for channel tv1: "), 1u);
}

std::string repeated(const std::string& bytes, std::size_t times)
{
    std::string out;
    for (std::size_t i = 0; i < times; ++i)
        out += bytes;
    return out;
}

// A recording that joins a stream between keyframes: its first file begins where a decoder
// can, at the PAT before the first keyframe.
TEST_F(VideoSegmentFileTest, TheFirstFileBeginsAtTheTablesBeforeAKeyframe)
{
    using kit::TsPackets;
    const std::string tables = TsPackets::pat() + TsPackets::filler(); // PAT, PMT
    const std::string pictures = packets({1, 2, 3}, false) + TsPackets::filler();
    const std::string key = packets({4}) + TsPackets::filler();
    const std::string audioOnly = repeated(TsPackets::filler(), 4);
    const std::size_t beforeAudioStarts = VideoSegmentFile::kPacketsWithoutPictures / 4;
    const std::size_t beforeVideoStarts = VideoSegmentFile::kPacketsWithoutKeyframe / 4;
    const std::vector<StartCase> cases = {
        {"pictures, tables, pictures, tables, keyframe", {pictures + tables + pictures + tables + key + pictures},
         tables + key + pictures},
        {"the same one byte at a time", oneByteEach(pictures + tables + pictures + tables + key),
         tables + key},
        {"a keyframe without tables before it starts the file itself", {pictures + key}, key},
        {"tables, then only pictures a decoder cannot start at", {tables + pictures + pictures}, ""},
        {"the stream is lost before its keyframe", {tables + pictures + "\x12\x34" + pictures + tables + key},
         tables + key},
        {"no pictures at all start after a short wait, from the first table",
         {audioOnly + tables + repeated(audioOnly, beforeAudioStarts)},
         tables + repeated(audioOnly, beforeAudioStarts)},
        {"pictures without any keyframe start after a longer wait",
         {repeated(pictures, beforeVideoStarts - 1)}, ""},
        {"and then start all the same", {repeated(pictures, beforeVideoStarts)}, repeated(pictures, beforeVideoStarts)},
    };
    checkFirstFiles(cases);

    // Each recording's first file waits again; the hour's next file does not.
    VideoSegmentFile video(env.settings(), *env.clock, "tv1");
    std::filesystem::remove_all(archive);
    const std::string start = tables + key;
    ASSERT_TRUE(video.writeBlock(start.data(), start.size(), VideoFeedKind::Tee));
    env.clock->advance(3 * kSecond);
    ASSERT_TRUE(video.writeBlock(pictures.data(), pictures.size(), VideoFeedKind::Tee));
    EXPECT_EQ(file("07-00-00.ts"), pictures);
    video.stop();
    const std::string again = pictures + tables + key;
    ASSERT_TRUE(video.writeBlock(again.data(), again.size(), VideoFeedKind::Tee));
    EXPECT_EQ(file("07-00-01.ts"), tables + key);
}

// A real H.264 stream joined half-way between its keyframes decodes from its first byte.
TEST_F(VideoSegmentFileTest, AStreamJoinedBetweenKeyframesGivesAFileThatDecodes)
{
    KIT_REQUIRE_TOOLS("ffmpeg");
    const std::string& ts = *kit::h264TsFixture(5).bytes; // keyframes at 0, 2 and 4 s
    const std::string joined = ts.substr(ts.size() / 188 / 4 * 188);
    VideoSegmentFile video(env.settings(), *env.clock, "tv1");
    for (std::size_t at = 0; at < joined.size(); at += 4096) {
        const std::string_view chunk = std::string_view(joined).substr(at, 4096);
        ASSERT_TRUE(video.writeBlock(chunk.data(), chunk.size(), VideoFeedKind::Tee));
    }
    const std::string recorded = file("06-59-58.ts");
    ASSERT_GT(recorded.size(), joined.size() / 4);
    const wavtools::CommandResult decoded =
        wavtools::run("ffmpeg -hide_banner -nostdin -v error -i " + wavtools::quote(archive + "/2026-03-29/06-59-58.ts") +
                      " -map 0:v -f null - 2>&1");
    EXPECT_EQ(decoded.exitCode, 0);
    EXPECT_EQ(decoded.output, "") << "the file begins with pictures its decoder cannot show";
}

TEST_F(VideoSegmentFileTest, AFileThatCannotBeOpenedLosesTheBlockAndSaysSo)
{
    VideoSegmentFile video(env.settings(), *env.clock, "tv1");
    // A file where the date folder should be.
    std::filesystem::create_directories(archive);
    { std::ofstream(archive + "/2026-03-29") << "x"; }
    const std::string block = packets({1, 2, 3, 4});
    EXPECT_FALSE(video.writeBlock(block.data(), block.size(), VideoFeedKind::Direct));
    EXPECT_FALSE(video.openIfClosed(VideoFeedKind::Direct));
    EXPECT_FALSE(video.isOpen());
    EXPECT_EQ(log.count("Failed to open video segment: "), 2u);

    // Opened before any byte arrives (the direct feed), then a failed rollover discards.
    std::filesystem::remove(archive + "/2026-03-29");
    ASSERT_TRUE(video.openIfClosed(VideoFeedKind::Direct));
    ASSERT_TRUE(video.writeBlock(block.data(), block.size(), VideoFeedKind::Direct));
    // The folder moves under a file by the next hour.
    { std::ofstream(archive + "/blocker") << "x"; }
    env.setChannels(R"([{"id":"tv1","sourceType":"stream","recordingPath":")" + archive + R"(/blocker/x"}])");
    env.clock->advance(3 * kSecond);
    EXPECT_TRUE(video.writeBlock(block.data(), block.size(), VideoFeedKind::Direct));
    EXPECT_FALSE(video.isOpen());
    EXPECT_TRUE(log.contains("Channel tv1: video rollover could not open '" + archive +
                             "/blocker/x/2026-03-29/07-00-00.ts' -- VIDEO IS BEING DISCARDED"));
    EXPECT_TRUE(log.contains("Cannot create video segment directory for " + archive + "/blocker/x/"));
    EXPECT_EQ(file("06-59-58.ts"), block);
}

TEST_F(VideoSegmentFileTest, ARefusedRecordingFolderGetsNoVideo)
{
    env.setChannels(R"([{"id":"tv1","sourceType":"stream","recordingPath":"/etc"}])");
    VideoSegmentFile video(env.settings(), *env.clock, "tv1");
    const std::string block = packets({1, 2, 3, 4});
    EXPECT_FALSE(video.writeBlock(block.data(), block.size(), VideoFeedKind::Tee));
    EXPECT_TRUE(log.contains("Channel tv1: refusing to record video there: "));
    EXPECT_FALSE(std::filesystem::exists("/etc/2026-03-29"));
}

} // namespace
