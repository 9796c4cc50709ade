// The WAV writer on real files: formats, the growing file, sample conversion, bad input and
// the rule that nothing is ever overwritten.
#include "WavWriterChecks.h"
#include "kit/LogCapture.h"
#include "kit/Prerequisite.h"
#include "kit/TempDir.h"
#include "kit/WavSignal.h"
#include "kit/WavTmpfs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using namespace wavchecks;

// Runs WavWriter against real folders and reads the segment and its ".dat" side file back, both
// while recording and after the end. The parameterised test walks through the combinations of
// rate, channels and sample size; the others each take one rule, such as clamping, refused
// parameters, links, name clashes or odd block sizes. Most follow the same path: open, write
// interleaved samples, close, then compare the files with the input through the shared checks.
// Where the segment must be finished without a close(), a second open or the destructor does it.
struct Format {
    std::uint32_t rate;
    std::uint16_t channels;
    std::uint16_t bits;
};

// Gives each instance a unique, readable name built from letters, digits and underscores, for
// example "44100Hz_2ch_24bit".
std::string formatName(const ::testing::TestParamInfo<Format>& info)
{
    return std::to_string(info.param.rate) + "Hz_" + std::to_string(info.param.channels) + "ch_" +
           std::to_string(info.param.bits) + "bit";
}

// Three rates, two channel counts and three sample sizes make 18 formats.
std::vector<Format> allFormats()
{
    std::vector<Format> formats;
    for (std::uint32_t rate : { 32000u, 44100u, 48000u })
        for (std::uint16_t channels : { 1, 2 })
            for (std::uint16_t bits : { 16, 24, 32 })
                formats.push_back({ rate, channels, bits });
    return formats;
}

class WavWriterFormatIT : public ::testing::TestWithParam<Format> {};

// While the segment grows, the header counts exactly the frames of the last once-per-second
// flush and the side file's count its points; at the end every independent reader agrees.
TEST_P(WavWriterFormatIT, HeaderIsRightAtEveryFlushAndTheFinishedFileAtClose)
{
    const Format f = GetParam();
    kit::TempDir dir;
    const std::string path = dir.file("2026-03-01/10-00-00.wav");
    // Flushes fall after 1 s and 2 s of audio, in whole blocks (the rest of a second is not carried).
    const std::size_t totalFrames = 2 * f.rate + 3333;
    const auto input = wavSignalBlock(0, totalFrames, f.channels, f.rate);

    WavWriter writer;
    ASSERT_TRUE(writer.open(path, f.channels, f.rate, f.bits, 0)) << writer.lastError();
    EXPECT_EQ(writer.path(), path);
    EXPECT_EQ(writer.waveformPath(), path + ".dat");

    // At 44100 Hz, blocks of 1000 put the first flush at 45000 frames. The 900 surplus frames are
    // dropped from the count, so the second falls at 90000; carried over, it would fall at 89000.
    constexpr std::size_t blockFrames = 1000;
    std::uint64_t written = 0, sinceFlush = 0, flushed = 0;
    int flushesSeen = 0;
    for (std::size_t at = 0; at < totalFrames; at += blockFrames) {
        const std::size_t frames = std::min(blockFrames, totalFrames - at);
        ASSERT_TRUE(writer.write(input.data() + at * f.channels, frames * f.channels)) << writer.lastError();
        written += frames;
        // samplesWritten() counts single samples over all channels, hence the factor, and it must
        // be right after every block, not just at a flush.
        EXPECT_EQ(writer.samplesWritten(), written * f.channels);
        sinceFlush += frames;
        if (sinceFlush < f.rate)
            continue;
        sinceFlush = 0;
        flushed = written;
        ++flushesSeen;

        // The writer still has the file open here, so this is what another program would see in
        // the middle of a recording.
        auto live = WavFile::read(path);
        ASSERT_TRUE(live.ok) << live.error;
        EXPECT_EQ(live.dataSize, flushed * frameBytes(f.channels, f.bits)) << "at the flush after frame " << written;
        EXPECT_EQ(live.riffSize, live.dataSize + 36);
        auto side = WaveformFile::read(path + ".dat");
        // Points that are not yet full stay out of the file: 45000 frames give 175 points, and the
        // remaining 200 frames wait.
        EXPECT_EQ(side.pointCount, flushed / 256);
        EXPECT_EQ(side.pointsPresent(), flushed / 256);
        if (flushesSeen == 1 && f.bits == 32 && wavtools::haveTool("ffprobe")) {
            EXPECT_EQ(wavtools::ffprobe(path).durationTs, static_cast<std::int64_t>(flushed)) << "a live file reads right";
        }
    }
    // The 3333 frames beyond two seconds make room for the second flush even where blocks
    // overshoot, but are far from enough for a third.
    EXPECT_EQ(flushesSeen, 2);
    writer.close();
    EXPECT_FALSE(writer.isOpen());
    EXPECT_EQ(writer.samplesWritten(), input.size()) << "counts stay after close";
    expectFinishedSegment(path, f.rate, f.channels, f.bits, input);
}

INSTANTIATE_TEST_SUITE_P(EngineFormats, WavWriterFormatIT, ::testing::ValuesIn(allFormats()), formatName);

// Reads the bytes without interpreting them, so the checks do not lean on the kit's WAV reader. A
// file that cannot be opened gives an empty vector.
std::vector<std::uint8_t> fileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(WavWriterIT, SamplesAreClampedAndNeverWrittenAsGarbage)
{
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<float> input = { 1.5f, -3.0f, std::nanf(""), 0.99999f, -0.5f, 0.0f, inf, -inf, 0.25f };
    struct Case {
        std::uint16_t bits;
        std::vector<double> expected;   // as stored: integers, or floats
    };
    // PCM is scaled by 32767 or 8388607 and cut toward zero: -0.5 becomes -16383.5 and is stored
    // as -16383. The lowest integer, -32768, is therefore never reached, and NaN lands at -32767
    // like any value below -1.
    const std::vector<Case> cases = {
        { 16, { 32767, -32767, -32767, 32766, -16383, 0, 32767, -32767, 8191 } },
        { 24, { 8388607, -8388607, -8388607, 8388523, -4194303, 0, 8388607, -8388607, 2097151 } },
        { 32, { 1.0, -1.0, -1.0, 0.99999f, -0.5, 0.0, 1.0, -1.0, 0.25 } },
    };
    for (const auto& c : cases) {
        kit::TempDir dir;
        const std::string path = dir.file("a.wav");
        WavWriter writer;
        ASSERT_TRUE(writer.open(path, 1, 48000, c.bits, 0));
        ASSERT_TRUE(writer.write(input.data(), input.size()));
        writer.close();

        const auto bytes = fileBytes(path);
        ASSERT_EQ(bytes.size(), 44 + input.size() * c.bits / 8);
        for (std::size_t i = 0; i < input.size(); ++i) {
            // Samples start behind the 44 header bytes, and one channel means sample i lies i
            // sample widths further on.
            const std::uint8_t* p = bytes.data() + 44 + i * c.bits / 8;
            double stored;
            if (c.bits == 16) {
                stored = static_cast<std::int16_t>(p[0] | (p[1] << 8));
            } else if (c.bits == 24) {
                std::int32_t v = p[0] | (p[1] << 8) | (p[2] << 16);
                // Restores the sign of a 24-bit value: the bytes 01 00 80 read as 8388609, and
                // taking away 2^24 gives -8388607.
                stored = v >= 0x800000 ? v - 0x1000000 : v;
            } else {
                float v;
                // Copied rather than read through a float pointer, since the bytes need not be
                // aligned for a float and the cast would break the aliasing rules.
                std::memcpy(&v, p, 4);
                stored = v;
            }
            EXPECT_EQ(stored, c.expected[i]) << c.bits << " bits, sample " << i;
        }
        auto side = WaveformFile::read(path + ".dat");
        // Nine samples fill a single point, stored as its minimum and maximum; even infinities and
        // NaN stay within -127 to 127.
        EXPECT_EQ(side.values, (std::vector<std::int8_t> { -127, 127 })) << c.bits << " bits";
    }
}

TEST(WavWriterIT, BitsOtherThan16Or24GiveFloat)
{
    struct Case {
        std::uint16_t asked;
        std::uint16_t tag;
        std::uint16_t bits;
    };
    // The format tag is 1 for integer PCM and 3 for float. An unsupported size such as 20 is not
    // refused: the open succeeds and the header names 32-bit float.
    for (const Case& c : { Case { 0, 3, 32 }, Case { 8, 3, 32 }, Case { 16, 1, 16 }, Case { 20, 3, 32 },
                           Case { 24, 1, 24 }, Case { 32, 3, 32 }, Case { 64, 3, 32 } }) {
        kit::TempDir dir;
        WavWriter writer;
        ASSERT_TRUE(writer.open(dir.file("a.wav"), 2, 44100, c.asked, 128));
        writer.close();
        auto wav = WavFile::read(dir.file("a.wav"));
        ASSERT_TRUE(wav.ok) << wav.error;
        EXPECT_EQ(wav.formatTag, c.tag) << "asked " << c.asked;
        EXPECT_EQ(wav.bitsPerSample, c.bits) << "asked " << c.asked;
        EXPECT_EQ(wav.blockAlign, 2 * c.bits / 8);
        EXPECT_EQ(wav.byteRate, 44100u * 2 * c.bits / 8);
        EXPECT_EQ(wav.dataSize, 0u);
        // Without audio the side file is its 24-byte header and no points.
        EXPECT_EQ(WaveformFile::read(dir.file("a.wav.dat")).raw.size(), 24u) << "an empty segment's side file";
    }
}

TEST(WavWriterIT, OneSecondOf24BitStereoIsCountedAtTheFlush)
{
    kit::TempDir dir;
    WavWriter writer;
    ASSERT_TRUE(writer.open(dir.file("a.wav"), 2, 48000, 24, 0));
    writeAll(writer, wavSignalBlock(0, 48000, 2, 48000), 2, 480);
    auto live = WavFile::read(dir.file("a.wav"));
    // 48000 frames of 6 bytes are 288000, and the RIFF size adds 36 for the header fields behind
    // it. Nothing was closed, so the number can come only from the flush that the hundredth block
    // set off.
    EXPECT_EQ(live.dataSize, 288000u);
    EXPECT_EQ(live.riffSize, 288036u);
    EXPECT_TRUE(writer.isOpen());
}

TEST(WavWriterIT, BadParametersFailWithAReasonAndCreateNothing)
{
    struct Case {
        const char* name;
        std::string relativePath;
        std::uint16_t channels;
        std::uint32_t rate;
        const char* reason;
    };
    // In the last case "plain" is a regular file, so no folder can be made below it and the
    // failure comes from the file system instead of the parameter checks.
    const std::vector<Case> cases = {
        { "0 channels", "d/a.wav", 0, 48000, "0 channels" },
        { "3 channels", "d/a.wav", 3, 48000, "3 channels" },
        { "0 Hz", "d/a.wav", 2, 0, "sample rate of 0" },
        { "800 kHz", "d/a.wav", 2, 800000, "sample rate of 800000" },
        { "a folder below a regular file", "plain/d/a.wav", 2, 48000, "Cannot create directory for" },
    };
    kit::LogCapture log({"WavWriter"});
    for (const auto& c : cases) {
        kit::TempDir dir;
        { std::ofstream(dir.file("plain")) << "x"; }
        WavWriter writer;
        EXPECT_FALSE(writer.open(dir.file(c.relativePath), c.channels, c.rate, 32, 0)) << c.name;
        EXPECT_NE(writer.lastError().find(c.reason), std::string::npos) << c.name << ": " << writer.lastError();
        EXPECT_FALSE(writer.isOpen()) << c.name;
        EXPECT_EQ(writer.waveformPath(), "") << c.name;
        // The list would show a left-over "d" folder too, so the refusal must come before any
        // folder is made.
        EXPECT_EQ(dir.list(), std::vector<std::string> { "plain" }) << c.name;
        const float block[2] = { 0.1f, 0.1f };
        EXPECT_FALSE(writer.write(block, 2)) << c.name;
    }
    WavWriter writer;
    EXPECT_FALSE(writer.open("", 2, 48000, 32, 0));
    EXPECT_FALSE(writer.lastError().empty());
}

// A user who owns a channel's folder swaps today's (or tomorrow's) date folder, or the whole
// channel folder, for a link to a folder of root's: the segment is refused with a reason the
// channel shows, and nothing appears where the link leads.
TEST(WavWriterIT, ADateOrChannelFolderThatIsALinkIsRefusedAndNothingIsCreatedThere)
{
    kit::TempDir dir;
    fs::create_directories(dir.file("decoy"));
    fs::create_directories(dir.file("archive/ch"));
    fs::create_directory_symlink(dir.file("decoy"), dir.file("archive/ch/2026-01-01"));
    fs::create_directory_symlink(dir.file("decoy"), dir.file("archive/linked"));
    // The first path has the link as its date folder, the second one level higher with the date
    // folder still missing. Looking only at the last folder would let the second through.
    for (const std::string& path :
         {dir.file("archive/ch/2026-01-01/10-00-00.wav"), dir.file("archive/linked/2026-01-02/10-00-00.wav")}) {
        WavWriter writer;
        EXPECT_FALSE(writer.open(path, 2, 48000, 16, 0)) << path;
        EXPECT_NE(writer.lastError().find("is a symbolic link"), std::string::npos) << writer.lastError();
        EXPECT_TRUE(fs::is_empty(dir.file("decoy"))) << path;
    }
    // An ordinary date folder in the same channel folder still opens, which shows that the link
    // alone caused the refusals.
    WavWriter writer;
    EXPECT_TRUE(writer.open(dir.file("archive/ch/2026-01-03/10-00-00.wav"), 2, 48000, 16, 0)) << writer.lastError();
}

TEST(WavWriterIT, AReadOnlyFolderFailsWithAReasonAndCreatesNothing)
{
    kit::TempDir dir;
    const std::string mount = dir.file("ro");
    fs::create_directory(mount);
    auto result = runWithTmpfs(mount, "size=64k", true, [&] {
        std::ostringstream report;
        WavWriter writer;
        // The first path needs a new folder and fails there; the second lies directly in the mount
        // and gets as far as creating the file, so each brings a different message.
        for (const std::string& path : { mount + "/2026-01-01/10-00-00.wav", mount + "/10-00-00.wav" }) {
            const bool ok = writer.open(path, 2, 48000, 32, 0);
            report << ok << "|" << writer.lastError() << "\n";
        }
        report << "entries=" << std::distance(fs::directory_iterator(mount), fs::directory_iterator()) << "\n";
        return report.str();
    });
    if (!result.skipReason.empty())
        KIT_MISSING_PREREQUISITE(result.skipReason);
    ASSERT_FALSE(result.crashed) << result.report;
    EXPECT_NE(result.report.find("0|Cannot create directory for " + mount + "/2026-01-01/10-00-00.wav: "), std::string::npos)
        << result.report;
    EXPECT_NE(result.report.find("0|Cannot open " + mount + "/10-00-00.wav for writing: Read-only file system"),
              std::string::npos)
        << result.report;
    EXPECT_NE(result.report.find("entries=0"), std::string::npos) << result.report;
}

TEST(WavWriterIT, AnExistingSegmentIsNeverOverwrittenOrTruncated)
{
    kit::TempDir dir;
    const std::string path = dir.file("10-00-00.wav");
    { std::ofstream(path) << "an older recording"; }
    WavWriter writer;
    EXPECT_FALSE(writer.open(path, 2, 48000, 32, 0));
    EXPECT_NE(writer.lastError().find("already exists"), std::string::npos) << writer.lastError();
    // Closing after the refused open must not touch the older file either: its 18 bytes are
    // counted next.
    writer.close();
    EXPECT_EQ(fileBytes(path).size(), 18u);
    EXPECT_EQ(dir.list(), std::vector<std::string> { "10-00-00.wav" }) << "no side file is made for it";

    // Opening the same name again, from the same writer, must not clobber its own segment.
    const std::string mine = dir.file("11-00-00.wav");
    ASSERT_TRUE(writer.open(mine, 1, 8000, 16, 0));
    writeAll(writer, wavSignalBlock(0, 8000, 1, 8000), 1, 800);
    // This open first finishes the segment in progress and then finds its name taken. The file
    // must come out complete, although close() is never called for it.
    EXPECT_FALSE(writer.open(mine, 1, 8000, 16, 0));
    expectFinishedSegment(mine, 8000, 1, 16, wavSignalBlock(0, 8000, 1, 8000));
}

TEST(WavWriterIT, AnExistingSideFileIsLeftAloneAndTheSegmentRecordsWithoutIt)
{
    kit::TempDir dir;
    const std::string path = dir.file("10-00-00.wav");
    { std::ofstream(path + ".dat") << "someone else's"; }
    kit::LogCapture log({"WavWriter"});
    WavWriter writer;
    ASSERT_TRUE(writer.open(path, 2, 48000, 32, 0));
    // The path is reported even though this writer does not own the file there.
    EXPECT_EQ(writer.waveformPath(), path + ".dat");
    EXPECT_EQ(log.count("already exists"), 1u);
    // 50000 frames pass the one-second mark, so a flush as well as the close gets its chance to
    // write into the foreign side file.
    writeAll(writer, wavSignalBlock(0, 50000, 2, 48000), 2, 480);
    writer.close();
    EXPECT_EQ(fileBytes(path + ".dat").size(), 14u);
    auto wav = WavFile::read(path);
    EXPECT_EQ(wav.dataSize, 50000u * 8);
}

TEST(WavWriterIT, BlocksThatAreNotWholeFramesOrEmptyAreHandled)
{
    kit::TempDir dir;
    WavWriter writer;
    const float block[3] = { 0.5f, -0.5f, 0.25f };
    EXPECT_FALSE(writer.write(block, 2)) << "not open";
    EXPECT_FALSE(writer.lastError().empty());
    ASSERT_TRUE(writer.open(dir.file("a.wav"), 2, 48000, 32, 0));
    EXPECT_FALSE(writer.write(nullptr, 2));
    EXPECT_FALSE(writer.write(block, 0));
    EXPECT_EQ(writer.samplesWritten(), 0u);
    // Unlike the null and empty blocks above, which are refused, a block shorter than one frame
    // returns true.
    EXPECT_TRUE(writer.write(block, 1)) << "less than a frame is accepted and changes nothing";
    EXPECT_EQ(writer.samplesWritten(), 0u);
    // Three samples hold one stereo frame; the third is dropped and not kept for the next block,
    // where it would swap left and right.
    EXPECT_TRUE(writer.write(block, 3)) << "the stray sample is left out, the channels stay in step";
    EXPECT_EQ(writer.samplesWritten(), 2u);
    EXPECT_TRUE(writer.lastError().empty());
    writer.close();
    expectFinishedSegment(dir.file("a.wav"), 48000, 2, 32, { 0.5f, -0.5f });
}

TEST(WavWriterIT, OpeningAnotherSegmentFinishesTheFirst)
{
    kit::TempDir dir;
    const auto first = wavSignalBlock(0, 1000, 2, 44100);
    WavWriter writer;
    ASSERT_TRUE(writer.open(dir.file("a.wav"), 2, 44100, 16, 0));
    writeAll(writer, first, 2, 300);
    // No close() before this open: the first segment has to be finished by the open itself, and
    // the sample count starts again from 0.
    ASSERT_TRUE(writer.open(dir.file("b.wav"), 1, 32000, 24, 0));
    EXPECT_EQ(writer.samplesWritten(), 0u);
    expectFinishedSegment(dir.file("a.wav"), 44100, 2, 16, first);
}

TEST(WavWriterIT, TheDestructorFinishesTheSegment)
{
    kit::TempDir dir;
    const auto input = wavSignalBlock(0, 777, 1, 32000);
    {
        // Held through the base class, so the file is complete only if deleting an AudioWriter
        // reaches WavWriter's own cleanup at the end of this scope.
        std::unique_ptr<AudioWriter> writer = std::make_unique<WavWriter>();
        ASSERT_TRUE(writer->open(dir.file("a.wav"), 1, 32000, 32, 0));
        ASSERT_TRUE(writer->write(input.data(), input.size()));
    }
    expectFinishedSegment(dir.file("a.wav"), 32000, 1, 32, input);
}

} // namespace
