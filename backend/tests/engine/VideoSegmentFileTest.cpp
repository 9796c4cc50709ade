// The video hour files on a real folder, with the engine's test clock.
#include "engine/VideoSegmentFile.h"

#include "kit/EngineTestEnv.h"
#include "kit/LogCapture.h"
#include "kit/MediaFixture.h"
#include "kit/Prerequisite.h"
#include "kit/TsFixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string_view>
#include <vector>

namespace {

constexpr std::int64_t kSecond = Clock::ticksPerSecond;

// Whole packets marked by their third byte, so a test can tell which ones a file holds.
std::string packets(std::initializer_list<int> marks)
{
    std::string bytes;
    for (int mark : marks) {
        std::string p(188, '\0');
        p[0] = 0x47;
        p[2] = static_cast<char>(mark);
        bytes += p;
    }
    return bytes;
}

class VideoSegmentFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        archive = env.root() + "/archive";
        env.setChannels(R"([{"id":"tv1","sourceType":"stream","recordingPath":")" + archive + R"("}])");
        env.clock->hold(EngineTestClock::utcTicks(2026, 3, 29, 6, 59, 58));
    }
    std::string file(const std::string& name) const { return EngineTestEnv::readFile(archive + "/2026-03-29/" + name); }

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

// Blocks in, what the first file holds ("" for no file at all).
struct StartCase {
    const char* name;
    std::vector<std::string> blocks;
    std::string file;
};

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
    EXPECT_EQ(file("06-59-58.ts"), ts);
    EXPECT_EQ(log.count("Started initial video segment for channel tv1: "), 1u);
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
