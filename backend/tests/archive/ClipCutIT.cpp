// The clip cutters on real segments (the program's own writers, ffmpeg's MP3 with an ID3 tag
// and MPEG-TS), checked with independent readers: the kit's WAV parser, ffmpeg, ffprobe,
// libogg and libvorbisfile. Every cut is planned first, as the clip route does (its announced
// size must be the bytes it writes).
#include "archive/ArchiveManager.h"
#include "archive/MpegFrameHeader.h"
#include "archive/TsKeyframeIndex.h"
#include "kit/ArchiveFixture.h"
#include "kit/ArchiveTimeZone.h"
#include "kit/CodecAudio.h"
#include "kit/LogCapture.h"
#include "kit/MediaFixture.h"
#include "kit/OggChecks.h"
#include "kit/Prerequisite.h"
#include "kit/TempDir.h"
#include "kit/TsFixture.h"
#include "kit/WavFile.h"
#include "kit/WavTools.h"

#include <gtest/gtest.h>
#include <ogg/ogg.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <fcntl.h>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

// Each test gets its own folder and manager. The tests go through cut() for any clip that should
// succeed, and call plan() and write() themselves where a step must fail or where something has to
// happen between the two.
class ClipCutIT : public ::testing::Test {
protected:
    // The cut as bytes, as the clip route makes it; fails the test when the plan's size and
    // the bytes written differ.
    std::string cut(ClipCut::Kind kind, const std::string& path, double from, double to)
    {
        // The order matters: plan() fixes the range and the size, write() then copies it. The ||
        // stops before write() when the plan was refused, so the message below comes from the step
        // that failed.
        ClipCut clip = manager.clip(kind, path);
        std::string error;
        std::ostringstream planned;
        if (!clip.plan(from, to, &error) || !clip.write(planned, &error)) {
            // ADD_FAILURE rather than ASSERT, because gtest's fatal assertions can only stand in a
            // function that returns void. The caller therefore carries on with an empty string,
            // and the test is already marked as failed.
            ADD_FAILURE() << "cutting " << path << " [" << from << ", " << to << "]: " << error;
            return {};
        }
        EXPECT_EQ(clip.size(), planned.str().size()) << "the announced size is what is written";
        return planned.str();
    }

    // Puts bytes into the test's folder and returns the path, since the independent readers open
    // files rather than memory.
    std::string save(const std::string& name, const std::string& bytes)
    {
        const std::string path = tmp / name;
        kit::writeFile(path, bytes);
        return path;
    }

    kit::TempDir tmp;
    // The archive's names are read in UTC here, so a test can place them in time by hand.
    ArchiveManager manager{nullptr, [](std::int64_t) { return 0; }};
};

struct WavFormat {
    const char* format;
    // Size of one sample as stored, from which the test derives the bytes per frame.
    unsigned bits;
};

TEST_F(ClipCutIT, AWavClipIsTheChosenFramesByteForByte)
{
    for (const WavFormat f : {WavFormat{"pcm16", 16}, WavFormat{"pcm24", 24}, WavFormat{"float", 32}}) {
        SCOPED_TRACE(f.format);
        const std::string path = kit::ArchiveFixture::addRecording(tmp / f.format, "10-00-00.wav", f.format, 3);
        const WavFile source = WavFile::read(path);
        ASSERT_TRUE(source.ok) << source.error;
        // One frame is a sample for each of two channels: 4 bytes for pcm16, 6 for pcm24 and 8 for
        // float. Multiplying before dividing keeps the integer arithmetic exact.
        const std::uint64_t frameBytes = 2 * f.bits / 8;
        const std::string bytes = kit::readFile(path);

        const std::string clip = cut(ClipCut::Kind::Wav, path, 1.5, 2.0);
        // Half a second at 48 kHz is 24,000 frames behind a 44-byte header, so the pcm16 clip is
        // 44 + 96,000 = 96,044 bytes.
        ASSERT_EQ(clip.size(), 44 + 24000 * frameBytes);
        const WavFile w = WavFile::read(save(std::string(f.format) + "-clip.wav", clip));
        ASSERT_TRUE(w.ok) << w.error;
        // RIFF counts what follows its own first 8 bytes: the remaining 36 of the 44-byte header
        // plus the samples.
        EXPECT_EQ(w.riffSize, 24000 * frameBytes + 36);
        EXPECT_EQ(w.dataSize, 24000 * frameBytes);
        EXPECT_EQ(w.formatTag, source.formatTag);
        EXPECT_EQ(w.byteRate, source.byteRate);
        EXPECT_EQ(w.bitsPerSample, f.bits);
        // The source is indexed from its parsed data offset, as its header need not be 44 bytes
        // long like the clip's. Comparing inside EXPECT_TRUE keeps a mismatch from printing all
        // the sample bytes.
        EXPECT_TRUE(clip.substr(44) == bytes.substr(source.dataOffset + 72000 * frameBytes, 24000 * frameBytes))
            << "frames 72,000 to 96,000 of the source";

        // The file ends at 3 s, so the end is pulled back from 100 s to there, and one second,
        // 48,000 frames, remains.
        const std::string tail = cut(ClipCut::Kind::Wav, path, 2.0, 100);
        EXPECT_EQ(tail.size(), 44 + 48000 * frameBytes) << "an end past the file is its last frame";
    }
}

TEST_F(ClipCutIT, AWavLeftByACrashIsCutByWhatItHolds)
{
    const std::string path = kit::ArchiveFixture::addRecording(tmp.path(), "10-00-00.wav", "pcm16", 3);
    const WavFile source = WavFile::read(path);
    const std::string bytes = kit::readFile(path);
    // The header of a segment whose process died before its first header update.
    std::string crashed = bytes;
    // The data chunk's 32-bit size sits in the four bytes just before the first sample. Only that
    // field is cleared; the samples and the rest of the header stay as recorded.
    for (int i = 0; i < 4; ++i)
        crashed[source.dataOffset - 4 + i] = 0;
    const std::string zero = save("zero.wav", crashed);
    // One second is still 48,000 frames of 4 bytes, 192,044 bytes with the header. A cutter that
    // believed the declared 0 would find nothing to cut.
    EXPECT_EQ(cut(ClipCut::Kind::Wav, zero, 1, 2).size(), 44u + 48000 * 4) << "declared 0: measured by the file";

    // A header that declares more than the file still holds: the clip's header says what follows.
    const std::string shortened = save("short.wav", bytes.substr(0, source.dataOffset + 4 * 60000));
    // 60,000 frames are 1.25 s of the 3 s recorded, so asking for 0 to 100 s must give exactly
    // 240,000 data bytes.
    const WavFile w = WavFile::read(save("short-clip.wav", cut(ClipCut::Kind::Wav, shortened, 0, 100)));
    EXPECT_EQ(w.dataSize, 4u * 60000);
    // The declared size and the bytes really present are checked apart, because a header copied
    // from the source could be wrong while the samples are right.
    EXPECT_EQ(w.dataPresent, 4u * 60000);

    // The file shrinks between plan and copy: the cut fails instead of sending a short clip.
    ClipCut clip = manager.clip(ClipCut::Kind::Wav, shortened);
    // A marker text, so that the check after the failed write can tell an untouched string from
    // one that was cleared or replaced.
    std::string error = "untouched";
    ASSERT_TRUE(clip.plan(0, 100, &error));
    // Must come after plan(): the clip has announced 60,000 frames by then, and only 1,000 are
    // left to copy. Shrinking the file earlier would just give a smaller plan that succeeds.
    fs::resize_file(shortened, source.dataOffset + 4 * 1000);
    std::ostringstream out;
    EXPECT_FALSE(clip.write(out, &error));
    EXPECT_EQ(error, "untouched") << "a failing copy leaves the text as it was";
    // Only an upper bound, as how much goes out before the shortage is noticed is not part of the
    // rule.
    EXPECT_LT(out.str().size(), clip.size());
}

// A way to make one MPEG file in a given folder. The makers are plain function pointers, so the
// lambdas in the table cannot capture anything.
struct MpegSource {
    const char* name;
    std::string (*make)(const std::string& folder);
    int sampleRate;
};

TEST_F(ClipCutIT, MpegClipsStartOnAConfirmedFrameAndDecodeCleanly)
{
    KIT_REQUIRE_TOOLS("ffmpeg", "ffprobe");
    const MpegSource sources[] = {
        {"MP3 of the logger", [](const std::string& f) { return kit::ArchiveFixture::addRecording(f, "a.mp3", "mp3", 10); },
         48000},
        {"MP2 of the logger",
         [](const std::string& f) { return kit::ArchiveFixture::addRecording(f, "b.mp2", "mp2", 10, 48000, 2, 256); }, 48000},
        {"MP3 of ffmpeg with an ID3 tag",
         [](const std::string& f) {
             // The title makes ffmpeg write an ID3 tag ahead of the audio, and -write_xing 0
             // leaves out the info frame, so real frames follow the tag directly. At 44.1 kHz and
             // 128 kbit/s a frame averages 144 * 128000 / 44100 = 417.96 bytes, so frame lengths
             // vary between 417 and 418.
             kit::runFfmpeg("-f lavfi -i sine=frequency=440:sample_rate=44100:duration=10 -ac 2 -c:a libmp3lame -b:a 128k "
                            "-write_xing 0 -metadata title=Morning " + wavtools::quote(f + "/c.mp3"));
             return f + "/c.mp3";
         },
         44100},
    };
    for (const MpegSource& s : sources) {
        SCOPED_TRACE(s.name);
        const std::string path = s.make(tmp.path());
        const std::string bytes = kit::readFile(path);
        // These frames carry 1,152 samples: 24 ms at 48 kHz, about 26.1 ms at 44.1 kHz.
        const double frameSecs = 1152.0 / s.sampleRate;

        const std::string clip = cut(ClipCut::Kind::Mpeg, path, 2, 5);
        // An MPEG frame header is 4 bytes, and a failed cut comes back empty, so this stops before
        // the bytes are examined.
        ASSERT_GT(clip.size(), 4u);
        EXPECT_EQ(findMpegFrameStart(reinterpret_cast<const std::uint8_t*>(clip.data()), clip.size(), true), 0)
            << "the first bytes are a header that the next frame confirms";
        // The last four characters of the path, such as .mp2, keep the clip's extension the same
        // as its source's.
        const std::string file = save(std::string(s.name) + ".clip" + path.substr(path.size() - 4), clip);
        const codec::Decoded decoded = codec::decodeWithFfmpeg(file);
        ASSERT_TRUE(decoded.ok) << decoded.error;
        EXPECT_EQ(decoded.complaints, "");
        // Cuts fall on whole frames, so the length may miss 3 s by one frame; the 1e-9 only
        // absorbs rounding.
        EXPECT_NEAR(static_cast<double>(decoded.frames()) / decoded.sampleRate, 3.0, frameSecs + 1e-9);

        // Reads as "if the source has a tag, so has the clip": for the two untagged files the
        // first half is already true and no cut is made.
        EXPECT_TRUE(bytes.compare(0, 3, "ID3") != 0 || cut(ClipCut::Kind::Mpeg, path, 0, 1).compare(0, 3, "ID3") == 0)
            << "a clip from 0 keeps the tag";
        EXPECT_EQ(cut(ClipCut::Kind::Mpeg, path, 0, 1).compare(0, 16, bytes, 0, 16), 0) << "and starts at byte 0";
        const std::string end = cut(ClipCut::Kind::Mpeg, path, 9.5, 100);
        // The clip must equal the tail of the source, byte for byte. An empty clip would pass this
        // comparison, but cut() has then already recorded a failure.
        EXPECT_EQ(bytes.compare(bytes.size() - end.size(), end.size(), end), 0) << "the last frame runs to the end";
    }
}

// A transport stream is cut on packets by its real length, and starts at the keyframe at or
// before the time asked, so that a decoder shows its first pictures: an MPEG-2 stream with a
// keyframe every half second and an H.264 one with one every 2 s, cut at 5 s.
TEST_F(ClipCutIT, ATransportStreamIsCutOnPacketsByItsRealLengthFromAKeyframe)
{
    KIT_REQUIRE_TOOLS("ffmpeg", "ffprobe");
    struct Case {
        const char* what;
        // Not owned here: the fixture's bytes have to stay alive until the loop over the cases is
        // done.
        const std::string* bytes;
        double keyframeEvery;
        bool decodesFromAKeyframe; // ffmpeg's MPEG-2 sends its sequence header only once, at the start
    };
    const Case cases[] = {
        {"MPEG-2", kit::tsFixture(20, true).bytes.get(), 0.48, false},
        {"H.264", kit::h264TsFixture(20).bytes.get(), 2.0, true},
    };
    // Asks ffprobe for one format value in seconds. The nw and nk options strip the section
    // wrapper and the key, leaving a bare number for atof, which would turn any other text into 0.
    const auto time = [](const std::string& file, const char* entry) {
        return std::atof(wavtools::run("ffprobe -v error -show_entries format=" + std::string(entry)
                                       + " -of default=nw=1:nk=1 " + wavtools::quote(file)).output.c_str());
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folder = tmp / "2026-05-01";
        fs::create_directories(folder);
        const std::string path = folder + "/10-00-00.ts";
        kit::writeFile(path, *c.bytes);
        // Still being written at 10:00:20: its 20 s stand for 20 s, not for the hour of its name.
        const std::int64_t modified = kit::utcInstant("2026-05-01T10:00:20");
        struct timespec times[2] = {{static_cast<time_t>(modified), 0}, {static_cast<time_t>(modified), 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);

        const std::string clip = cut(ClipCut::Kind::Ts, path, 5, 10);
        ASSERT_EQ(clip.size() % 188, 0u);
        const std::string& bytes = *c.bytes;
        // Finds the clip in the source by its first 4,096 bytes, some 21 packets. If they are not
        // found, begin is npos, an odd number and so no multiple of 188, and the next check fails
        // as well.
        const std::size_t begin = bytes.find(clip.substr(0, 4096));
        EXPECT_EQ(begin % 188, 0u) << "the clip starts on a packet of the source";
        TsIndexEntry index;
        TsKeyframeIndex::scan(path, bytes.size(), index);
        const auto keyframe = std::find_if(index.keyframes.begin(), index.keyframes.end(),
                                           [&](const TsKeyframe& k) { return k.offset == static_cast<std::int64_t>(begin); });
        ASSERT_NE(keyframe, index.keyframes.end()) << "the clip starts at a keyframe";
        // With 20 s in the file, byte share stands in for time: 5 s is 0.25, with two packets of
        // slack. The lower bound is 0.216 for MPEG-2 and 0.14 for H.264; a file taken for a full
        // hour would put 5 s near 0.0014 and fail it.
        const double share = static_cast<double>(begin) / static_cast<double>(bytes.size());
        EXPECT_LE(share, 0.25 + 188.0 * 2 / static_cast<double>(bytes.size())) << "at or before 5 s";
        EXPECT_GE(share, (5 - c.keyframeEvery - 0.2) / 20);

        const std::string file = save("clip.ts", clip);
        // Taken as a difference because a transport stream's clock need not begin at 0.
        const double start = time(file, "start_time") - time(path, "start_time");
        EXPECT_LE(start, 5.05);
        EXPECT_GE(start, 5 - c.keyframeEvery - 0.2);
        // An early start lengthens the clip: begun at the 4 s keyframe, it should last about 6 s
        // up to the 10 s asked for.
        EXPECT_NEAR(time(file, "duration"), 10 - start, 0.75);
        if (!c.decodesFromAKeyframe)
            continue;
        // The pictures of its first seconds decode (the last one is cut off where the clip ends).
        const auto decoded =
            wavtools::run("ffmpeg -nostdin -v error -i " + wavtools::quote(file) + " -t 3 -f null - 2>&1");
        EXPECT_EQ(decoded.exitCode, 0);
        EXPECT_EQ(decoded.output, "") << "the first pictures decode";
    }
}

TEST_F(ClipCutIT, AnOggClipIsAStreamOfItsOwnCoveringTheStretch)
{
    const std::string path = kit::ArchiveFixture::addRecording(tmp.path(), "10-00-00.ogg", "ogg", 10);
    const oggchecks::Stream source = oggchecks::readPages(path);
    ASSERT_TRUE(source.ok) << source.error;

    const std::string file = save("clip.ogg", cut(ClipCut::Kind::Ogg, path, 2, 5));
    const oggchecks::Stream clip = oggchecks::readPages(file);
    ASSERT_TRUE(clip.ok) << clip.error << " (libogg checks every checksum)";
    EXPECT_EQ(clip.trailingBytes, 0u);
    EXPECT_EQ(clip.headerPackets, source.headerPackets);
    // Makes sure that there is an audio page, so that the last page looked at below is not a
    // header.
    ASSERT_GT(clip.pages.size(), clip.pagesOfHeaders);
    for (std::size_t i = 0; i < clip.pages.size(); ++i) {
        EXPECT_EQ(clip.pages[i].sequence, static_cast<long>(i));
        EXPECT_EQ(clip.pages[i].eos, i + 1 == clip.pages.size());
        EXPECT_EQ(clip.pages[i].serial, source.pages[0].serial);
    }

    // The pages kept: from the first that reaches past 2 s to the first that reaches 5 s,
    // re-timed from the end of the page before.
    std::size_t first = source.pagesOfHeaders;
    // A granule is the position at which its page ends, so a page that ends exactly at 2 s
    // (96,000) has nothing past it and is skipped. The end works the other way: a page that ends
    // exactly at 5 s (240,000) is enough, hence the strict comparison there. Neither loop checks
    // bounds; both rely on the 10 s source reaching beyond these points.
    while (source.pages[first].granule <= 96000)
        ++first;
    std::size_t last = first;
    while (source.pages[last].granule < 240000)
        ++last;
    ASSERT_EQ(clip.pages.size() - clip.pagesOfHeaders, last - first + 1);
    const std::int64_t base = source.pages[first - 1].granule;
    EXPECT_EQ(clip.pages.back().granule, source.pages[last].granule - base);
    // The first packet of the clip only primes the decoder: at most a long block less.
    const oggchecks::Vorbis v = oggchecks::decodeWithVorbisfile(file);
    ASSERT_TRUE(v.ok) << v.error;
    EXPECT_LE(v.pcmTotal, source.pages[last].granule - base);
    EXPECT_GE(v.pcmTotal, source.pages[last].granule - base - 2048);
    // Decoding to the end must deliver as many frames as the granules promise.
    EXPECT_EQ(static_cast<std::int64_t>(v.frames()), v.pcmTotal);
    EXPECT_EQ(v.holes, 0);
    EXPECT_GE(v.pcmTotal, 3 * 48000 - 2048);
}

// A hand-made Ogg stream: three header pages, then one page per audio granule given.
std::string oggOf(const std::vector<std::int64_t>& granules)
{
    ogg_stream_state s;
    ogg_stream_init(&s, 77);
    std::string bytes;
    // Flushing after each packet forces it onto a page of its own. libogg hands out pointers into
    // the stream's memory, so header and body are appended before the next call to it.
    const auto flush = [&] {
        ogg_page page;
        while (ogg_stream_flush(&s, &page)) {
            bytes.append(reinterpret_cast<const char*>(page.header), static_cast<std::size_t>(page.header_len));
            bytes.append(reinterpret_cast<const char*>(page.body), static_cast<std::size_t>(page.body_len));
        }
    };
    // The error test below finds this opening, the 1 and the word vorbis, and changes the 1 to
    // spoil the header.
    std::vector<unsigned char> id = {1, 'v', 'o', 'r', 'b', 'i', 's', 0, 0, 0, 0, 2, 0x80, 0xBB, 0, 0};
    id.resize(30, 0);
    // Filler that no Vorbis decoder could play, so the tests on these streams look at pages and
    // never decode. One buffer serves for all packets because libogg copies what it is given.
    std::vector<unsigned char> other(40, 3);
    long packetNo = 0;
    const auto packet = [&](std::vector<unsigned char>& data, std::int64_t granule, bool bos) {
        ogg_packet p {};
        // Zeroed, so no packet is marked as the last of the stream: the end mark the tests expect
        // on a clip has to come from the cutter.
        p.packet = data.data();
        p.bytes = static_cast<long>(data.size());
        p.b_o_s = bos;
        p.granulepos = granule;
        p.packetno = packetNo++;
        ogg_stream_packetin(&s, &p);
        flush();
    };
    packet(id, 0, true);
    packet(other, 0, false);
    packet(other, 0, false);
    for (std::int64_t g : granules)
        packet(other, g, false);
    ogg_stream_clear(&s);
    return bytes;
}

struct OggCase {
    const char* name;
    double from, to;
    std::vector<std::int64_t> granules; // of the clip's audio pages
};

TEST_F(ClipCutIT, OggPagesAreChosenAndRenumberedExactly)
{
    const std::string path = save("10-00-00.ogg", oggOf({4096, 8192, 12288}));
    // At 48 kHz, 0.1 s is 4,800 and 0.2 s is 9,600. The first page ending past 4,800 is 8,192 and
    // the first reaching 9,600 is 12,288; less the 4,096 of the page before, they become 4,096 and
    // 8,192. A start past the end keeps the last page alone: 12,288 - 8,192 = 4,096.
    const OggCase cases[] = {
        {"0.1 s to 0.2 s", 0.1, 0.2, {4096, 8192}},
        {"from 0", 0, 0.05, {4096}},
        {"a start past the last page", 5, 6, {4096}},
        {"an end of 10^12 s", 0.1, 1e12, {4096, 8192}},
        {"a NaN start counts as 0", std::nan(""), 0.2, {4096, 8192, 12288}},
    };
    for (const OggCase& c : cases) {
        SCOPED_TRACE(c.name);
        const oggchecks::Stream clip = oggchecks::readPages(save("clip.ogg", cut(ClipCut::Kind::Ogg, path, c.from, c.to)));
        ASSERT_TRUE(clip.ok) << clip.error;
        // Fatal, because the loop indexes the expected granules by page number and would run past
        // them if the clip had extra pages.
        ASSERT_EQ(clip.pages.size(), 3 + c.granules.size());
        for (std::size_t i = 0; i < clip.pages.size(); ++i) {
            EXPECT_EQ(clip.pages[i].sequence, static_cast<long>(i));
            EXPECT_EQ(clip.pages[i].granule, i < 3 ? 0 : c.granules[i - 3]);
            EXPECT_EQ(clip.pages[i].eos, i + 1 == clip.pages.size());
            EXPECT_EQ(clip.pages[i].serial, 77);
        }
    }
}

struct ErrorCase {
    const char* name;
    ClipCut::Kind kind;
    std::string content;  // of the file; "-" for none
    double from, to;
    std::string error;    // after the path's place holder "<path>"
};

TEST_F(ClipCutIT, EachCutterSaysWhyItCannotCut)
{
    const std::string wav = kit::readFile(kit::ArchiveFixture::addRecording(tmp / "w", "a.wav", "pcm16", 1));
    const std::string ogg = oggOf({4096});
    const std::string oggHeaders = oggOf({});
    std::string noId = ogg;
    // The page's checksum is left as it was, and the expected message is still the one about the
    // identification header.
    noId[noId.find("\x01vorbis")] = 2;
    // The WAV lasts 1 s, so 5 and 6 both shrink to its end and leave nothing. A NaN start is
    // refused here for WAV, while the Ogg cutter takes it as 0. The 1,880 bytes are ten whole
    // packets, enough to get past the size check to the range check. The 63 bytes hold the
    // complete first Ogg page (27 + 1 + 30 = 58) and are refused all the same.
    const ErrorCase cases[] = {
        {"no WAV file", ClipCut::Kind::Wav, "-", 0, 1, "Cannot open source file: <path>"},
        {"no MPEG file", ClipCut::Kind::Mpeg, "-", 0, 1, "Cannot open source file: <path>"},
        {"no TS file", ClipCut::Kind::Ts, "-", 0, 1, "Cannot open source file: <path>"},
        {"no Ogg file", ClipCut::Kind::Ogg, "-", 0, 1, "Cannot open source file: <path>"},
        {"not a WAV", ClipCut::Kind::Wav, std::string(100, 'x'), 0, 1, "Invalid or corrupted WAV file: <path>"},
        {"WAV, start equals end", ClipCut::Kind::Wav, wav, 0.5, 0.5, "Selection range is empty (end must be after start)"},
        {"WAV, both past the end", ClipCut::Kind::Wav, wav, 5, 6, "Selection range is empty (end must be after start)"},
        {"WAV, NaN and infinity", ClipCut::Kind::Wav, wav, std::nan(""), INFINITY,
         "Selection range is empty (end must be after start)"},
        {"MPEG, 1000 bytes", ClipCut::Kind::Mpeg, std::string(1000, 'x'), 0, 1, "MPEG audio file is too small or empty: <path>"},
        {"TS, 100 bytes", ClipCut::Kind::Ts, std::string(100, 'G'), 0, 1,
         "Transport stream file is too small or empty: <path>"},
        {"TS, start equals end", ClipCut::Kind::Ts, std::string(1880, 'G'), 3, 3,
         "Selection range is empty (end must be after start)"},
        {"not Ogg", ClipCut::Kind::Ogg, std::string(100, 'x'), 0, 1, "Not an Ogg stream: <path>"},
        {"Ogg of 63 bytes", ClipCut::Kind::Ogg, ogg.substr(0, 63), 0, 1, "Not an Ogg stream: <path>"},
        {"Ogg without an id header", ClipCut::Kind::Ogg, noId, 0, 1,
         "Ogg stream carries no Vorbis identification header: <path>"},
        {"Ogg of header pages only", ClipCut::Kind::Ogg, oggHeaders, 0, 1, "Ogg stream has no audio pages: <path>"},
        {"Ogg, start after end", ClipCut::Kind::Ogg, ogg, 2, 1, "Selection range is empty (end must be after start)"},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A file of its own for each case, so that the cases without content really find none.
        const std::string path = tmp / (std::string(c.name) + ".seg");
        if (c.content != "-")
            kit::writeFile(path, c.content);
        std::string expected = c.error;
        if (const std::size_t at = expected.find("<path>"); at != std::string::npos)
            expected.replace(at, 6, path);
        // Making the clip for a missing file is no error yet; the refusal is expected from plan().
        ClipCut clip = manager.clip(c.kind, path);
        std::string error;
        EXPECT_FALSE(clip.plan(c.from, c.to, &error));
        EXPECT_EQ(error, expected);
        // A refused plan must not leave a size behind that could be announced.
        EXPECT_EQ(clip.size(), 0u);
    }
}

TEST_F(ClipCutIT, AFailingOutputFailsTheCut)
{
    const std::string ogg = save("a.ogg", oggOf({4096, 8192}));
    const std::string wav = kit::ArchiveFixture::addRecording(tmp.path(), "a.wav", "pcm16", 1);
    std::ostringstream broken;
    // The stream is bad from the start and stays so for both cutters, so their very first output
    // fails.
    broken.setstate(std::ios::badbit);
    std::string error;
    ClipCut oggClip = manager.clip(ClipCut::Kind::Ogg, ogg);
    // Planning only concerns the source, so it succeeds although the output is already broken.
    EXPECT_TRUE(oggClip.plan(0, 1, &error)) << error;
    EXPECT_FALSE(oggClip.write(broken, &error));
    EXPECT_EQ(error, "Write failed");
    // Reset because the Ogg cutter has just stored its message here. The two differ: Ogg reports
    // "Write failed", WAV returns false and leaves the text alone.
    error = "untouched";
    ClipCut wavClip = manager.clip(ClipCut::Kind::Wav, wav);
    EXPECT_TRUE(wavClip.plan(0, 1, &error));
    EXPECT_FALSE(wavClip.write(broken, &error));
    EXPECT_EQ(error, "untouched");
}

TEST_F(ClipCutIT, AnMpegFileWithoutHeadersIsCutByTheLengthItsNameImplies)
{
    // Has to exist before the cut, or the warning would be logged with nobody listening.
    kit::LogCapture log({"ArchiveManager"});
    const std::string path = save("10-59-00.mp3", std::string(20000, 'x')); // 60 s by its name
    const std::string clip = cut(ClipCut::Kind::Mpeg, path, 0, 30);
    // With no frame to align to, bytes are shared out by time: 30 of 60 s is half of 20,000.
    EXPECT_EQ(clip.size(), 10000u);
    // At least once, since the length may be worked out more than once in a single cut.
    EXPECT_GE(log.countExact(Poco::Message::PRIO_WARNING,
                             "No MPEG audio frame header in " + path + "; falling back to the duration its name implies"),
              1u);
}

} // namespace
