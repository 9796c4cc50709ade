// The start-up repair of what a killed program leaves in a channel's newest segment: real
// segments made by the program's own writers, then damaged the way a kill -9 leaves them.
#include "archive/ArchiveManager.h"
#include "archive/OggPage.h"
#include "archive/WavHeader.h"
#include "kit/ArchiveFixture.h"
#include "kit/LogCapture.h"
#include "kit/WaveformFile.h"
#include "platform/ReadOnlyFile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <functional>

using kit::ArchiveFixture;
namespace fs = std::filesystem;

namespace {

// Makes real recordings, damages their bytes on disk, runs the manager's start-up repair and
// compares what is left with what was there before. The small helpers read and patch little-endian
// fields at fixed offsets, so the checks do not depend on the repair's own view of a file. The
// repair returns a count that is 0 when nothing was changed, and a log capture, cleared after the
// damage in the table-driven cases, shows which repair was made. Several cases run the repair
// twice, since a repaired segment must not be repaired again.
std::string bytesOf(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Patches four bytes in place, low byte first whatever the host's byte order. The file must
// already exist: opening for both input and output neither creates nor truncates it.
void overwrite(const std::string& path, std::uint64_t offset, std::uint32_t value)
{
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(static_cast<std::streamoff>(offset));
    const char b[4] = {char(value), char(value >> 8), char(value >> 16), char(value >> 24)};
    f.write(b, 4);
}

// Does no bounds check, so the caller has to know that four bytes exist at `at`. The top byte is
// widened before its shift, because a value of 0x80 or more shifted by 24 would not fit a signed
// int.
std::uint32_t le32(const std::string& bytes, std::size_t at)
{
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint64_t le64(const std::string& bytes, std::size_t at)
{
    return le32(bytes, at) | static_cast<std::uint64_t>(le32(bytes, at + 4)) << 32;
}

void append(const std::string& path, const std::string& bytes)
{
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before the caller goes on.
    std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
}

class ArchiveRepairIT : public ::testing::Test {
protected:
    kit::LogCapture log{{"ArchiveManager"}};
    // Comes before `manager` and `day`, whose initializers use it.
    ArchiveFixture archive;
    ArchiveManager manager{archive.settingsPtr()};
    std::string day = archive.channelRoot("ch1") + "/2026-12-16";
};

// 2 s of 16-bit stereo at 48 kHz as the WAV writer records it, then damaged.
struct WavDamage {
    const char* what;
    std::function<void(const std::string& wav)> damage;
    bool repaired;
};

// Two seconds are 96000 frames of 4 bytes, so 384000 bytes of audio behind a 44-byte header. The
// repair has to take this from the file's length, because the damaged header states something
// else.
TEST_F(ArchiveRepairIT, AWavGetsItsSizesFromTheWholeFramesOnDiskAndASideFileThatMatches)
{
    const std::uint64_t frames = 2 * 48000;
    const std::uint64_t dataBytes = frames * 4;
    const WavDamage cases[] = {
        {"an intact segment", [](const std::string&) {}, false},
        {"killed in its first second: the header says 0 frames",
         [](const std::string& wav) {
             // 36 is the RIFF size of a file with no data: the 44 header bytes less the first 8.
             overwrite(wav, 4, 36);
             overwrite(wav, 40, 0);
         },
         true},
        {"killed between two header updates, a torn frame at the end",
         [](const std::string& wav) {
             // The header admits one of the two seconds, and three stray bytes are less than a
             // 4-byte frame. The repair must raise the size to 384000 and cut the three bytes off.
             overwrite(wav, 40, 48000 * 4);
             append(wav, "\x01\x02\x03");
         },
         true},
        {"the side file one flush behind its audio",
         [](const std::string& wav) {
             const std::string side = wav + ".dat";
             // Drops 187 points of two bytes each. The count at offset 16 is then rewritten from
             // the new length behind the 24-byte header, so the side file agrees with itself and
             // only comparing it with the audio shows that it is short.
             fs::resize_file(side, fs::file_size(side) - 2 * 187);
             overwrite(side, 16, static_cast<std::uint32_t>((fs::file_size(side) - 24) / 2));
         },
         true},
    };
    for (const WavDamage& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(day);
        const std::string wav = ArchiveFixture::addRecording(day, "10-00-00.wav", "pcm16", 2);
        const std::string intactAudio = bytesOf(wav);
        const std::string intactSide = bytesOf(wav + ".dat");
        c.damage(wav);
        log.clear();

        EXPECT_EQ(manager.repairLastSegments() > 0, c.repaired);
        const std::string after = bytesOf(wav);
        // Stops the test here on a wrong length, before the reads at fixed offsets below.
        ASSERT_EQ(after.size(), 44 + dataBytes);
        EXPECT_EQ(le32(after, 4), 36 + dataBytes);
        EXPECT_EQ(le32(after, 40), dataBytes);
        EXPECT_EQ(after, intactAudio) << "the audio is not the frames on disk";
        EXPECT_EQ(bytesOf(wav + ".dat"), intactSide) << "the side file does not match its audio";
        EXPECT_EQ(log.count("Repaired "), c.repaired ? 1u : 0u) << "one line per repair";
        EXPECT_EQ(manager.repairLastSegments(), 0) << "a second run repairs nothing";
    }
}

// The newest segment, or its whole date folder, swapped for a link to a damaged WAV of
// root's outside the archive: the start-up repair neither rewrites nor truncates it, on any
// of many starts.
TEST_F(ArchiveRepairIT, ASegmentOrDateFolderThatIsALinkIsNeverRepaired)
{
    const std::string outside = archive.scratch("outside");
    const std::string decoy = ArchiveFixture::addRecording(outside, "10-00-00.wav", "pcm16", 2);
    fs::resize_file(decoy, fs::file_size(decoy) - 3); // a torn frame the repair would cut off
    overwrite(decoy, 40, 7);                          // and a data size it would set
    const std::string decoyBytes = bytesOf(decoy);
    for (const bool wholeFolder : {false, true}) {
        SCOPED_TRACE(wholeFolder ? "the date folder" : "the segment");
        // Removing a link leaves its target alone, so clearing `day` between the rounds does not
        // touch the decoy.
        fs::remove_all(day);
        if (wholeFolder) {
            fs::create_directory_symlink(outside, day);
        } else {
            fs::create_directories(day);
            fs::create_symlink(decoy, day + "/10-00-00.wav");
        }
        for (int start = 0; start < 12; ++start)
            EXPECT_EQ(manager.repairLastSegments(), 0);
        EXPECT_EQ(bytesOf(decoy), decoyBytes);
    }
}

TEST_F(ArchiveRepairIT, AnRf64SegmentGetsItsDs64Sizes)
{
    // The 80-byte RF64 header of a file declared far larger than what reached the disk.
    const std::uint64_t frames = 4800;
    // 0x100000000 data bytes are 0x40000000 frames of 4 bytes. That size no longer fits a 32-bit
    // field, which is why the header comes out in its 80-byte RF64 form.
    std::string file = buildWavHeader(1, 2, 48000, 16, 0x100000000ull, 0x40000000ull);
    ASSERT_EQ(file.size(), 80u);
    file += std::string(frames * 4 + 2, '\x11'); // and half a frame
    fs::create_directories(day);
    const std::string wav = day + "/10-00-00.wav";
    std::ofstream(wav, std::ios::binary) << file;

    EXPECT_EQ(manager.repairLastSegments(), 1);
    const std::string after = bytesOf(wav);
    ASSERT_EQ(after.size(), 80 + frames * 4);
    EXPECT_EQ(after.substr(0, 4), "RF64");
    EXPECT_EQ(le32(after, 4), 0xFFFFFFFFu);
    // The whole file less its first 8 bytes: 80 + 19200 - 8 = 19272. The 32-bit size fields keep
    // 0xFFFFFFFF, which sends a reader to these 64-bit ones.
    EXPECT_EQ(le64(after, 20), 72 + frames * 4) << "RIFF size";
    EXPECT_EQ(le64(after, 28), frames * 4) << "data size";
    EXPECT_EQ(le64(after, 36), frames) << "sample count";
    EXPECT_EQ(le32(after, 76), 0xFFFFFFFFu);
    EXPECT_EQ(log.count("counts the 4800 whole frames on disk"), 1u);
}

// The pages up to (not including) the first that ends an audio packet.
std::uint64_t headerPagesEnd(const std::string& path)
{
    platform::ReadOnlyFile file(path);
    OggPageReader reader(file, fs::file_size(path));
    OggPageRef page;
    for (std::uint64_t at = 0; reader.pageAt(at, page); at += page.length)
        if (page.granule > 0)
            return at;
    // No audio page was found. The caller asserts a result above 0, so it never cuts the file to
    // nothing by mistake.
    return 0;
}

TEST_F(ArchiveRepairIT, AnOggSegmentWithoutAudioPagesIsRemovedAndOneWithAudioIsLeft)
{
    const std::string ogg = ArchiveFixture::addRecording(day, "10-00-00.ogg", "ogg", 1);
    const std::string intact = bytesOf(ogg);
    // The untouched recording is checked first, so that the removal below can only come from the
    // missing audio pages.
    EXPECT_EQ(manager.repairLastSegments(), 0);
    EXPECT_EQ(bytesOf(ogg), intact);

    const std::uint64_t headers = headerPagesEnd(ogg);
    ASSERT_GT(headers, 0u);
    fs::resize_file(ogg, headers); // killed before its first audio page reached the disk
    EXPECT_EQ(manager.repairLastSegments(), 1);
    EXPECT_FALSE(fs::exists(ogg));
    EXPECT_FALSE(fs::exists(ogg + ".dat"));
    EXPECT_EQ(log.count("held no audio page"), 1u);
}

// Seconds of audio a side file draws, and the loudest point in it.
double drawnSeconds(const WaveformFile& side)
{
    // Uses the points really in the file, not the count its header claims, and converts to double
    // first so that the division keeps fractions of a second.
    return static_cast<double>(side.pointsPresent()) * side.framesPerPoint / side.sampleRate;
}

int peakOf(const WaveformFile& side)
{
    // The largest element of an empty range is its end, which must not be dereferenced.
    return side.values.empty() ? 0 : *std::max_element(side.values.begin(), side.values.end());
}

// Cuts `points` points off a side file and, unless `keepCount`, patches its count to the rest
// (the writer's flush writes the points, then the count).
void cutSideFile(const std::string& side, std::uint64_t points, bool keepCount)
{
    // With `keepCount` the header goes on promising points that are no longer there. Without it
    // the count is recomputed from the shortened file, less 24 header bytes, at 2 bytes a point.
    fs::resize_file(side, fs::file_size(side) - 2 * points);
    if (!keepCount)
        overwrite(side, 16, static_cast<std::uint32_t>((fs::file_size(side) - 24) / 2));
}

struct EncodedDamage {
    const char* what;
    // Gets the path of the side file, not of the segment as in the WAV cases.
    std::function<void(const std::string& side)> damage;
    bool repaired;
};

// Here the side file cannot be checked against a size in the header, so its drawn length is held
// against the audio. Two missing points are tolerated, as they lie within the encoder's delay; 169
// are not. The audio itself must come through byte for byte.
TEST_F(ArchiveRepairIT, AnEncodedSegmentsSideFileIsRebuiltFromItsAudioWhenItFallsShort)
{
    const EncodedDamage cases[] = {
        {"as an orderly stop leaves it", [](const std::string&) {}, false},
        {"a kill just before a flush: 0.9 s short", [](const std::string& side) { cutSideFile(side, 169, false); },
         true},
        {"a kill within the encoder's delay of a flush", [](const std::string& side) { cutSideFile(side, 2, false); },
         false},
        {"a kill between the points and their count", [](const std::string& side) { cutSideFile(side, 94, true); },
         true},
        {"a kill that left only the header", [](const std::string& side) { fs::resize_file(side, 24); }, true},
    };
    for (const char* format : {"mp3", "mp2", "ogg"}) {
        for (const EncodedDamage& c : cases) {
            SCOPED_TRACE(std::string(format) + ": " + c.what);
            // Clears the previous format's segment too, so the one recorded next is the only
            // candidate for the newest.
            fs::remove_all(day);
            const std::string segment = ArchiveFixture::addRecording(day, std::string("10-00-00.") + format, format, 3);
            const std::string sidePath = segment + ".dat";
            const std::string audio = bytesOf(segment);
            const WaveformFile intact = WaveformFile::read(sidePath);
            ASSERT_TRUE(intact.ok) << intact.error;
            c.damage(sidePath);
            const std::string damaged = bytesOf(sidePath);
            log.clear();

            EXPECT_EQ(manager.repairLastSegments(), c.repaired ? 1 : 0);
            EXPECT_EQ(bytesOf(segment), audio) << "the audio was touched";
            EXPECT_EQ(log.count("Repaired "), c.repaired ? 1u : 0u) << "one line per repair";
            if (!c.repaired) {
                EXPECT_EQ(bytesOf(sidePath), damaged);
                continue;
            }
            const WaveformFile side = WaveformFile::read(sidePath);
            ASSERT_TRUE(side.ok) << side.error;
            EXPECT_EQ(side.pointCount, side.pointsPresent());
            EXPECT_EQ(side.sampleRate, intact.sampleRate);
            // The decoded audio runs past the frames the writer drew by the encoder's delay.
            EXPECT_GE(drawnSeconds(side), drawnSeconds(intact));
            // The allowance for the encoder's delay: the rebuilt drawing may be longer than the
            // original by up to a tenth of a second, but not shorter.
            EXPECT_LE(drawnSeconds(side), drawnSeconds(intact) + 0.1);
            // Decoded audio is not sample-exact, so the peak is compared within 4 steps. A rebuild
            // that wrote the right number of silent points would fail here.
            EXPECT_NEAR(peakOf(side), peakOf(intact), 4) << "the points are not the tone's";
            EXPECT_EQ(log.count("rebuilt from its decoded audio"), 1u);
            EXPECT_EQ(manager.repairLastSegments(), 0) << "a second run repairs nothing";
        }
    }
}

// The side file is readable but 50 points short, so there is a reason to rebuild it, while the
// audio is 20000 equal bytes that yield nothing to draw. The short drawing must then stay rather
// than be replaced by an empty one.
TEST_F(ArchiveRepairIT, AnEncodedSegmentThatDoesNotDecodeKeepsItsSideFile)
{
    // Lends its side file to the broken segments. Its earlier hour keeps it from being the newest,
    // so the repair looks at the 10-00-00 file.
    const std::string real = ArchiveFixture::addRecording(day, "09-00-00.mp3", "mp3", 1);
    for (const char* ext : {"mp3", "ogg"}) {
        SCOPED_TRACE(ext);
        const std::string segment = day + "/10-00-00." + ext;
        std::ofstream(segment, std::ios::binary | std::ios::trunc) << std::string(20000, '\x5a');
        fs::copy_file(real + ".dat", segment + ".dat", fs::copy_options::overwrite_existing);
        cutSideFile(segment + ".dat", 50, false);
        const std::string side = bytesOf(segment + ".dat");
        EXPECT_EQ(manager.repairLastSegments(), 0);
        EXPECT_EQ(bytesOf(segment + ".dat"), side);
        // Otherwise the mp3 would still be there in the ogg round, with the same start time.
        fs::remove(segment);
        fs::remove(segment + ".dat");
    }
}

struct MpegLeftover {
    const char* what;
    std::function<void(const std::string& segment)> damage;
    bool removed;
};

TEST_F(ArchiveRepairIT, AnMpegSegmentWithoutAWholeFrameIsRemovedAndOtherBytesAreLeft)
{
    // A cut at 100 bytes falls inside the first frame and one at 1200 leaves at least one whole.
    // The 50 'x' bytes are shorter still, but they do not start like an MPEG frame, so the file is
    // not taken for a leftover and is kept.
    const MpegLeftover cases[] = {
        {"killed before the encoder's first frame", [](const std::string& s) { fs::resize_file(s, 0); }, true},
        {"its first frame cut short", [](const std::string& s) { fs::resize_file(s, 100); }, true},
        {"one whole frame", [](const std::string& s) { fs::resize_file(s, 1200); }, false},
        {"bytes that are no MPEG frame",
         [](const std::string& s) { std::ofstream(s, std::ios::binary | std::ios::trunc) << std::string(50, 'x'); },
         false},
    };
    for (const char* format : {"mp3", "mp2"}) {
        for (const MpegLeftover& c : cases) {
            SCOPED_TRACE(std::string(format) + ": " + c.what);
            fs::remove_all(day);
            const std::string segment = ArchiveFixture::addRecording(day, std::string("10-00-00.") + format, format, 1);
            c.damage(segment);
            const std::string left = bytesOf(segment);
            log.clear();
            manager.repairLastSegments();
            EXPECT_EQ(fs::exists(segment), !c.removed);
            // The side file shares its segment's fate: removed along with it, or still there.
            EXPECT_EQ(fs::exists(segment + ".dat"), !c.removed);
            EXPECT_EQ(log.count("it held no whole audio frame"), c.removed ? 1u : 0u);
            if (!c.removed) {
                EXPECT_EQ(bytesOf(segment), left);
            }
        }
    }
}

TEST_F(ArchiveRepairIT, OnlyTheNewestSegmentOfEachChannelIsTouched)
{
    archive.configure(R"({"ch1": {}, "ch2": {}})");
    // Built after the fixture is configured with both channels, and used here in place of the
    // fixture's own manager.
    ArchiveManager two(archive.settingsPtr());
    const std::string older = ArchiveFixture::addRecording(day, "09-00-00.wav", "pcm16", 1);
    const std::string newest = ArchiveFixture::addRecording(day, "10-00-00.wav", "pcm16", 1);
    // Lies on an earlier date than the ch1 segments, yet it is repaired as well, because the
    // newest is sought per channel.
    const std::string other = ArchiveFixture::addRecording(archive.channelRoot("ch2") + "/2026-12-15",
                                                           "23-00-00.wav", "pcm16", 1);
    // All three get the same damage, so the older segment stays broken only because it is passed
    // over.
    for (const std::string& wav : {older, newest, other})
        overwrite(wav, 40, 0);
    const std::string olderBytes = bytesOf(older);

    EXPECT_EQ(two.repairLastSegments(), 2);
    EXPECT_EQ(bytesOf(older), olderBytes);
    // One second: 48000 frames of 4 bytes, 192000 in all.
    EXPECT_EQ(le32(bytesOf(newest), 40), 48000u * 4);
    EXPECT_EQ(le32(bytesOf(other), 40), 48000u * 4);
}

TEST_F(ArchiveRepairIT, WhatIsNotAWavOfOursIsLeftAsItIs)
{
    fs::create_directories(day);
    const std::string wav = day + "/10-00-00.wav";
    // An empty file, a RIFF/WAVE start with no chunks behind it, and bytes with no header. The
    // second needs its explicit length of 12, since the string would otherwise end at the first
    // zero byte.
    for (const std::string& content : {std::string(), std::string("RIFF\0\0\0\0WAVE", 12), std::string(100, 'x')}) {
        std::ofstream(wav, std::ios::binary | std::ios::trunc) << content;
        EXPECT_EQ(manager.repairLastSegments(), 0);
        EXPECT_EQ(bytesOf(wav), content);
    }
}

} // namespace
