// What a WAV segment looks like after the recording process was killed, and after the disk
// filled up under it.
#include "TmpfsReport.h"
#include "WavWriterChecks.h"
#include "kit/LogCapture.h"
#include "kit/Prerequisite.h"
#include "kit/TempDir.h"
#include "kit/WavSignal.h"
#include "kit/WavTmpfs.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace wavchecks;

// Frames counted in the header after writing `total` frames in blocks of `block`: a flush
// once a second of audio has gathered, the rest of that second not carried over.
std::uint64_t framesAtLastFlush(std::uint64_t total, std::uint64_t block, std::uint32_t rate)
{
    // At 44100 Hz with blocks of 480, the 92nd block brings 44160 frames and the first flush.
    // Counting starts again from 0, so the second comes at 88320, and the 21930 frames left of
    // 110250 never reach a third.
    std::uint64_t written = 0, since = 0, flushed = 0;
    while (written < total) {
        const std::uint64_t n = std::min(block, total - written);
        written += n;
        since += n;
        if (since >= rate) {
            since = 0;
            flushed = written;
        }
    }
    return flushed;
}

// Counts samples, not frames, so callers multiply by the channels; `samples` must not exceed the
// size of `v`.
std::vector<float> head(const std::vector<float>& v, std::size_t samples)
{
    return std::vector<float>(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(samples));
}

TEST(WavWriterCrashIT, AKilledProcessLeavesAllAudioUpToTheLastFlush)
{
    struct Format {
        std::uint32_t rate;
        std::uint16_t channels;
        std::uint16_t bits;
    };
    for (const Format& f : { Format { 48000, 2, 32 }, Format { 44100, 1, 16 } }) {
        SCOPED_TRACE(std::to_string(f.rate) + " Hz, " + std::to_string(f.channels) + " ch, " + std::to_string(f.bits) + " bit");
        kit::TempDir dir;
        const std::string path = dir.file("10-00-00.wav");
        // Two and a half seconds, so that about half a second of audio lies behind the last flush
        // when the process dies.
        const std::size_t total = f.rate * 5 / 2;
        constexpr std::size_t block = 480;
        // Made before the fork, so the child writes and the parent compares the very same samples.
        const auto input = wavSignalBlock(0, total, f.channels, f.rate);

        // The child sends one byte through this pipe once all blocks are written; killing it
        // earlier would leave the amount of audio in the file to chance.
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(ready[0]);
            WavWriter writer;
            // _exit() skips destructors and exit handlers, so a failing child neither finishes the
            // segment nor runs the parent's test code. The codes 3, 4 and 5 name the failed step;
            // in the raw wait status, code 3 shows as 768.
            if (!writer.open(path, f.channels, f.rate, f.bits, 0))
                ::_exit(3);
            for (std::size_t at = 0; at < total; at += block)
                if (!writer.write(input.data() + at * f.channels, std::min(block, total - at) * f.channels))
                    ::_exit(4);
            if (::write(ready[1], "x", 1) != 1)
                ::_exit(5);
            // Staying in the loop keeps the writer from being destroyed, which would finish the
            // segment properly.
            for (;;)
                ::pause();   // killed here, the segment still open
        }
        ::close(ready[1]);
        // The parent has closed its own writing end, so if the child exits early this read returns
        // 0 instead of blocking forever.
        char c = 0;
        const bool signalled = ::read(ready[0], &c, 1) == 1;
        ::close(ready[0]);
        ::kill(pid, SIGKILL);
        // SIGKILL cannot be caught, so no cleanup runs in the child. Once it has been waited for,
        // nothing writes to the files any more.
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(signalled) << "the writing child ended early with status " << status;
        ASSERT_TRUE(WIFSIGNALED(status));

        const std::uint64_t flushed = framesAtLastFlush(total, block, f.rate);
        // Checks the helper against a closed formula: 48000 is a multiple of 480, giving 96000,
        // while 44100 is not, giving 87840 + 480 = 88320.
        ASSERT_EQ(flushed, 2u * f.rate / block * block + (f.rate % block ? block : 0));
        const std::size_t fb = frameBytes(f.channels, f.bits);
        auto wav = WavFile::read(path);
        ASSERT_TRUE(wav.ok) << wav.error;
        EXPECT_EQ(wav.dataSize, flushed * fb) << "the header counts the audio of the last flush";
        EXPECT_EQ(wav.riffSize, wav.dataSize + 36);
        // For 48000 Hz stereo float the header counts 96000 * 8 = 768000 bytes while 960000 are
        // present: the blocks after the flush had left the process before it died.
        EXPECT_EQ(wav.dataPresent, total * fb) << "and every block written is in the file";
        EXPECT_EQ(firstMismatch(wav.samples, head(input, flushed * f.channels), quantisation(f.bits)), -1);
        if (wavtools::haveTool("ffprobe")) {
            auto probe = wavtools::ffprobe(path);
            ASSERT_TRUE(probe.ok) << probe.error;
            EXPECT_EQ(probe.durationTs, static_cast<std::int64_t>(flushed));
        }
        if (wavtools::haveTool("sox")) {
            EXPECT_EQ(wavtools::soxSamples(path).size(), flushed * f.channels);
        }

        auto side = WaveformFile::read(path + ".dat");
        ASSERT_TRUE(side.ok) << side.error;
        // Only whole points are counted: 96000 / 256 = 375 and 88320 / 256 = 345, both without a
        // rest.
        EXPECT_EQ(side.pointCount, flushed / 256);
        EXPECT_EQ(side.pointsPresent(), side.pointCount) << "the side file's count matches its points";
        const std::size_t pointFrames = flushed / 256 * 256;
        // For PCM the points are drawn from the quantised samples, so the expectation starts from
        // what the file holds and not from the input.
        const auto stored = f.bits == 32 ? input : asFloats(wav.samples);
        EXPECT_EQ(side.values, expectedWaveformValues(head(stored, pointFrames * f.channels), f.channels));
    }
}

// A real full file system: a tmpfs in a private mount namespace, filled by the segment
// itself beside a filler file. 24-bit stereo frames (6 bytes) do not divide a page, so
// the failing write ends inside a frame.
TEST(WavWriterDiskFullIT, AFullDiskFailsTheWriteOnceAndReopenAppendsAfterSpaceIsFreed)
{
    kit::TempDir dir;
    const std::string mount = dir.file("disk");
    const std::string saved = dir.file("saved");
    fs::create_directories(mount);
    fs::create_directories(saved);
    constexpr std::uint32_t rate = 32000;
    constexpr std::uint16_t channels = 2;
    constexpr std::size_t block = 320;
    // Far from the frames written before, so the resumed audio can be told from a late arrival of
    // the discarded blocks.
    constexpr std::uint64_t resumeAt = 1000000;   // where the signal goes on after the gap
    const std::string diskFull = "can no longer be written (disk full or volume removed?) -- INCOMING AUDIO IS BEING DISCARDED";

    auto result = runWithTmpfs(mount, "size=512k", false, [&] {
        std::ostringstream report;
        kit::LogCapture log({"WavWriter"});
        const std::string filler = mount + "/filler";
        {
            std::ofstream out(filler, std::ios::binary);
            // Leaves 256 KiB, which is at most 43690 frames of 6 bytes: enough for the flush at
            // 32000 frames, too little for a second one at 64000.
            out << std::string(256 * 1024, '\0');
        }
        const std::string path = mount + "/2026-05-01/10-00-00.wav";
        WavWriter writer;
        // This text carries no "accepted" key, so the check after the run stops there and prints
        // it.
        if (!writer.open(path, channels, rate, 24, 0))
            return "open failed: " + writer.lastError();
        std::uint64_t frame = 0;
        int failedBlocks = 0;
        while (frame < 10 * rate) {
            auto b = wavSignalBlock(frame, block, channels, rate);
            const bool ok = writer.write(b.data(), b.size());
            // Advances even when the block was refused, so the start of the failing block is frame
            // - block.
            frame += block;
            if (!ok) {
                ++failedBlocks;
                if (failedBlocks == 1)
                    report << "firstFailureAt=" << frame - block << "\nerror=" << writer.lastError() << "\n";
                if (failedBlocks == 5)
                    break;
            }
        }
        report << "accepted=" << writer.samplesWritten() / channels << "\n";
        report << "messagesAfterFailures=" << log.count(diskFull) << "\n";

        // Still full: the reopen works, the next write fails again and says so again.
        report << "reopenWhileFull=" << writer.reopen() << "\n";
        auto b = wavSignalBlock(resumeAt, block, channels, rate);
        report << "writeWhileFull=" << writer.write(b.data(), b.size()) << "\n";
        report << "messagesAfterSecondReopen=" << log.count(diskFull) << "\n";

        // Gives back 256 KiB; the 33600 frames that follow need 201600 bytes.
        fs::remove(filler);
        report << "reopen=" << writer.reopen() << "\n";
        report << "recounted=" << writer.samplesWritten() / channels << "\n";
        int resumedOk = 0;
        for (std::uint64_t f = 0; f < rate + 5 * block; f += block) {
            auto more = wavSignalBlock(resumeAt + f, block, channels, rate);
            resumedOk += writer.write(more.data(), more.size());
        }
        report << "resumedBlocks=" << resumedOk << "\n";
        writer.close();
        // The tmpfs is private to this run, so the files are copied to a folder outside it for the
        // parent to read.
        fs::copy_file(path, saved + "/a.wav");
        fs::copy_file(path + ".dat", saved + "/a.wav.dat");
        return report.str();
    });
    if (!result.skipReason.empty())
        KIT_MISSING_PREREQUISITE(result.skipReason);
    ASSERT_FALSE(result.crashed) << result.report;
    auto r = parseTmpfsReport(result.report);
    ASSERT_TRUE(r.count("accepted")) << result.report;

    const std::uint64_t firstFailureAt = std::stoull(r["firstFailureAt"]);
    const std::uint64_t accepted = std::stoull(r["accepted"]);
    EXPECT_GT(firstFailureAt, rate) << "the disk lasted past a flush";
    EXPECT_GE(accepted, firstFailureAt);
    // A block is 320 frames or 1920 bytes; the file may take some of it, but fewer than all 320
    // frames are counted.
    EXPECT_LT(accepted, firstFailureAt + block) << "part of the failing block may have got in, in whole frames";
    EXPECT_NE(r["error"].find("No space left on device"), std::string::npos) << r["error"];
    EXPECT_EQ(r["messagesAfterFailures"], "1") << "the disk-full message comes once however many writes fail";
    EXPECT_EQ(r["reopenWhileFull"], "1");
    EXPECT_EQ(r["writeWhileFull"], "0");
    EXPECT_EQ(r["messagesAfterSecondReopen"], "2") << "and once again after each reopen";
    EXPECT_EQ(r["reopen"], "1");
    EXPECT_EQ(r["recounted"], std::to_string(accepted)) << "nothing was counted that did not reach the file";
    EXPECT_EQ(r["resumedBlocks"], std::to_string((rate + 5 * block) / block));

    // The file holds what was accepted before the disk filled, then the audio after reopen.
    auto expected = wavSignalBlock(0, accepted, channels, rate);
    const auto resumed = wavSignalBlock(resumeAt, rate + 5 * block, channels, rate);
    // The two stretches are joined directly: the discarded audio leaves neither silence nor a torn
    // frame between them.
    expected.insert(expected.end(), resumed.begin(), resumed.end());
    expectFinishedSegment(saved + "/a.wav", rate, channels, 24, expected);
}

} // namespace
