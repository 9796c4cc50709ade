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

class EncoderDiskFullIT : public ::testing::TestWithParam<Codec> {};

TEST_P(EncoderDiskFullIT, AFullDiskFailsOnceAndReopenContinuesTheStreamExactly)
{
    const Codec c = GetParam();
    const CodecInfo& ci = info(c);
    kit::TempDir dir;
    const std::string mount = dir.file("disk");
    const std::string saved = dir.file("saved");
    fs::create_directories(mount);
    fs::create_directories(saved);
    constexpr std::uint32_t rate = 48000;
    constexpr std::uint16_t channels = 2;
    constexpr std::size_t block = 480;
    const std::string diskFull = "can no longer be written (disk full or volume removed?) -- INCOMING AUDIO IS BEING DISCARDED";

    auto result = runWithTmpfs(mount, "size=512k", false, [&] {
        std::ostringstream report;
        kit::LogCapture log({ ci.logger });
        const std::string filler = mount + "/filler";
        {
            std::ofstream out(filler, std::ios::binary);
            out << std::string(300 * 1024, '\0');
        }
        const std::string path = mount + "/2026-05-01/10-00-00." + ci.word;
        auto writer = makeWriter(c);
        if (!writer->open(path, channels, rate, 0, 500))
            return "open failed: " + writer->lastError();
        std::uint64_t frame = 0;
        int failed = 0;
        while (frame < 60 * rate && failed < 5) {
            const auto b = codec::toneBlock(tones(channels), rate, frame, block);
            if (!writer->write(b.data(), b.size()) && ++failed == 1)
                report << "firstFailureAt=" << frame << "\nerror=" << writer->lastError() << "\n";
            frame += block;
        }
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
        fs::copy_file(path, saved + "/a." + ci.word);
        fs::copy_file(path + ".dat", saved + "/a." + ci.word + ".dat");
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

INSTANTIATE_TEST_SUITE_P(Codecs, EncoderDiskFullIT, ::testing::ValuesIn(allCodecs()), codecName);

} // namespace
