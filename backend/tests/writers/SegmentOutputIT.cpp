// The rules the encoding writers take from SegmentOutput: reopening by appending, and the
// removal of a segment that never received a sample.
#include "kit/LogCapture.h"
#include "kit/WavSignal.h"
#include "kit/TempDir.h"
#include "kit/WaveformFile.h"
#include "writers/SegmentOutput.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

// Drives SegmentOutput directly, with made-up bytes in place of encoded audio, and checks the two
// files it leaves on disk. The helper takes an output through its opening steps in order: begin,
// folder, segment, side file. The tests then append bytes and report the matching frames through
// accepted(), which feeds the side file, and end with finish() before close(). Removal is asked
// for only after the close, and depends on both how little was stored and who created the file.
Poco::Logger& testLogger()
{
    return Poco::Logger::get("SegmentOutputTest");
}

// Fails only for the folder or the segment, with the reason left in lastError(). The result of
// createSideFile() is not looked at, so this returns true even when the side file's name is
// already taken.
bool openOutput(SegmentOutput& out, const std::string& path, std::uint32_t rate, std::uint16_t channels)
{
    out.begin(path, rate, channels);
    if (!out.makeFolder() || !out.createSegment())
        return false;
    out.createSideFile();
    return true;
}

// An encoder appends to its reopened segment and keeps its generator: the side file goes on
// where it stopped, its count patched in place, never appended among the points.
TEST(SegmentOutputIT, AReopenedOutputAppendsAndKeepsTheSideFileInStep)
{
    kit::TempDir dir;
    const std::string path = dir.file("d/10-00-00.mp3");
    const auto pcm = wavSignalBlock(0, 3 * 8000 + 100, 1, 8000);
    SegmentOutput out(testLogger());
    ASSERT_TRUE(openOutput(out, path, 8000, 1)) << out.lastError();
    auto feed = [&](std::size_t from, std::size_t to) {
        for (std::size_t at = from; at < to; at += 500) {
            // Pieces of 500 frames stand for 50 bytes each and the last 100 frames for 10, so
            // 24100 frames give 2410 bytes, the size checked below.
            const std::size_t n = std::min<std::size_t>(500, to - at);
            const std::string encoded(n / 10, 'e');
            ASSERT_EQ(out.append(encoded.data(), encoded.size(), 1), encoded.size());
            if (out.accepted(pcm.data() + at, n))
                out.flush();
        }
    };
    // Stops inside a point: 46 points cover 11776 frames and 224 more are pending. The values
    // match the unbroken signal only if these survive the reopen.
    feed(0, 12000);
    ASSERT_TRUE(out.reopenSegment()) << out.lastError();
    ASSERT_TRUE(out.reopenSideFile());
    feed(12000, pcm.size());
    out.finish();
    out.close();

    EXPECT_EQ(fs::file_size(path), pcm.size() / 10);
    auto side = WaveformFile::read(path + ".dat");
    // Rounded up, since finish() also writes the last, partly filled point: 24100 frames make 94
    // full points and one of 36 frames, 95 in all.
    EXPECT_EQ(side.pointCount, (pcm.size() + 255) / 256);
    EXPECT_EQ(side.pointsPresent(), side.pointCount);
    EXPECT_EQ(side.values, expectedWaveformValues(pcm, 1));
}

TEST(SegmentOutputIT, OnlyAnEmptySegmentOfItsOwnIsRemoved)
{
    struct Case {
        const char* name;
        std::uint64_t samplesWritten;
        std::size_t segmentBytes;
        std::size_t sideFrames;   // frames drawn into the side file
        // The largest segment size that still counts as empty: with 58, a file of 58 bytes goes
        // and one of 59 stays.
        std::uint64_t emptySize;
        bool segmentRemoved;
        bool sideRemoved;
    };
    const Case cases[] = {
        { "nothing received", 0, 0, 0, 0, true, true },
        { "four points still count as empty", 0, 0, 4 * 256, 0, true, true },
        { "five points keep the side file", 0, 0, 5 * 256, 0, true, false },
        { "samples were accepted but no byte reached the file", 10, 0, 0, 0, true, true },
        { "bytes in the segment", 0, 1, 0, 0, false, false },
        { "header pages only (Ogg)", 0, 58, 0, 58, true, true },
        { "more than the header pages", 0, 59, 0, 58, false, false },
    };
    for (const auto& c : cases) {
        kit::TempDir dir;
        const std::string path = dir.file("a.ogg");
        SegmentOutput out(testLogger());
        ASSERT_TRUE(openOutput(out, path, 48000, 2)) << c.name;
        const std::string bytes(c.segmentBytes, 'x');
        if (!bytes.empty()) {
            ASSERT_TRUE(out.writeHead(bytes.data(), bytes.size()));
        }
        const auto pcm = wavSignalBlock(0, c.sideFrames, 2, 48000);
        out.accepted(pcm.data(), c.sideFrames);
        out.finish();
        out.close();
        out.removeIfEmpty(c.samplesWritten, c.emptySize);
        EXPECT_EQ(!fs::exists(path), c.segmentRemoved) << c.name;
        EXPECT_EQ(!fs::exists(path + ".dat"), c.sideRemoved) << c.name;
    }
}

TEST(SegmentOutputIT, FilesItDidNotCreateAreNeverRemoved)
{
    kit::TempDir dir;
    // The file is empty on purpose: by size alone it would qualify for removal, so only the
    // question of who created it keeps it.
    const std::string taken = dir.file("taken.mp3");
    { std::ofstream created(taken); }
    SegmentOutput out(testLogger());
    out.begin(taken, 48000, 2);
    ASSERT_TRUE(out.makeFolder()) << out.lastError();
    EXPECT_FALSE(out.createSegment());
    EXPECT_NE(out.lastError().find("already exists"), std::string::npos) << out.lastError();
    out.close();
    out.removeIfEmpty(0, 0);
    EXPECT_TRUE(fs::exists(taken)) << "an empty file of someone else's stays";

    const std::string mine = dir.file("mine.mp3");
    { std::ofstream created(mine + ".dat"); }
    ASSERT_TRUE(openOutput(out, mine, 48000, 2));
    out.close();
    out.removeIfEmpty(0, 0);
    EXPECT_FALSE(fs::exists(mine));
    EXPECT_TRUE(fs::exists(mine + ".dat")) << "a side file it did not create stays";
}

} // namespace
