// The Ogg Vorbis stream itself, read page by page with libogg and decoded with
// libvorbisfile: its headers, its serial number, its end, and a stream whose headers do not
// fit on the disk.
#include "EncoderChecks.h"
#include "kit/LogCapture.h"
#include "kit/OggChecks.h"
#include "kit/Prerequisite.h"
#include "kit/TempDir.h"
#include "kit/WavTmpfs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace encchecks;

// Writes short tones through OggWriter into temporary folders and inspects the resulting files
// from outside. Each test opens a segment, feeds it and closes it before reading, because the
// end-of-stream mark and the final position are judged on the finished file. The pages are read on
// their own first and then, in the first test, decoded as a whole, so framing and audio are
// checked separately. Two tests collect serial numbers in a set, one from a reused writer and one
// from writers on parallel threads. The last runs on a tiny full file system and passes its
// findings back as text.
int serialOf(const std::string& path)
{
    const auto stream = oggchecks::readPages(path);
    // A file without a readable page gives 0, which falls below the lowest serial accepted, 1.
    return stream.pages.empty() ? 0 : stream.pages.front().serial;
}

TEST(OggWriterIT, TheStreamBeginsWithItsThreeHeadersAndEndsWithTheEndOfStream)
{
    for (std::uint16_t channels : { 1, 2 }) {
        SCOPED_TRACE(std::to_string(channels) + " ch");
        kit::TempDir dir;
        const std::string path = dir.file("a.ogg");
        OggWriter writer;
        ASSERT_TRUE(writer.open(path, channels, 44100, 0, 128)) << writer.lastError();
        writeTone(writer, channels, 44100, 0, 176400);   // 4 s: several audio pages
        writer.close();

        const auto stream = oggchecks::readPages(path);
        ASSERT_TRUE(stream.ok) << stream.error;
        EXPECT_EQ(stream.trailingBytes, 0u);
        ASSERT_EQ(stream.headerPackets.size(), 3u);
        // Seven characters are the packet type byte plus the six letters of "vorbis"; the types of
        // the three headers are 1, 3 and 5.
        EXPECT_EQ(stream.headerPackets[0].substr(0, 7), "\x01vorbis") << "identification";
        EXPECT_EQ(stream.headerPackets[1].substr(0, 7), "\x03vorbis") << "comment";
        EXPECT_NE(stream.headerPackets[1].find("ENCODER=Vexmora Logger"), std::string::npos);
        EXPECT_EQ(stream.headerPackets[2].substr(0, 7), "\x05vorbis") << "codebooks";
        // At least two audio pages must follow the headers, so the index used for the first audio
        // page exists and is not also the last page.
        ASSERT_GT(stream.pages.size(), stream.pagesOfHeaders + 1);
        int headerPacketsEnded = 0;
        for (std::size_t i = 0; i < stream.pagesOfHeaders; ++i) {
            // A header packet may run across pages, so packets are counted where they end: three
            // ends in total, however the pages are cut.
            headerPacketsEnded += stream.pages[i].packetsEnded;
            EXPECT_EQ(stream.pages[i].granule, 0);
        }
        EXPECT_EQ(headerPacketsEnded, 3) << "the header pages hold the headers and nothing else";
        EXPECT_FALSE(stream.pages[stream.pagesOfHeaders].continued) << "the audio starts on a fresh page";

        const int serial = stream.pages.front().serial;
        EXPECT_GE(serial, 1);
        // The upper bound is 2^31 - 2, so the largest int is left out just as 0 is.
        EXPECT_LE(serial, 2147483646);
        for (std::size_t i = 0; i < stream.pages.size(); ++i) {
            SCOPED_TRACE("page " + std::to_string(i));
            const auto& page = stream.pages[i];
            EXPECT_EQ(page.serial, serial) << "one logical stream";
            EXPECT_EQ(page.sequence, static_cast<long>(i));
            EXPECT_EQ(page.bos, i == 0);
            EXPECT_EQ(page.eos, i + 1 == stream.pages.size()) << "only the last page ends the stream";
        }
        // The granule position counts samples per channel, so 4 s at 44100 Hz give 176400 for mono
        // and stereo alike.
        EXPECT_EQ(stream.pages.back().granule, 176400);

        const auto vorbis = oggchecks::decodeWithVorbisfile(path);
        ASSERT_TRUE(vorbis.ok) << vorbis.error;
        EXPECT_EQ(vorbis.channels, channels);
        EXPECT_EQ(vorbis.sampleRate, 44100);
        EXPECT_EQ(vorbis.comments, std::vector<std::string> { "ENCODER=Vexmora Logger" });
        EXPECT_NE(vorbis.vendor.find("libVorbis"), std::string::npos) << vorbis.vendor;
        EXPECT_EQ(vorbis.pcmTotal, 176400);
        EXPECT_EQ(vorbis.frames(), 176400u);
        EXPECT_EQ(vorbis.holes, 0);
    }
}

TEST(OggWriterIT, EverySegmentDrawsASerialOfItsOwn)
{
    kit::TempDir dir;
    std::set<int> serials;
    // One writer serves all twenty segments, so a serial kept from the previous open would shrink
    // the set below 20.
    OggWriter writer;
    for (int i = 0; i < 20; ++i) {
        const std::string path = dir.file(std::to_string(i) + ".ogg");
        ASSERT_TRUE(writer.open(path, 2, 48000, 0, 0));
        writeTone(writer, 2, 48000, 0, 480);
        writer.close();
        const int serial = serialOf(path);
        EXPECT_GE(serial, 1);
        EXPECT_LE(serial, 2147483646);
        serials.insert(serial);
    }
    EXPECT_EQ(serials.size(), 20u);
}

// The writer threads of several channels open their segments at the same rollover.
TEST(OggWriterRaceIT, WritersOpeningAtOnceDrawDistinctSerials)
{
    kit::TempDir dir;
    constexpr int writers = 8;
    std::vector<std::thread> threads;
    // Plain ints, sized before any thread starts: each thread writes an element of its own,
    // whereas the packed bits of a vector<bool> would share memory between threads.
    std::vector<int> opened(writers, 0);
    for (int t = 0; t < writers; ++t) {
        // The index is copied because the loop goes on changing it; everything else is captured by
        // reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            OggWriter writer;
            opened[t] = writer.open(dir.file(std::to_string(t) + ".ogg"), 1, 48000, 0, 64);
            const auto block = codec::toneBlock(tones(1), 48000, 0, 4800);
            writer.write(block.data(), block.size());
            writer.close();
        });
    }
    for (auto& t : threads)
        t.join();
    std::set<int> serials;
    for (int t = 0; t < writers; ++t) {
        EXPECT_TRUE(opened[t]);
        serials.insert(serialOf(dir.file(std::to_string(t) + ".ogg")));
    }
    EXPECT_EQ(serials.size(), static_cast<std::size_t>(writers));
}

// A file with half its headers would be an archive entry nothing can play: an open that
// cannot write them fails and takes the file away again.
TEST(OggWriterIT, AStreamWhoseHeadersDoNotFitLeavesNothingBehind)
{
    kit::TempDir dir;
    const std::string mount = dir.file("disk");
    fs::create_directories(mount);
    auto result = runWithTmpfs(mount, "size=64k", false, [&] {
        kit::LogCapture log({ "OggWriter" });
        {
            // The inner scope closes the filler, and so pushes out its buffered bytes, before the
            // writer tries to open its segment.
            std::ofstream out(mount + "/filler", std::ios::binary);
            out << std::string(64 * 1024, '\0');   // as much as fits
        }
        fs::create_directories(mount + "/d");
        OggWriter writer;
        const bool opened = writer.open(mount + "/d/a.ogg", 2, 48000, 0, 0);
        // The reason is taken before close() is called, so it is the one the failed open left.
        std::string report = "opened=" + std::to_string(opened) + "\nerror=" + writer.lastError() + "\n";
        writer.close();
        report += "left=" + std::to_string(fs::exists(mount + "/d/a.ogg") || fs::exists(mount + "/d/a.ogg.dat")) + "\n";
        report += "diskFull=" + std::to_string(log.count("can no longer be written (disk full or volume removed?)")) + "\n";
        return report;
    });
    if (!result.skipReason.empty())
        KIT_MISSING_PREREQUISITE(result.skipReason);
    ASSERT_FALSE(result.crashed) << result.report;
    // The newline in the searched text ends the value, so "diskFull=1" cannot match a count such
    // as 12.
    EXPECT_NE(result.report.find("opened=0\n"), std::string::npos) << result.report;
    EXPECT_NE(result.report.find("No space left on device"), std::string::npos) << result.report;
    EXPECT_NE(result.report.find("left=0\n"), std::string::npos) << result.report;
    EXPECT_NE(result.report.find("diskFull=1\n"), std::string::npos) << result.report;
}

} // namespace
