// The probes on real segments: the program's own WAV, MP3, MP2 and Ogg writers and
// ffmpeg-made MP3 (with an ID3 tag, and MPEG-2), Ogg and MPEG-TS, measured against what
// ffmpeg and libvorbisfile decode from the same files; damaged and growing files.
#include "archive/OggPage.h"
#include "archive/SegmentProbe.h"
#include "kit/ArchiveFixture.h"
#include "kit/ArchiveTimeZone.h"
#include "kit/CodecAudio.h"
#include "kit/MediaFixture.h"
#include "kit/OggChecks.h"
#include "kit/DatagramSender.h"
#include "kit/Prerequisite.h"
#include "kit/TempDir.h"
#include "kit/TsFixture.h"
#include "kit/WavTools.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

// Sets only path, ext, name and sizeBytes and leaves start at its default, so the transport stream
// tests below fill their probe by hand. An extension that matches none of the named ones goes to
// probeTs.
SegmentProbe probed(const std::string& path, const std::string& ext)
{
    SegmentProbe p;
    p.path = path;
    p.ext = ext;
    p.name = fs::path(path).stem().string();
    std::error_code missing;
    // The overload with an error code does not throw for a missing file but returns the largest
    // uintmax_t. The probe therefore still runs and reports the missing file itself, which the
    // missing.ogg check relies on.
    p.sizeBytes = fs::file_size(path, missing);
    if (ext == "wav")
        p.probeWav();
    else if (ext == "mp3" || ext == "mp2")
        p.probeMpeg();
    else if (ext == "ogg")
        p.probeOgg();
    else
        p.probeTs();
    return p;
}

// Would also lengthen a file with zero bytes if size were larger than the file; the callers pass a
// size inside it and cut a copy, so that the recording stays whole for the checks that follow.
void truncateFile(const std::string& path, std::uint64_t size)
{
    fs::resize_file(path, size);
}

// Returns the target, so that the call can stand as the argument of truncateFile.
std::string copyOf(const std::string& path, const std::string& to)
{
    fs::copy_file(path, to, fs::copy_options::overwrite_existing);
    return to;
}

// One row of the format table. make is a plain function pointer, so the lambdas in the table
// cannot capture anything and get the folder as their argument.
struct ProbeCase {
    const char* name;
    const char* ext;
    const char* format;
    // Made in the folder; returns the path.
    std::string (*make)(const std::string& folder);
    // How far the probe's length may be from the decoded length: one coded frame.
    double frameSecs;
};

// GoogleTest builds a new fixture object for each test, so the files in tmp are shared by the
// steps of one test but not between tests.
class SegmentProbeIT : public ::testing::Test {
protected:
    void SetUp() override { KIT_REQUIRE_TOOLS("ffmpeg", "ffprobe"); }
    kit::TempDir tmp;
};

TEST_F(SegmentProbeIT, EachFormatMeasuresAsItsDecoderPlaysIt)
{
    const ProbeCase cases[] = {
        {"WAV 16 bit", "wav", "PCM 48000 Hz, 2 ch, 16 bit",
         [](const std::string& f) { return kit::ArchiveFixture::addRecording(f, "a.wav", "pcm16", 3.5); }, 0},
        {"WAV 24 bit mono", "wav", "PCM 44100 Hz, 1 ch, 24 bit",
         [](const std::string& f) { return kit::ArchiveFixture::addRecording(f, "b.wav", "pcm24", 3.5, 44100, 1); }, 0},
        {"WAV float", "wav", "float 32000 Hz, 2 ch, 32 bit",
         [](const std::string& f) { return kit::ArchiveFixture::addRecording(f, "c.wav", "float", 3.5, 32000); }, 0},
        {"MP3 of the logger", "mp3", "MPEG-1 Layer III, 48000 Hz, stereo",
         [](const std::string& f) { return kit::ArchiveFixture::addRecording(f, "d.mp3", "mp3", 6); }, 1152.0 / 48000},
        {"MP2 of the logger", "mp2", "MPEG-1 Layer II, 48000 Hz, mono",
         [](const std::string& f) { return kit::ArchiveFixture::addRecording(f, "e.mp2", "mp2", 6, 48000, 1, 192); },
         1152.0 / 48000},
        {"Ogg of the logger", "ogg", "Vorbis, 48000 Hz, 2 ch",
         [](const std::string& f) { return kit::ArchiveFixture::addRecording(f, "f.ogg", "ogg", 6); }, 2048.0 / 48000},
        {"MP3 of ffmpeg with an ID3 tag", "mp3", "MPEG-1 Layer III, 44100 Hz, stereo",
         [](const std::string& f) {
             // The title makes ffmpeg put an ID3v2 tag before the first frame, which the probe has
             // to pass over. Without the Xing frame, what follows the tag is constant 128 kbit/s
             // audio, so length and size stay in proportion.
             kit::runFfmpeg("-f lavfi -i sine=frequency=440:sample_rate=44100:duration=6 -ac 2 -c:a libmp3lame -b:a 128k "
                            "-write_xing 0 -id3v2_version 3 -metadata title=Morning " + wavtools::quote(f + "/g.mp3"));
             return f + "/g.mp3";
         },
         1152.0 / 44100},
        {"Ogg of ffmpeg", "ogg", "Vorbis, 44100 Hz, 1 ch",
         [](const std::string& f) {
             kit::runFfmpeg("-f lavfi -i sine=frequency=440:sample_rate=44100:duration=6 -c:a libvorbis "
                            + wavtools::quote(f + "/h.ogg"));
             return f + "/h.ogg";
         },
         2048.0 / 44100},
    };
    for (const ProbeCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = c.make(tmp.path());
        const SegmentProbe p = probed(path, c.ext);
        ASSERT_EQ(p.problem, "");
        EXPECT_EQ(p.format, c.format);
        const codec::Decoded decoded = codec::decodeWithFfmpeg(path);
        ASSERT_TRUE(decoded.ok) << decoded.error;
        const double played = static_cast<double>(decoded.frames()) / decoded.sampleRate;
        // The allowance is one frame: 1152 / 48000 is 0.024 s for MP3 and MP2 at 48 kHz, 2048 /
        // 48000 about 0.043 s for Ogg. The WAV rows allow 0, where the 1e-9 absorbs only the
        // rounding of the division.
        EXPECT_NEAR(p.duration, played, c.frameSecs + 1e-9);
        // Ogg has to meet a second, stricter measure: ffmpeg's count may differ by a block, but
        // the length libvorbisfile reports must be matched without any allowance.
        if (std::string(c.ext) == "ogg") {
            const oggchecks::Vorbis v = oggchecks::decodeWithVorbisfile(path);
            ASSERT_TRUE(v.ok) << v.error;
            EXPECT_DOUBLE_EQ(p.duration, static_cast<double>(v.pcmTotal) / v.sampleRate) << "the last granule, exactly";
        }
    }
}

TEST_F(SegmentProbeIT, MpegHeadersComeFromTheFirstConfirmedFrame)
{
    const std::string mp3 = kit::ArchiveFixture::addRecording(tmp.path(), "10-00-00.mp3", "mp3", 2);
    const SegmentProbe p = probed(mp3, "mp3");
    ASSERT_EQ(p.problem, "");
    std::ifstream in(mp3, std::ios::binary);
    std::vector<char> head(4);
    in.read(head.data(), 4);
    EXPECT_EQ(p.mpeg.layer, 3);
    EXPECT_EQ(p.mpeg.bitrateKbps, 128);
    EXPECT_EQ(p.mpeg.sampleRate, 48000);
    // The length comes from the file size and the bit rate, not from counting frames: 32000 bytes
    // would be 256000 bits, and at 128000 bit/s that is 2 s.
    EXPECT_DOUBLE_EQ(p.duration, static_cast<double>(fs::file_size(mp3)) * 8 / 128000);

    // 24000 Hz exists only in MPEG-2 audio, as MPEG-1 has 32000, 44100 and 48000 Hz. The file is
    // sound and playable, yet the probe is expected to find no frame it accepts.
    kit::runFfmpeg("-f lavfi -i sine=sample_rate=24000:duration=3 -c:a libmp3lame -b:a 64k "
                   + wavtools::quote(tmp / "mpeg2.mp3"));
    EXPECT_EQ(probed(tmp / "mpeg2.mp3", "mp3").problem, "no MPEG audio frame was found in it");
    // At 128 kbit/s and 48 kHz a frame takes 384 bytes, so these 1000 bytes still hold two whole
    // frames. The size decides here, not a lack of valid headers.
    truncateFile(copyOf(mp3, tmp / "small.mp3"), 1000);
    EXPECT_EQ(probed(tmp / "small.mp3", "mp3").problem, "it is too small to hold audio");
}

TEST_F(SegmentProbeIT, AnOggFileIsMeasuredByItsLastWholePage)
{
    const std::string ogg = kit::ArchiveFixture::addRecording(tmp.path(), "whole.ogg", "ogg", 6);
    const oggchecks::Stream pages = oggchecks::readPages(ogg);
    ASSERT_TRUE(pages.ok) << pages.error;
    // At least three audio pages must follow the headers, so that the page before the last one is
    // itself an audio page with a granule to compare.
    ASSERT_GT(pages.pages.size(), pages.pagesOfHeaders + 2);

    // A crash cut the last page in half: the length is that of the page before it.
    const std::string cut = copyOf(ogg, tmp / "crash.ogg");
    const oggchecks::Page& last = pages.pages.back();
    truncateFile(cut, last.offset + last.length / 2);
    const oggchecks::Page& before = pages.pages[pages.pages.size() - 2];
    // A Vorbis granule position counts the samples up to the end of its page, so 288000 at 48000
    // Hz would be 6 s.
    EXPECT_DOUBLE_EQ(probed(cut, "ogg").duration, static_cast<double>(before.granule) / 48000);

    // Only the header pages: no audio.
    const std::string headers = copyOf(ogg, tmp / "headers.ogg");
    // Cuts exactly where the first audio page begins: the header pages stay whole, and the missing
    // audio is the only thing to report.
    truncateFile(headers, pages.pages[pages.pagesOfHeaders].offset);
    EXPECT_EQ(probed(headers, "ogg").problem, "it holds no audio pages");

    // The last page with a broken checksum does not count either.
    const std::string broken = copyOf(ogg, tmp / "broken.ogg");
    {
        // Opening for both reading and writing keeps the contents; with out alone the file would
        // be emptied. The last payload byte is then overwritten, which leaves the page's header
        // and length intact, so only the checksum can give it away.
        std::fstream f(broken, std::ios::binary | std::ios::in | std::ios::out);
        f.seekp(static_cast<std::streamoff>(last.offset + last.length - 1));
        f.put('\x5a');
    }
    EXPECT_DOUBLE_EQ(probed(broken, "ogg").duration, static_cast<double>(before.granule) / 48000);

    kit::writeFile(tmp / "text.ogg", std::string(100, 'x'));
    EXPECT_EQ(probed(tmp / "text.ogg", "ogg").problem, "it is not an Ogg stream");
    std::string noId = kit::readFile(ogg).substr(0, 4096);
    // Changes the type byte of the identification packet from 1 to 2 while the page framing stays,
    // so the file still begins as an Ogg stream. Each hit no longer matches afterwards, which ends
    // the loop.
    for (std::size_t at = noId.find("\x01vorbis"); at != std::string::npos; at = noId.find("\x01vorbis"))
        noId[at] = 0x02;
    kit::writeFile(tmp / "noid.ogg", noId);
    EXPECT_EQ(probed(tmp / "noid.ogg", "ogg").problem, "it has no Vorbis identification header");
    EXPECT_EQ(probed(tmp / "missing.ogg", "ogg").problem, "it cannot be opened");
}

TEST_F(SegmentProbeIT, TheOggChecksumIsLibOggsOnEveryPage)
{
    kit::runFfmpeg("-f lavfi -i sine=sample_rate=48000:duration=4 -ac 2 -c:a libvorbis " + wavtools::quote(tmp / "ff.ogg"));
    for (const std::string& path : {kit::ArchiveFixture::addRecording(tmp.path(), "own.ogg", "ogg", 4), tmp / "ff.ogg"}) {
        SCOPED_TRACE(path);
        const std::string bytes = kit::readFile(path);
        const oggchecks::Stream pages = oggchecks::readPages(path);
        ASSERT_TRUE(pages.ok) << pages.error;
        for (const oggchecks::Page& page : pages.pages) {
            std::vector<std::uint8_t> copy(bytes.begin() + static_cast<std::ptrdiff_t>(page.offset),
                                           bytes.begin() + static_cast<std::ptrdiff_t>(page.offset + page.length));
            // The checksum is stored little-endian: bytes 78 56 34 12 read as 0x12345678. The top
            // byte is cast first because it would otherwise be promoted to int, and 0x80 or more
            // shifted by 24 does not fit there.
            const std::uint32_t stored = copy[22] | copy[23] << 8 | copy[24] << 16 | static_cast<std::uint32_t>(copy[25]) << 24;
            // Ogg defines the checksum over the page with its own four bytes set to zero, so they
            // are cleared after the stored value has been read.
            std::fill(copy.begin() + 22, copy.begin() + 26, 0);
            ASSERT_EQ(oggCrc32(copy.data(), copy.size()), stored) << "page " << page.sequence;
        }
    }
}

struct TsCase {
    const char* name;
    const char* fileName;
    // Counted from 10:00:00, the start given to every row, whatever time the file name holds. It
    // may be negative or pass the hour.
    double modifiedAfterStart; // seconds
    double duration;
};

TEST_F(SegmentProbeIT, ATransportStreamRunsToItsNameHourOrItsLastWrite)
{
    const double start = static_cast<double>(kit::utcInstant("2026-05-01T10:00:00"));
    // The expected lengths are whole seconds: 1200.7 becomes 1200. A write 0.5 s in or 60 s before
    // the start says nothing useful, so the rest of the hour, 3600 s, is taken, and 4000 is capped
    // to it. For 10-30-00 both limits give 1800. A name without a time leaves only the last write,
    // 100 s.
    const TsCase cases[] = {
        {"modified at 10:20:00.7", "10-00-00.ts", 1200.7, 1200},
        {"modified at 10:00:00.5, less than a second in", "10-00-00.ts", 0.5, 3600},
        {"modified after the hour", "10-00-00.ts", 4000, 3600},
        {"modified before its start", "10-00-00.ts", -60, 3600},
        {"a later start, modified at the hour", "10-30-00.ts", 1800, 1800},
        {"a name of no time", "clip.ts", 100, 100},
    };
    for (const TsCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets a folder named after it, since several rows use the same file name.
        const std::string path = kit::ArchiveFixture::addFile(tmp / c.name, c.fileName, 188 * 10);
        const double at = start + c.modifiedAfterStart;
        struct timespec times[2];
        // utimensat wants whole seconds and nanoseconds apart, so 0.5 becomes 500000000 ns. Entry
        // 0 is the access time and entry 1 the modification time, the one that matters here.
        times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(std::floor(at));
        times[0].tv_nsec = times[1].tv_nsec = static_cast<long>((at - std::floor(at)) * 1e9);
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        SegmentProbe p;
        p.path = path;
        p.name = fs::path(path).stem().string();
        p.start = start;
        p.sizeBytes = 188 * 10;
        p.probeTs();
        EXPECT_EQ(p.problem, "");
        EXPECT_EQ(p.duration, c.duration);
        EXPECT_EQ(p.format, "MPEG-TS");
    }
    SegmentProbe empty;
    empty.path = tmp / "missing.ts";
    // One byte short of a 188-byte packet. The path does not exist, so the verdict has to come
    // from the size alone.
    empty.sizeBytes = 187;
    empty.probeTs();
    EXPECT_EQ(empty.problem, "it is empty");
}

// A transport stream's frames carry time stamps: where those of its first and last packets
// span a length within the second that its name leaves open, they time it instead of the
// name; a jump of the stream's clock, a span the name rules out, or no stamps at all leave
// the name's length.
TEST_F(SegmentProbeIT, ATransportStreamIsTimedByItsStampsWhereTheyFitItsName)
{
    const std::string& late = *kit::tsFixture(22.2).bytes;
    const std::string& ten = *kit::tsFixture(10).bytes;
    // In every row the name's time plus modifiedAfterStart is 06:00:00, so the name gives 23, 33,
    // 5 and 23 s. Stamps spanning 22.2 s fall within a second of 23 and win. After a clock restart
    // the first and last stamps no longer measure the stream, and 22.2 s cannot fit into 5 s, so
    // there the name's length stands.
    struct StampCase {
        const char* what;
        const char* name;
        std::string bytes;
        double modifiedAfterStart;
        double duration;
        bool timedByName;
    } cases[] = {
        {"opened 0.8 s late, closed at the hour", "05-59-37", late, 23, 22.2, false},
        {"the stream's clock starts again", "05-59-27", late + ten, 33, 33, true},
        {"stamps spanning more than the name allows", "05-59-55", late, 5, 5, true},
        {"no stamps", "05-59-37", kit::tsPackets(2000), 23, 23, true},
    };
    for (const StampCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = tmp / (std::string(c.name) + ".ts");
        kit::writeFile(path, c.bytes);
        // The file name has dashes where utcInstant is given colons: 05-59-37 becomes 05:59:37.
        std::string clock = c.name;
        std::replace(clock.begin(), clock.end(), '-', ':');
        const auto named = static_cast<double>(kit::utcInstant("2026-05-01T" + clock)); // the name read as UTC
        const auto modified = static_cast<time_t>(named + c.modifiedAfterStart);
        struct timespec times[2] = {{modified, 0}, {modified, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        SegmentProbe p;
        p.path = path;
        p.name = c.name;
        p.start = named;
        p.sizeBytes = c.bytes.size();
        p.probeTs();
        // Runs after probeTs, whose length it either replaces or leaves standing.
        p.timeTsByStamps();
        EXPECT_EQ(p.problem, "");
        // Shows which source won. In the first row the length does so too: 22.2 and 23 s lie 0.8 s
        // apart, far more than the 0.05 s allowed below.
        EXPECT_EQ(p.timedByName, c.timedByName);
        // An MP2 frame of 24 ms or two past the length asked of ffmpeg.
        EXPECT_NEAR(p.duration, c.duration, 0.05);
    }
}

} // namespace
