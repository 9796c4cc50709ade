// Reopening a WAV segment after a failed write: where it continues, what it refuses, and
// how the side file is brought back in line with the audio.
#include "WavWriterChecks.h"
#include "kit/LogCapture.h"
#include "kit/WavSignal.h"
#include "kit/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace wavchecks;

std::vector<float> joined(std::vector<float> a, const std::vector<float>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(WavWriterReopenIT, ContinuesAfterTheLastWholeFrame)
{
    kit::TempDir dir;
    const std::string path = dir.file("a.wav");
    const auto first = wavSignalBlock(0, 250, 2, 8000);
    const auto second = wavSignalBlock(5000, 10, 2, 8000);
    WavWriter writer;
    ASSERT_TRUE(writer.open(path, 2, 8000, 16, 0));
    writeAll(writer, first, 2, 100);
    { std::ofstream(path, std::ios::binary | std::ios::app) << 'x'; }   // a torn frame: 44 + 1001 bytes
    ASSERT_EQ(fs::file_size(path), 1045u);

    ASSERT_TRUE(writer.reopen()) << writer.lastError();
    EXPECT_EQ(writer.samplesWritten(), 500u);
    EXPECT_EQ(fs::file_size(path), 1044u) << "writing goes on at byte 1044";
    EXPECT_EQ(WavFile::read(path).dataSize, 1000u) << "the header is patched at once";
    writeAll(writer, second, 2, 10);
    writer.close();
    expectFinishedSegment(path, 8000, 2, 16, joined(first, second));
}

TEST(WavWriterReopenIT, RefusesWhatItCannotContinue)
{
    kit::TempDir dir;
    WavWriter never;
    EXPECT_FALSE(never.reopen()) << "nothing was opened";
    EXPECT_FALSE(never.lastError().empty());

    const float block[2] = { 0.1f, 0.2f };
    struct Case {
        const char* name;
        void (*damage)(const std::string& path);
    };
    const Case cases[] = {
        { "shorter than the header", [](const std::string& p) { fs::resize_file(p, 30); } },
        { "removed", [](const std::string& p) { fs::remove(p); } },
    };
    for (const auto& c : cases) {
        const std::string path = dir.file(std::string(c.name) + ".wav");
        WavWriter writer;
        ASSERT_TRUE(writer.open(path, 2, 48000, 32, 0));
        ASSERT_TRUE(writer.write(block, 2));
        c.damage(path);
        EXPECT_FALSE(writer.reopen()) << c.name;
        EXPECT_FALSE(writer.lastError().empty()) << c.name;
        EXPECT_FALSE(writer.isOpen()) << c.name << ": a failed reopen leaves the segment closed";
        EXPECT_FALSE(writer.write(block, 2)) << c.name;
        EXPECT_EQ(writer.samplesWritten(), 2u) << c.name << ": the counters stay";
    }
    EXPECT_FALSE(fs::exists(dir.file("removed.wav"))) << "reopen never creates the file";
}

// The side file lost points and was left with half a point (a full disk, a volume that
// went away): reopen cuts it back and draws the missing points again from the audio.
TEST(WavWriterReopenIT, BringsADamagedSideFileBackInLineWithTheAudio)
{
    for (std::uint16_t bits : { 16, 32 }) {
        kit::TempDir dir;
        const std::string path = dir.file("a.wav");
        const auto first = wavSignalBlock(0, 120000, 1, 48000);
        const auto second = wavSignalBlock(900000, 33600, 1, 48000);
        WavWriter writer;
        ASSERT_TRUE(writer.open(path, 1, 48000, bits, 0));
        writeAll(writer, first, 1, 480);
        fs::resize_file(path + ".dat", 24 + 2 * 100 + 1);

        ASSERT_TRUE(writer.reopen()) << writer.lastError();
        auto side = WaveformFile::read(path + ".dat");
        EXPECT_EQ(side.pointCount, 120000u / 256) << "whole points again, and the count says so";
        EXPECT_EQ(side.pointsPresent(), side.pointCount);
        writeAll(writer, second, 1, 480);
        writer.close();
        expectFinishedSegment(path, 48000, 1, bits, joined(first, second));
    }
}

TEST(WavWriterReopenIT, AReopenAfterFinalizeContinuesTheWaveformInStep)
{
    kit::TempDir dir;
    const std::string path = dir.file("a.wav");
    const auto first = wavSignalBlock(0, 1000, 2, 44100);   // ends inside a point
    const auto second = wavSignalBlock(1000, 3000, 2, 44100);
    WavWriter writer;
    ASSERT_TRUE(writer.open(path, 2, 44100, 24, 0));
    writeAll(writer, first, 2, 1000);
    ASSERT_TRUE(writer.finalize());
    EXPECT_TRUE(writer.finalize()) << "a second finalize does nothing";
    EXPECT_FALSE(writer.write(second.data(), second.size())) << "a finalized segment takes no more";
    ASSERT_TRUE(writer.reopen());
    writeAll(writer, second, 2, 1000);
    writer.close();
    expectFinishedSegment(path, 44100, 2, 24, joined(first, second));
}

// The header's sizes have 32 bits: a segment that would pass them stops taking audio, and
// reopen gives it up so the engine starts a new one.
TEST(WavWriterReopenIT, TheFourGibibyteLimitIsNeverPassed)
{
    kit::TempDir dir;
    const std::string path = dir.file("a.wav");
    constexpr std::uint64_t limit = 0xFFFFFFFFull - 36;
    constexpr std::size_t frameSize = 8;   // stereo float
    constexpr std::uint64_t second = 48000 * frameSize;
    const auto block = wavSignalBlock(0, 4800, 2, 48000);   // 0.1 s

    kit::LogCapture log({"WavWriter"});
    WavWriter writer;
    ASSERT_TRUE(writer.open(path, 2, 48000, 32, 0));
    ASSERT_TRUE(writer.write(block.data(), block.size()));
    // Make it a sparse file 1.45 s short of the limit, its side file with the points to match.
    const std::uint64_t frames = (limit - second * 145 / 100) / frameSize;
    std::error_code ec;
    fs::resize_file(path, 44 + frames * frameSize, ec);
    if (ec)
        GTEST_SKIP() << "this file system cannot hold a sparse 4 GiB file: " << ec.message();
    fs::resize_file(path + ".dat", 24 + 2 * (frames / 256));

    ASSERT_TRUE(writer.reopen()) << writer.lastError();
    EXPECT_EQ(writer.samplesWritten(), frames * 2);
    int accepted = 0;
    while (writer.write(block.data(), block.size()) && accepted < 100)
        ++accepted;
    EXPECT_EQ(accepted, 14) << "1.45 s of room takes 14 blocks of 0.1 s, not the 15th";
    EXPECT_NE(writer.lastError().find("4 GiB"), std::string::npos) << writer.lastError();
    EXPECT_FALSE(writer.write(block.data(), block.size()));
    EXPECT_EQ(log.count("has reached the 4 GiB limit of the WAV format"), 1u);
    EXPECT_FALSE(writer.reopen()) << "a full segment is given up";
    EXPECT_FALSE(writer.isOpen());

    // The completed header counts every frame; read only the header of the 4 GiB file.
    std::uint8_t header[44];
    std::ifstream(path, std::ios::binary).read(reinterpret_cast<char*>(header), sizeof header);
    const auto u32 = [&](int at) { return header[at] | header[at + 1] << 8 | header[at + 2] << 16 | std::uint32_t(header[at + 3]) << 24; };
    EXPECT_EQ(u32(40), (frames + 14 * 4800) * frameSize);
    EXPECT_EQ(static_cast<std::uint64_t>(u32(4)), u32(40) + 36ull);
    EXPECT_EQ(fs::file_size(path), 44 + u32(40));
    auto side = WaveformFile::read(path + ".dat");
    EXPECT_EQ(side.pointCount, (frames + 14 * 4800 + 255) / 256) << "the waveform is complete too";
    EXPECT_EQ(side.pointsPresent(), side.pointCount);
}

} // namespace
