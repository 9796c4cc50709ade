// A compressed segment on a file system that fills up under it (a small tmpfs in a private
// mount namespace): the write fails once with the message, and after space is freed reopen
// continues the stream so exactly that the file is the one an uninterrupted recording of
// the same audio gives, with a side file that draws that audio.
#include "EncoderChecks.h"
#include "TmpfsReport.h"
#include "kit/LogCapture.h"
#include "kit/OggChecks.h"
#include "kit/Prerequisite.h"
#include "kit/TempDir.h"
#include "kit/WavTmpfs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using namespace encchecks;

std::uint64_t number(std::map<std::string, std::string>& r, const std::string& key)
{
    return r.count(key) ? std::stoull(r[key]) : 0;
}

class EncoderDiskFullIT : public ::testing::TestWithParam<Codec> {
protected:
    void SetUp() override
    {
        fs::create_directories(mount);
        fs::create_directories(saved);
    }

    // In the child: the segment and its side file, kept outside the mount, which goes with it.
    void keep(const std::string& path) const
    {
        const std::string copy = saved + "/a." + info(GetParam()).word;
        fs::copy_file(path, copy);
        fs::copy_file(path + ".dat", copy + ".dat");
    }

    // In the child: a filler file of `fillerBytes`, then a segment at `kbps` written with the
    // tone until five writes failed. Without a writer when the open failed (`error` says why).
    struct Filled {
        std::string path;
        std::unique_ptr<EncodingWriter> writer;
        std::string error;          // the open's, or the first failed write's
        std::uint64_t given = 0;    // frames handed to the writer
        std::uint64_t firstFailureAt = 0;
    };
    Filled fillUp(std::size_t fillerBytes, std::uint32_t kbps) const
    {
        Filled f;
        std::ofstream(mount + "/filler", std::ios::binary) << std::string(fillerBytes, '\0');
        f.path = mount + "/2026-05-01/10-00-00." + info(GetParam()).word;
        f.writer = makeWriter(GetParam());
        if (!f.writer->open(f.path, channels, rate, 0, kbps)) {
            f.error = "open failed: " + f.writer->lastError();
            f.writer.reset();
            return f;
        }
        int failed = 0;
        while (f.given < 60 * rate && failed < 5) {
            const auto b = codec::toneBlock(tones(channels), rate, f.given, block);
            if (!f.writer->write(b.data(), b.size()) && ++failed == 1) {
                f.firstFailureAt = f.given;
                f.error = f.writer->lastError();
            }
            f.given += block;
        }
        return f;
    }

    static constexpr std::uint32_t rate = 48000;
    static constexpr std::uint16_t channels = 2;
    static constexpr std::size_t block = 480;
    kit::TempDir dir;
    const std::string mount = dir.file("disk");
    const std::string saved = dir.file("saved");
};

TEST_P(EncoderDiskFullIT, AFullDiskFailsOnceAndReopenContinuesTheStreamExactly)
{
    const Codec c = GetParam();
    const CodecInfo& ci = info(c);
    const std::string diskFull = "can no longer be written (disk full or volume removed?) -- INCOMING AUDIO IS BEING DISCARDED";

    auto result = runWithTmpfs(mount, "size=512k", false, [&] {
        std::ostringstream report;
        kit::LogCapture log({ ci.logger });
        const std::string filler = mount + "/filler";
        Filled filled = fillUp(300 * 1024, 500);
        if (!filled.writer)
            return filled.error;
        const std::string& path = filled.path;
        const auto& writer = filled.writer;
        std::uint64_t frame = filled.given;
        report << "firstFailureAt=" << filled.firstFailureAt << "\nerror=" << filled.error << "\n";
        report << "accepted=" << writer->samplesWritten() / channels << "\n";
        report << "messagesAfterFailures=" << log.count(diskFull) << "\n";

        // Still full: what the failure held back cannot go in, and reopen says so again.
        report << "reopenWhileFull=" << writer->reopen() << "\n";
        report << "messagesAfterReopenWhileFull=" << log.count(diskFull) << "\n";
        const auto b = codec::toneBlock(tones(channels), rate, frame, block);
        report << "writeWhileFull=" << writer->write(b.data(), b.size()) << "\n";

        fs::remove(filler);
        report << "reopen=" << writer->reopen() << "\n";
        const std::uint64_t resumeAt = writer->samplesWritten() / channels;
        report << "afterReopen=" << resumeAt << "\n";
        int resumed = 0;
        for (std::uint64_t f = 0; f < rate + 10 * block; f += block) {
            const auto more = codec::toneBlock(tones(channels), rate, resumeAt + f, block);
            resumed += writer->write(more.data(), more.size());
        }
        report << "resumedBlocks=" << resumed << "\n";
        report << "messagesAtEnd=" << log.count(diskFull) << "\n";
        writer->close();
        keep(path);
        return report.str();
    });
    if (!result.skipReason.empty())
        KIT_MISSING_PREREQUISITE(result.skipReason);
    ASSERT_FALSE(result.crashed) << result.report;
    auto r = parseTmpfsReport(result.report);
    ASSERT_TRUE(r.count("resumedBlocks")) << result.report;

    const std::uint64_t firstFailureAt = number(r, "firstFailureAt");
    const std::uint64_t accepted = number(r, "accepted");
    const std::uint64_t afterReopen = number(r, "afterReopen");
    EXPECT_GT(firstFailureAt, rate) << "the disk lasted past a flush";
    EXPECT_EQ(accepted, firstFailureAt) << "the failing block is not counted";
    EXPECT_NE(r["error"].find("No space left on device"), std::string::npos) << r["error"];
    EXPECT_EQ(r["messagesAfterFailures"], "1") << "the disk-full message comes once however many writes fail";
    EXPECT_EQ(r["reopenWhileFull"], "0");
    EXPECT_EQ(r["messagesAfterReopenWhileFull"], "2") << "and once again after a reopen";
    EXPECT_EQ(r["writeWhileFull"], "0");
    EXPECT_EQ(r["reopen"], "1");
    EXPECT_EQ(afterReopen, accepted + block) << "the failing block's audio is in the file once its bytes are";
    EXPECT_EQ(r["resumedBlocks"], std::to_string((rate + 10 * block) / block));
    EXPECT_EQ(r["messagesAtEnd"], "2");

    // The segment holds the audio up to the failure and from the reopen on, as one stream.
    const std::uint64_t total = afterReopen + rate + 10 * block;
    const std::string path = saved + "/a." + ci.word;
    const std::string straight = dir.file(std::string("straight.") + ci.word);
    auto writer = makeWriter(c);
    ASSERT_TRUE(writer->open(straight, channels, rate, 0, 500));
    const auto input = writeTone(*writer, channels, rate, 0, total, block);
    writer->close();
    if (c == Codec::Ogg) {
        const auto a = oggchecks::decodeWithVorbisfile(path);
        const auto b = oggchecks::decodeWithVorbisfile(straight);
        ASSERT_TRUE(a.ok && b.ok) << a.error << b.error;
        EXPECT_EQ(a.holes, 0);
        EXPECT_EQ(a.frames(), total);
        EXPECT_TRUE(a.samples == b.samples) << "the same audio as an uninterrupted recording";
        const auto pages = oggchecks::readPages(path);
        ASSERT_TRUE(pages.ok) << pages.error;
        for (std::size_t i = 0; i < pages.pages.size(); ++i)
            ASSERT_EQ(pages.pages[i].sequence, static_cast<long>(i)) << "no page is missing";
        EXPECT_TRUE(pages.pages.back().eos);
    } else {
        EXPECT_TRUE(kit::readFile(path) == kit::readFile(straight)) << "the same bytes as an uninterrupted recording";
    }
    expectDecodesToTheTone(codec::decodeWithFfmpeg(path), c, rate, channels, total);
    expectSideFileOf(path, input, channels, rate);
}

// A disk that stays full until the segment is given up: the side file draws the audio the
// segment holds, not what the encoder took and a full disk kept out (libvorbis and libogg
// hold back the better part of a second at a low bit rate).
TEST_P(EncoderDiskFullIT, ASegmentGivenUpOnAFullDiskDrawsOnlyTheAudioItHolds)
{
    const Codec c = GetParam();
    const CodecInfo& ci = info(c);
    auto result = runWithTmpfs(mount, "size=256k", false, [&] {
        Filled filled = fillUp(180 * 1024, 96);
        if (!filled.writer)
            return filled.error;
        filled.writer->close();
        keep(filled.path);
        return "given=" + std::to_string(filled.given) + "\n";
    });
    if (!result.skipReason.empty())
        KIT_MISSING_PREREQUISITE(result.skipReason);
    ASSERT_FALSE(result.crashed) << result.report;
    auto r = parseTmpfsReport(result.report);
    ASSERT_TRUE(r.count("given")) << result.report;

    const std::string path = saved + "/a." + ci.word;
    long held = 0; // the input frames the segment holds
    if (c == Codec::Ogg) {
        const auto decoded = oggchecks::decodeWithVorbisfile(path);
        ASSERT_TRUE(decoded.ok) << decoded.error;
        held = static_cast<long>(decoded.frames());
    } else {
        const auto decoded = codec::decodeWithFfmpeg(path);
        ASSERT_TRUE(decoded.ok) << decoded.error;
        held = static_cast<long>(decoded.frames()) - static_cast<long>(ci.delay);
    }
    const auto side = WaveformFile::read(path + ".dat");
    ASSERT_TRUE(side.ok) << side.error;
    EXPECT_EQ(side.pointsPresent(), side.pointCount);
    const long drawn = static_cast<long>(side.pointCount) * 256;
    EXPECT_GT(held, static_cast<long>(rate)) << "the disk lasted past a second";
    EXPECT_LT(held + 2 * 1152, std::stol(r["given"])) << "the full disk kept audio out";
    // Ogg within a point. The MPEG encoders name no stream position: their side files draw
    // what they held back for their next frames, one (TwoLAME) or some (LAME's lookahead).
    const double frames = c == Codec::Ogg ? 0 : c == Codec::Mp2 ? 1 : 6;
    EXPECT_NEAR(static_cast<double>(drawn), static_cast<double>(held), 256.0 + frames * 1152.0)
        << "the side file draws " << drawn << " frames, the segment holds " << held;
}

INSTANTIATE_TEST_SUITE_P(Codecs, EncoderDiskFullIT, ::testing::ValuesIn(allCodecs()), codecName);

} // namespace
