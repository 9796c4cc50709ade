// The readers the probes and cutters share, on bytes built by hand: MPEG-1 frame headers and
// their scans, the WAV chunk walk and what the WAV probe and cutter make of each header, the
// MPEG and TS byte ranges.
#include "archive/ArchiveManager.h"
#include "archive/ByteRange.h"
#include "archive/MpegFrameHeader.h"
#include "archive/SegmentProbe.h"
#include "archive/WavHeader.h"
#include "kit/LogCapture.h"
#include "kit/TempDir.h"
#include "kit/WavBuilder.h"
#include "kit/WavFile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace {

// One row of the header table: four header bytes and the fields expected from them. Rows with `ok`
// false leave the rest at its defaults, because the loop stops looking at them once the parse has
// been refused.
struct HeaderCase {
    std::vector<std::uint8_t> bytes;
    bool ok = false;
    int layer = 0, bitrateKbps = 0, sampleRate = 0, mode = 0;
    bool padding = false;
    int frameBytes = 0, samplesPerFrame = 0;
};

TEST(MpegFrameHeaderTest, HeadersDecodeByTheMpeg1Tables)
{
    // In Layer II and III a frame is 144 * bit rate / sample rate bytes, rounded down, plus one
    // when padded: 144 * 128000 / 44100 = 417.96 gives 417, and 0x92 differs from 0x90 only in the
    // padding bit, hence 418. Each refused row spoils one field and keeps the others plausible, so
    // that a single missing check shows up as a failure.
    const HeaderCase cases[] = {
        {{0xFF, 0xFB, 0x90, 0x64}, true, 3, 128, 44100, 1, false, 417, 1152},
        {{0xFF, 0xFB, 0x92, 0x64}, true, 3, 128, 44100, 1, true, 418, 1152},
        {{0xFF, 0xFD, 0xC4, 0x04}, true, 2, 256, 48000, 0, false, 768, 1152},
        {{0xFF, 0xFF, 0x98, 0xC0}, true, 1, 288, 32000, 3, false, 432, 384}, // Layer I: (12000*288/32000)*4
        {{0xFF, 0xFB, 0x00, 0x64}, false},  // free format
        {{0xFF, 0xF3, 0x90, 0x64}, false},  // MPEG-2
        {{0xFF, 0xEB, 0x90, 0x64}, false},  // reserved version
        {{0xFF, 0xF9, 0x90, 0x64}, false},  // no layer
        {{0xFF, 0xFB, 0xF0, 0x64}, false},  // bit-rate index 15
        {{0xFF, 0xFB, 0x9C, 0x64}, false},  // sampling index 3
        {{0xFE, 0xFB, 0x90, 0x64}, false},  // no sync
    };
    for (const HeaderCase& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.bytes));
        MpegFrameHeader h;
        ASSERT_EQ(parseMpegFrameHeader(c.bytes.data(), h), c.ok);
        if (!c.ok)
            continue;
        EXPECT_EQ(h.layer, c.layer);
        EXPECT_EQ(h.bitrateKbps, c.bitrateKbps);
        EXPECT_EQ(h.sampleRate, c.sampleRate);
        EXPECT_EQ(h.mode, c.mode);
        EXPECT_EQ(h.padding, c.padding);
        EXPECT_EQ(h.frameBytes, c.frameBytes);
        EXPECT_EQ(h.samplesPerFrame, c.samplesPerFrame);
        // The range is taken from the four input bytes, so `h.header` must hold at least four; it
        // has to be the header exactly as read.
        EXPECT_TRUE(std::equal(c.bytes.begin(), c.bytes.end(), h.header.begin()));
    }
}

// `count` frames of 417 bytes (Layer III, 128 kbit/s, 44.1 kHz) whose bodies are zero.
std::vector<std::uint8_t> frames(std::size_t count)
{
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t header[] = {0xFF, 0xFB, 0x90, 0x64};
        bytes.insert(bytes.end(), header, header + 4);
        // 4 header bytes and 413 zeros make the 417 bytes the header announces, so each following
        // header lies exactly where a scan steps to. Zero bodies hold no 0xFF that could pass for
        // a sync.
        bytes.resize(bytes.size() + 413, 0);
    }
    return bytes;
}

TEST(MpegFrameHeaderTest, AFrameStartsWhereTheNextFrameConfirmsIt)
{
    const std::vector<std::uint8_t> one = frames(1);
    // The frame fills its buffer, so the next header would lie at offset 417, just past the end.
    // The last argument says whether the end of the buffer is also the end of the file, which then
    // stands in for the second header.
    EXPECT_EQ(findMpegFrameStart(one.data(), one.size(), false), -1) << "nothing confirms a lone frame";
    EXPECT_EQ(findMpegFrameStart(one.data(), one.size(), true), 0) << "unless it ends where the file ends";
    EXPECT_EQ(findMpegFrameStart(one.data(), one.size() - 1, true), -1) << "a frame cut short is not one";

    std::vector<std::uint8_t> junk = {0xFF, 0xFB, 0x90, 0x64, 1, 2, 3}; // a false sync before the frames
    const std::vector<std::uint8_t> two = frames(2);
    junk.insert(junk.end(), two.begin(), two.end());
    // The false header at 0 also announces 417 bytes, but offset 417 falls on a zero inside the
    // first real frame. The header at 7 is confirmed by the one at 7 + 417 = 424.
    EXPECT_EQ(findMpegFrameStart(junk.data(), junk.size(), false), 7);

    // A second header at another rate does not confirm the first.
    std::vector<std::uint8_t> mixed = frames(2);
    // Byte 2 of the second header changes from 0x90 to 0xC4, which is still a valid header but at
    // 48 kHz. The second frame has no successor either, so neither one can be accepted.
    mixed[417 + 2] = 0xC4;
    EXPECT_EQ(findMpegFrameStart(mixed.data(), mixed.size(), false), -1);
    // Starting one byte in skips the header at 0. The result counts from the pointer passed, so
    // the sync at 417 is reported as 416.
    EXPECT_EQ(findLooseMpegSync(mixed.data() + 1, mixed.size() - 1), 416) << "the loose scan takes any sync";
    const std::uint8_t mpeg2[] = {0, 0xFF, 0xF3, 0x90, 0x64};
    EXPECT_EQ(findLooseMpegSync(mpeg2, sizeof mpeg2), 1) << "MPEG-2 counts for the loose scan";
}

TEST(MpegFrameHeaderTest, TheDurationEstimateTakesTheFirstHeaderAndKeepsThePosition)
{
    std::string bytes(100, 'x');
    const std::vector<std::uint8_t> f = frames(3);
    bytes.append(f.begin(), f.end());
    std::istringstream in(bytes);
    in.seekg(17);
    // The size comes from the argument, not from the short stream: 1,440,000 * 8 / 128,000 = 90 s.
    // The stream is left at 17 to show that the scan starts from the beginning whatever the
    // position, and puts it back afterwards.
    EXPECT_DOUBLE_EQ(estimateMpegDuration(in, 1440000), 90.0) << "1,440,000 bytes at 128 kbit/s";
    EXPECT_EQ(in.tellg(), 17);
    // The first header now lies at 9000 + 100 = 9100, beyond the 8192 bytes searched, and the
    // estimate is 0 rather than a guess.
    std::istringstream none(std::string(9000, 'x') + bytes);
    EXPECT_EQ(estimateMpegDuration(none, 1440000), 0) << "only the first 8 KiB are looked at";
}

TEST(ByteRangeTest, MpegEdgesMoveOnToFramesAndTheLastFrameRunsToTheEnd)
{
    // A ten-byte ID3 header that declares ten more bytes, so the first frame starts at 20. With
    // 100 frames the file is 20 + 41700 = 41720 bytes, and every frame boundary is 20 plus a
    // multiple of 417.
    std::vector<std::uint8_t> file = {'I', 'D', '3', 0, 0, 0, 0, 0, 0, 10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    const std::vector<std::uint8_t> f = frames(100);
    file.insert(file.end(), f.begin(), f.end());
    std::istringstream in(std::string(file.begin(), file.end()));
    const double duration = 100.0; // one frame a second, for round numbers
    ByteRange r;
    std::string error;
    // 10 s of 100 s is byte 4172, inside a frame; the next boundary is 20 + 10 * 417 = 4190.
    ASSERT_TRUE(mpegByteRange(in, file.size(), duration, 0, 10, r, &error)) << error;
    EXPECT_EQ(r.begin, 0u) << "a cut from 0 keeps the tag";
    EXPECT_EQ((r.end - 20) % 417, 0u);
    // 99.9 s is byte 41678, and the last frame begins at 41303, so no boundary follows before the
    // end of the file.
    ASSERT_TRUE(mpegByteRange(in, file.size(), duration, 10, 99.9, r, &error)) << error;
    EXPECT_EQ((r.begin - 20) % 417, 0u);
    EXPECT_EQ(r.end, file.size()) << "an end inside the last frame finds no later frame and runs to the end";
    EXPECT_GE(r.begin, static_cast<std::uint64_t>(10.0 / duration * file.size()));

    EXPECT_FALSE(mpegByteRange(in, file.size(), duration, 50, 50, r, &error));
    EXPECT_EQ(error, "Selection range is empty (end must be after start)");
    EXPECT_FALSE(mpegByteRange(in, file.size(), duration, 200, 300, r, &error)) << "both clamp to the end";
    // Cleared so that the message checked below can only come from the next call.
    error.clear();
    // 50 s is byte 20860 and 50.01 s is byte 20864; the next boundary for both is 20 + 50 * 417 =
    // 20870, which leaves nothing between them.
    EXPECT_FALSE(mpegByteRange(in, file.size(), duration, 50, 50.01, r, &error))
        << "the start moves on to the frame where the end is";
    EXPECT_EQ(error, "Calculated range is empty");
}

// Times map to bytes in proportion to the file size: the end is rounded down to a multiple of 188,
// while the start is moved to a sync byte that another one follows 188 bytes later.
TEST(ByteRangeTest, TsRangesLieOnThePacketGridAndTheStartFindsTwoSyncBytes)
{
    kit::TempDir tmp;
    const std::string path = tmp / "10-00-00.ts";
    {
        const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        // 188,000,000 bytes are exactly 1,000,000 packets, so half of the hour is byte 94,000,000.
        // The sync bytes are put 5 bytes after it, off the 188-byte grid, to show that the start
        // follows the syncs found and not the grid.
        ASSERT_EQ(::ftruncate(fd, 188000000), 0); // sparse: zeros but for two packets' sync bytes
        const char sync = 0x47;
        ASSERT_EQ(::pwrite(fd, &sync, 1, 94000000 + 5), 1);
        ASSERT_EQ(::pwrite(fd, &sync, 1, 94000000 + 5 + 188), 1);
        ::close(fd);
    }
    std::ifstream in(path, std::ios::binary);
    ByteRange r;
    std::string error;
    ASSERT_TRUE(tsByteRange(in, 188000000, 3600, 1800, 3600, r, &error)) << error;
    EXPECT_EQ(r.begin, 94000005u);
    EXPECT_EQ(r.end, 188000000u);
    // The negative start clamps to 0. The end is 0.01 / 3600 * 188,000,000 = 522 bytes, rounded
    // down to two packets, 376.
    ASSERT_TRUE(tsByteRange(in, 188000000, 3600, -5, 0.01, r, &error)) << error;
    EXPECT_EQ(r.begin, 0u) << "no sync pair: the start stays";
    EXPECT_EQ(r.end, 522u / 188 * 188);
    // 0.0001 s is about 5 bytes, less than one packet, so the end rounds down to 0 and meets the
    // start.
    EXPECT_FALSE(tsByteRange(in, 188000000, 3600, 0, 0.0001, r, &error));
    EXPECT_EQ(error, "Calculated range is empty");
    EXPECT_FALSE(tsByteRange(in, 188000000, 3600, std::nan(""), -1, r, &error)) << "NaN counts as 0";
    EXPECT_EQ(error, "Selection range is empty (end must be after start)");
}

// What the WAV probe and the WAV cutter make of one file.
struct WavCase {
    const char* name;
    WavBuilder file;
    const char* problem;         // of the probe; empty when it reads the file
    // Where the probe names a problem but the cutter still reads the file, only the cutter's count
    // is compared with this.
    std::uint64_t frames;        // the probe's and the cutter's, when readable
    const char* format;
    bool cutterReads;            // the cutter takes any valid fmt chunk
};

std::vector<std::uint8_t> zeros(std::size_t n)
{
    return std::vector<std::uint8_t>(n, 0);
}

// Builds the body of a fmt chunk field by field, for headers with values that contradict each
// other. A `size` below 16 cuts off the last fields; a larger one leaves zeros after them.
std::vector<std::uint8_t> fmtBody(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t align,
                                  std::uint16_t bits, std::size_t size = 16)
{
    std::vector<std::uint8_t> b(size, 0);
    const std::uint32_t fields[] = {tag, channels, rate, rate * align, align, bits};
    const int widths[] = {2, 2, 4, 4, 2, 2};
    std::size_t at = 0;
    // Writes each field low byte first: 48000 (0xBB80) becomes 80 BB 00 00. With size 14 the loops
    // stop after the block size, and the bits per sample are missing.
    for (int i = 0; i < 6 && at < size; ++i)
        for (int k = 0; k < widths[i] && at < size; ++k)
            b[at++] = static_cast<std::uint8_t>(fields[i] >> (8 * k));
    return b;
}

TEST(WavHeaderTest, TheProbeAndTheCutterMeasureEachHeaderAlike)
{
    kit::TempDir tmp;
    // Frames are the usable data bytes divided by the block size. The usable bytes are the smaller
    // of declared and present, except that a declared 0 means all that is present: 2880000 / 6 =
    // 480000, 600 / 4 = 150 although 6000 are declared, 400 / 4 = 100 although 600 are there. The
    // LIST body of 3 bytes needs a pad byte in RIFF, which the walk must step over to find fmt.
    std::vector<WavCase> cases = {
        {"declared 0, 10 s present", WavBuilder().fmt(1, 2, 48000, 24).data(zeros(2880000), 0u), "", 480000,
         "PCM 48000 Hz, 2 ch, 24 bit", true},
        {"declares more than present", WavBuilder().fmt(1, 2, 48000, 16).data(zeros(600), 6000u), "", 150,
         "PCM 48000 Hz, 2 ch, 16 bit", true},
        {"declares less than present", WavBuilder().fmt(1, 2, 48000, 16).data(zeros(600), 400u), "", 100,
         "PCM 48000 Hz, 2 ch, 16 bit", true},
        {"odd LIST before fmt", WavBuilder().chunk("LIST", {1, 2, 3}).fmt(1, 1, 44100, 16).data(zeros(882)), "", 441,
         "PCM 44100 Hz, 1 ch, 16 bit", true},
        {"data before fmt", WavBuilder().data(zeros(600)).fmt(1, 2, 48000, 16), "it is not a readable WAV file", 0, "",
         false},
        {"no data chunk", WavBuilder().fmt(1, 2, 48000, 16), "it is not a readable WAV file", 0, "", false},
        {"block size 0", WavBuilder().chunk("fmt ", fmtBody(1, 2, 48000, 0, 16)).data(zeros(600)),
         "it is not a readable WAV file", 0, "", false},
        {"fmt too short for its fields", WavBuilder().chunk("fmt ", fmtBody(1, 2, 48000, 4, 16, 14)).data(zeros(600)),
         "it is not a readable WAV file", 0, "", false},
        {"8 bit", WavBuilder().fmt(1, 2, 48000, 8).data(zeros(600)), "its WAV format is not one this logger writes", 300,
         "", true},
        {"float, 32 bit", WavBuilder().fmt(3, 2, 48000, 32, 2).data(zeros(800)), "", 100, "float 48000 Hz, 2 ch, 32 bit",
         true},
        {"odd block size", WavBuilder().chunk("fmt ", fmtBody(1, 2, 48000, 5, 16)).data(zeros(600)),
         "its WAV format is not one this logger writes", 120, "", true},
    };
    ArchiveManager manager(nullptr);
    for (const WavCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = tmp / (std::string(c.name) + ".wav");
        c.file.save(path);
        SegmentProbe probe;
        probe.path = path;
        probe.sizeBytes = c.file.bytes().size();
        probe.probeWav();
        EXPECT_EQ(probe.problem, c.problem);
        if (!*c.problem) {
            EXPECT_EQ(probe.frames, c.frames);
            EXPECT_DOUBLE_EQ(probe.duration, static_cast<double>(c.frames) / probe.sampleRate);
            EXPECT_EQ(probe.format, c.format);
        }

        // The whole file through the cutter: the same frames, and a header that says so.
        std::ostringstream out;
        std::string error;
        ClipCut cutter = manager.clip(ClipCut::Kind::Wav, path);
        // The end of 1e9 s lies far past every case, so the cut takes the whole file. `write` runs
        // only after `plan` has succeeded, and `error` holds the message of whichever failed.
        const bool cut = cutter.plan(0, 1e9, &error) && cutter.write(out, &error);
        ASSERT_EQ(cut, c.cutterReads) << error;
        if (!c.cutterReads) {
            EXPECT_EQ(error, "Invalid or corrupted WAV file: " + path);
            continue;
        }
        const std::string clip = tmp / (std::string(c.name) + ".clip.wav");
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before it is read back.
        std::ofstream(clip, std::ios::binary) << out.str();
        const WavFile w = WavFile::read(clip);
        EXPECT_EQ(w.dataSize, w.dataPresent) << "the header counts exactly the bytes that follow";
        EXPECT_EQ(w.dataPresent / w.blockAlign, c.frames);
    }
}

TEST(WavHeaderTest, AZeroBlockSizeIsLoggedWithTheFieldsItRejects)
{
    // The capture has to exist before the header is read, or the warning would be missed.
    kit::LogCapture log({"ArchiveManager"});
    std::istringstream in([] {
        // `b` keeps its own copy of the bytes, since the builder is a temporary that is gone after
        // this line.
        const auto b = WavBuilder().chunk("fmt ", fmtBody(1, 2, 48000, 0, 16)).data(zeros(8)).bytes();
        return std::string(b.begin(), b.end());
    }());
    WavInfo info;
    EXPECT_FALSE(readWavHeader(in, info));
    EXPECT_EQ(log.countExact(Poco::Message::PRIO_WARNING,
                             "Rejecting WAV with an invalid fmt chunk (blockAlign=0, channels=2, sampleRate=48000)"),
              1u);
}

} // namespace
