// The span export over segments of the program's own writers (and ffmpeg's MPEG-TS) in a
// fixture archive: a 20-minute hole and a later format change per format, the file checked
// with independent readers (the kit's WAV parser, ffprobe, ffmpeg, libvorbisfile); then the
// writer's failures and the RF64 form past 4 GiB.
#include "archive/ArchiveManager.h"
#include "archive/MpegFrameHeader.h"
#include "archive/WavHeader.h"
#include "kit/ArchiveFixture.h"
#include "kit/ArchiveTimeZone.h"
#include "kit/CodecAudio.h"
#include "kit/DatagramSender.h"
#include "kit/OggChecks.h"
#include "kit/Prerequisite.h"
#include "kit/TempDir.h"
#include "kit/TsFixture.h"
#include "kit/Wait.h"
#include "kit/WavFile.h"
#include "kit/WavTools.h"

#include <gtest/gtest.h>
#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

using namespace std::chrono_literals;

namespace {

const UtcOffsetFn euRule = kit::centralEuropeanOffset;
const char* const kDate = "2026-10-07";

LocalTimeFields at(int hour, int minute, int second)
{
    return {2026, 10, 7, hour, minute, static_cast<double>(second)};
}

// Takes what a download would take, up to `failAfter` bytes, and can keep the first `keep`.
class Sink : public std::streambuf {
public:
    explicit Sink(std::uint64_t keepBytes = UINT64_MAX, std::uint64_t failAfter = UINT64_MAX)
        : keep(keepBytes)
        , limit(failAfter)
    {
    }
    std::uint64_t count = 0;
    std::uint64_t writes = 0;
    std::string kept;

protected:
    std::streamsize xsputn(const char* data, std::streamsize n) override
    {
        ++writes;
        const auto taken = static_cast<std::streamsize>(std::min<std::uint64_t>(static_cast<std::uint64_t>(n), limit - count));
        if (kept.size() < keep)
            kept.append(data, static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(taken), keep - kept.size())));
        count += static_cast<std::uint64_t>(taken);
        return taken;
    }
    int_type overflow(int_type c) override
    {
        if (traits_type::eq_int_type(c, traits_type::eof()))
            return traits_type::not_eof(c);
        const char ch = traits_type::to_char_type(c);
        return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
    }

private:
    std::uint64_t keep;
    std::uint64_t limit;
};

double ffprobeDuration(const std::string& path)
{
    return std::atof(wavtools::run("ffprobe -v error -show_entries format=duration -of default=nw=1:nk=1 "
                                   + wavtools::quote(path))
                         .output.c_str());
}

class SpanExportIT : public ::testing::Test {
protected:
    kit::ArchiveFixture fixture;
    ArchiveManager manager {fixture.settingsPtr(), euRule};
    kit::TempDir out;
    std::string root = fixture.channelRoot("ch1");
    std::string day = root + "/" + kDate;

    // A segment made by `make` in the date folder; a transport stream's modification time is
    // set to its end, as a recorder that stopped leaves it.
    std::string add(const std::string& name, const std::string& ext, const std::string& format, double seconds,
                    unsigned rate, unsigned channels, unsigned kbps, const kit::ArchiveFixture::Signal& signal = nullptr)
    {
        kit::ArchiveFixture::makeFolder(day);
        if (ext != "ts")
            return kit::ArchiveFixture::addRecording(day, name + "." + ext, format, seconds, rate, channels, kbps,
                                                     signal);
        return addTs(name, *kit::tsFixture(seconds).bytes, seconds);
    }

    std::string addTs(const std::string& name, const std::string& bytes, double seconds)
    {
        kit::ArchiveFixture::makeFolder(day);
        const std::string path = day + "/" + name + ".ts";
        kit::writeFile(path, bytes);
        LocalTimeFields start;
        segmentStartText(kDate, name, start);
        const auto end = static_cast<time_t>(localToEpoch(euRule, start, false) + seconds);
        struct timespec times[2] = {{end, 0}, {end, 0}};
        EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        return path;
    }

    // The whole export as a file; fails the test when the writer fails or, for an exact size,
    // writes another number of bytes.
    std::string write(const ExportPlan& plan, const std::string& name)
    {
        const std::string path = out / name;
        std::ofstream file(path, std::ios::binary);
        std::string error;
        EXPECT_TRUE(manager.writeExportSpan(plan, file, &error)) << error;
        file.close();
        if (plan.sizeExact) {
            EXPECT_EQ(std::filesystem::file_size(path), plan.sizeBytes) << "the size announced is what is written";
        }
        return path;
    }
};

struct FormatCase {
    const char* ext;
    const char* format; // for the writer
    unsigned rate;
    unsigned channels;
    unsigned kbps;
    const char* otherExt; // of the later segment in another format
    const char* otherFormat;
    std::vector<std::uint32_t> silentFrames; // the first lengths of MPEG silence
};

const FormatCase kFormats[] = {
    {"wav", "pcm16", 32000, 1, 0, "wav", "pcm24", {}},
    {"mp3", "mp3", 44100, 2, 128, "mp3", "mp2", {417, 418, 418, 418}},
    {"mp2", "mp2", 48000, 2, 128, "mp3", "mp3", {384, 384, 384}},
    {"ogg", "ogg", 48000, 2, 128, "mp3", "mp3", {}},
    {"ts", "", 48000, 2, 128, nullptr, nullptr, {}}, // the only video format
};

class SpanExportFormatIT : public SpanExportIT, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(SpanExportFormatIT, AHoleIsBridgedAndAFormatChangeRefused)
{
    KIT_REQUIRE_TOOLS("ffmpeg", "ffprobe");
    const FormatCase& c = GetParam();
    const std::string first = add("10-00-00", c.ext, c.format, 4, c.rate, c.channels, c.kbps);
    const std::string second = add("10-20-04", c.ext, c.format, 4, c.rate, c.channels, c.kbps);
    const SpanMediaKind media = std::string(c.ext) == "ts" ? SpanMediaKind::Video : SpanMediaKind::Audio;
    if (c.otherExt) {
        add("10-40-00", c.otherExt, c.otherFormat, 2, c.rate, c.channels, c.kbps);
        const ExportPlan refused = manager.planExportSpan("ch1", media, at(10, 0, 0), at(10, 40, 2), euRule);
        EXPECT_EQ(refused.errorCode, SpanErrorCode::FormatChange) << refused.error;
    }

    const ExportPlan plan = manager.planExportSpan("ch1", media, at(10, 0, 0), at(10, 20, 8), euRule);
    ASSERT_TRUE(plan.ok) << plan.error;
    ASSERT_EQ(plan.gaps.size(), 1u);
    EXPECT_NEAR(plan.gaps[0].to - plan.gaps[0].from, 1200, 0.2);
    ASSERT_EQ(plan.probes.size(), 2u);
    const std::string file = write(plan, std::string("export.") + c.ext);
    const std::string bytes = kit::readFile(file);
    const std::string ext = c.ext;

    if (ext == "wav") {
        const WavFile wav = WavFile::read(file);
        ASSERT_TRUE(wav.ok) << wav.error;
        const std::string a = kit::readFile(first);
        const std::string b = kit::readFile(second);
        const SegmentProbe& p = plan.probes[0];
        const std::uint64_t audioA = plan.pieces[0].frames * p.blockAlign;
        const std::uint64_t silence = plan.pieces[1].frames * p.blockAlign;
        EXPECT_EQ(silence, 1200u * 32000u * 2u + (plan.pieces[1].frames - 1200u * 32000u) * 2u);
        EXPECT_EQ(bytes.substr(44, audioA), a.substr(p.dataOffset, audioA)) << "audio is copied as it is";
        EXPECT_GE(bytes.find_first_not_of('\0', 44 + audioA), 44 + audioA + silence) << "the hole is zeros";
        EXPECT_EQ(bytes.substr(44 + audioA + silence), b.substr(plan.probes[1].dataOffset));
        EXPECT_NEAR(ffprobeDuration(file), plan.durationSecs, 0.001);
    } else if (ext == "mp3" || ext == "mp2") {
        const std::uint64_t audioA = plan.pieces[0].byteEnd - plan.pieces[0].byteStart;
        std::uint64_t offset = audioA;
        for (const std::uint32_t length : c.silentFrames) {
            MpegFrameHeader h;
            ASSERT_TRUE(parseMpegFrameHeader(reinterpret_cast<const std::uint8_t*>(bytes.data() + offset), h));
            EXPECT_EQ(static_cast<std::uint32_t>(h.frameBytes), length);
            EXPECT_EQ(bytes[offset + 1] & 0x01, 0x01) << "protection bit set: no CRC";
            offset += length;
        }
        // Decoded to nothing: 20 minutes of samples are not worth carrying through a pipe.
        const auto decoded = wavtools::run("ffmpeg -nostdin -v error -i " + wavtools::quote(file) + " -f null - 2>&1");
        EXPECT_EQ(decoded.exitCode, 0);
        EXPECT_EQ(decoded.output, "") << "ffmpeg decodes the joins without complaint";
        EXPECT_NEAR(ffprobeDuration(file), plan.durationSecs, 0.1);
    } else if (ext == "ogg") {
        OggVorbis_File vf;
        ASSERT_EQ(ov_fopen(file.c_str(), &vf), 0);
        EXPECT_EQ(ov_streams(&vf), 1) << "the pieces go on in one stream";
        EXPECT_NEAR(ov_time_total(&vf, -1), plan.durationSecs, 0.1);
        ov_clear(&vf);
        EXPECT_NEAR(ffprobeDuration(file), plan.durationSecs, 0.1);
        EXPECT_FALSE(plan.sizeExact);
    } else {
        EXPECT_EQ(bytes.size() % 188, 0u);
        // Timed by its frames' stamps, each part runs its last MP2 frame or two past 4 s.
        EXPECT_NEAR(plan.durationSecs, 8, 0.05) << "the hole is left out";
        EXPECT_TRUE(wavtools::run("ffprobe -v error " + wavtools::quote(file)).output.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, SpanExportFormatIT, ::testing::ValuesIn(kFormats),
                         [](const ::testing::TestParamInfo<FormatCase>& info) { return std::string(info.param.ext); });

// A tone of `hz` at half of full scale on every channel, at 48 kHz.
kit::ArchiveFixture::Signal tone(double hz)
{
    return [hz](std::uint64_t frame, unsigned) {
        return static_cast<float>(0.5 * std::sin(2 * M_PI * hz * static_cast<double>(frame) / 48000));
    };
}


// Where a 1 kHz tone gives way to 2 kHz, seconds from the start of the audio: the middle of
// the first 10 ms that reads above 1.5 kHz; -1 when none does.
double toneChange(const codec::Decoded& d)
{
    const auto window = static_cast<std::size_t>(d.sampleRate / 100);
    const auto channels = static_cast<unsigned>(d.channels);
    for (std::size_t w = 0; (w + 1) * window <= d.frames(); ++w)
        if (codec::toneFrequency(d.samples, channels, 0, static_cast<unsigned>(d.sampleRate), w * window,
                                 (w + 1) * window)
            > 1500)
            return (static_cast<double>(w) + 0.5) * static_cast<double>(window) / d.sampleRate;
    return -1;
}

const ExportNote* noteOf(const ExportPlan& plan, const std::string& code)
{
    const auto n = std::find_if(plan.notes.begin(), plan.notes.end(), [&](const ExportNote& x) { return x.code == code; });
    return n == plan.notes.end() ? nullptr : &*n;
}

// Ogg segments written with the same settings are exported as one logical stream that every
// decoder reads to its end, cut inside each segment so that packets cross the joins; where
// the settings change, the export goes on as the next stream of a chain and the plan says so.
TEST_F(SpanExportIT, OggSegmentsOfOneSettingGoOnInOneStreamAndAChangeOfSettingsIsNamed)
{
    KIT_REQUIRE_TOOLS("ffmpeg", "ffprobe", "sox");
    add("10-00-00", "ogg", "ogg", 4, 48000, 2, 128, tone(1000));
    add("10-00-04", "ogg", "ogg", 4, 48000, 2, 128, tone(2000));
    add("10-00-08", "ogg", "ogg", 4, 48000, 2, 128, tone(1000));
    const ExportPlan plan = manager.planExportSpan("ch1", SpanMediaKind::Audio, at(10, 0, 1), at(10, 0, 11), euRule);
    ASSERT_TRUE(plan.ok) << plan.error;
    ASSERT_EQ(plan.pieces.size(), 3u);
    EXPECT_EQ(std::count_if(plan.notes.begin(), plan.notes.end(), [](const ExportNote& n) { return n.code == "oggStreams"; }),
              0);
    const std::string file = write(plan, "one.ogg");

    const oggchecks::Stream pages = oggchecks::readPages(file);
    ASSERT_TRUE(pages.ok) << pages.error;
    ASSERT_GT(pages.pages.size(), 3u);
    EXPECT_EQ(pages.pagesOfHeaders, 2u) << "one set of header pages";
    std::int64_t granule = 0;
    for (std::size_t i = 0; i < pages.pages.size(); ++i) {
        const oggchecks::Page& page = pages.pages[i];
        EXPECT_EQ(page.serial, pages.pages.front().serial) << "page " << i;
        EXPECT_EQ(page.sequence, static_cast<long>(i));
        EXPECT_EQ(page.bos, i == 0) << "page " << i;
        EXPECT_EQ(page.eos, i + 1 == pages.pages.size()) << "page " << i;
        if (page.granule >= 0) {
            EXPECT_GE(page.granule, granule) << "page " << i;
            granule = page.granule;
        }
    }
    EXPECT_EQ(pages.trailingBytes, 0u);

    // libvorbisfile (as sox reads it), ffmpeg and sox read all of it, without a hole.
    const oggchecks::Vorbis vorbis = oggchecks::decodeWithVorbisfile(file);
    ASSERT_TRUE(vorbis.ok) << vorbis.error;
    EXPECT_EQ(vorbis.holes, 0);
    EXPECT_NEAR(static_cast<double>(vorbis.frames()) / 48000, plan.durationSecs, 0.05);
    EXPECT_NEAR(static_cast<double>(vorbis.pcmTotal) / 48000, plan.durationSecs, 0.05);
    const auto ffmpeg = wavtools::run("ffmpeg -nostdin -v error -i " + wavtools::quote(file) + " -f null - 2>&1");
    EXPECT_EQ(ffmpeg.exitCode, 0);
    EXPECT_EQ(ffmpeg.output, "") << "ffmpeg decodes the joins without complaint";
    const codec::Decoded d = codec::decodeWithFfmpeg(file);
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_NEAR(static_cast<double>(d.frames()) / d.sampleRate, plan.durationSecs, 0.05);
    const auto sox = wavtools::run("sox " + wavtools::quote(file) + " -n stat 2>&1");
    EXPECT_EQ(sox.exitCode, 0) << sox.output;
    const auto length = sox.output.find("Length (seconds):");
    ASSERT_NE(length, std::string::npos) << sox.output;
    EXPECT_NEAR(std::atof(sox.output.c_str() + length + 17), plan.durationSecs, 0.05);
    // The second segment's tone lies where the plan puts it.
    EXPECT_NEAR(toneChange(d), plan.pieces[1].at - plan.from, 0.05);

    // Another bit rate is another identification header: the next stream of a chain.
    std::filesystem::remove_all(day);
    add("10-00-00", "ogg", "ogg", 4, 48000, 2, 128, tone(1000));
    add("10-00-04", "ogg", "ogg", 4, 48000, 2, 96, tone(2000));
    const ExportPlan chain = manager.planExportSpan("ch1", SpanMediaKind::Audio, at(10, 0, 1), at(10, 0, 7), euRule);
    ASSERT_TRUE(chain.ok) << chain.error;
    const ExportNote* note = noteOf(chain, "oggStreams");
    ASSERT_NE(note, nullptr);
    EXPECT_NEAR(note->a, chain.pieces[1].at, 1e-6);
    EXPECT_NE(note->text.find("10:00:04"), std::string::npos) << note->text;
    const std::string chained = write(chain, "chain.ogg");
    OggVorbis_File vf;
    ASSERT_EQ(ov_fopen(chained.c_str(), &vf), 0);
    EXPECT_EQ(ov_streams(&vf), 2);
    EXPECT_NE(ov_serialnumber(&vf, 0), ov_serialnumber(&vf, 1));
    EXPECT_NEAR(ov_time_total(&vf, -1), chain.durationSecs, 0.1);
    ov_clear(&vf);
}

// After a restart at 05:59:36 the writer opened its first segment 0.8 s into 05:59:37, named
// it for that second and ran it to the hour: 22.2 s of a 1 kHz tone, then the next hour's
// segment at 2 kHz. An export from 05:59:50 to 06:00:10 is 20 s long, with the hour 10 s in:
// the late segment is placed where its audio begins, its length before the next one. A
// video recorder's transport stream, timed by its frames' stamps, is placed the same way.
TEST_F(SpanExportIT, ALateStartBeforeTheHourIsPlacedWhereItsAudioBegins)
{
    KIT_REQUIRE_TOOLS("ffmpeg", "ffprobe");
    for (const std::string ext : {"wav", "mp3", "mp2", "ogg", "ts"}) {
        SCOPED_TRACE(ext);
        std::filesystem::remove_all(day);
        const std::string format = ext == "wav" ? "pcm16" : ext;
        const bool video = ext == "ts";
        if (video) {
            // Closed at the hour, as the recorder's rollover leaves it.
            addTs("05-59-37", *kit::tsFixture(22.2).bytes, 23);
            addTs("06-00-00", *kit::tsFixture(12).bytes, 12);
        } else {
            add("05-59-37", ext, format, 22.2, 48000, 2, 128, tone(1000));
            add("06-00-00", ext, format, 12, 48000, 2, 128, tone(2000));
        }
        const ExportPlan plan = manager.planExportSpan("ch1", video ? SpanMediaKind::Video : SpanMediaKind::Audio,
                                                       at(5, 59, 50), at(6, 0, 10), euRule);
        ASSERT_TRUE(plan.ok) << plan.error;
        EXPECT_TRUE(plan.gaps.empty());
        const ExportNote* late = noteOf(plan, "lateStart");
        ASSERT_NE(late, nullptr);
        // An encoder's own delay counts into a compressed segment's length.
        EXPECT_NEAR(late->secs, 0.8, 0.06) << late->text;

        const codec::Decoded d = codec::decodeIndependently(write(plan, "late." + ext));
        ASSERT_TRUE(d.ok) << d.error;
        const double seconds = static_cast<double>(d.frames()) / d.sampleRate;
        // Within a frame: a WAV frame, an MPEG frame of 1152 samples, a long Vorbis block (a
        // decoder gives nothing for the first packet of each stream of an Ogg chain); for the
        // transport stream, a PES packet of six MP2 frames, which a decoder drops when a cut
        // of the file begins inside it.
        const double frame = (ext == "wav" ? 1.5 : ext == "ogg" ? 2048 : video ? 6 * 1152 + 1 : 1152) / 48000.0;
        EXPECT_NEAR(seconds, plan.durationSecs, frame) << "the plan says how long the export is";
        // Ogg Vorbis is cut at its pages, which reach further (a page of this steady tone holds
        // more than a second); the plan says how far.
        const ExportNote* pages = noteOf(plan, "oggPages");
        if (ext == "ogg") {
            ASSERT_NE(pages, nullptr);
            EXPECT_NEAR(pages->secs, plan.durationSecs - 20, 1e-6);
            double longestPage = 0;
            std::int64_t granule = 0;
            for (const oggchecks::Page& page : oggchecks::readPages(day + "/05-59-37.ogg").pages) {
                longestPage = std::max(longestPage, static_cast<double>(page.granule - granule) / 48000);
                granule = std::max(granule, page.granule);
            }
            EXPECT_GT(pages->secs, 0);
            EXPECT_LE(pages->secs, 2 * longestPage) << "a page at each end at most";
        } else {
            EXPECT_EQ(pages, nullptr);
            EXPECT_NEAR(seconds, 20, frame);
        }
        if (!video) {
            EXPECT_NEAR(toneChange(d), 10 + plan.requestedFrom - plan.from, 0.05) << "the hour lies 10 s in";
        }
    }
}

// Seconds since 1970 at which the file system says the file was made; NaN where it keeps none.
double madeAt(const std::string& path)
{
    struct statx st {};
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &st) != 0 || !(st.stx_mask & STATX_BTIME))
        return NAN;
    return static_cast<double>(st.stx_btime.tv_sec) + static_cast<double>(st.stx_btime.tv_nsec) / 1e9;
}

double realNow()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The segment being recorded has no next one to end at: it is placed where its file was made,
// as the writer makes it when it opens it. Made late in a second of the real clock and named
// for that second, a counter in it (each sample its frame number) shows which frame an export
// begins with.
TEST_F(SpanExportIT, TheSegmentBeingRecordedStartsWhenItsFileWasMade)
{
    ASSERT_TRUE(kit::waitUntil([] { return realNow() - std::floor(realNow()) >= 0.6; }, 20s, 1ms));
    const double second = std::floor(realNow());
    const LocalTimeParts local = epochToLocalFields(second, euRule);
    char date[16];
    char name[16];
    std::snprintf(date, sizeof date, "%04d-%02d-%02d", local.year, local.month, local.day);
    std::snprintf(name, sizeof name, "%02d-%02d-%02d.wav", local.hour, local.minute, local.second);
    const std::string path = kit::ArchiveFixture::addRecording(
        root + "/" + date, name, "float", 6, 48000, 1, 0,
        [](std::uint64_t frame, unsigned) { return static_cast<float>(frame) / 1048576; });
    const double made = madeAt(path);
    if (!std::isfinite(made))
        KIT_MISSING_PREREQUISITE("the file system of the temporary folder keeps no creation time");
    ASSERT_GT(made - second, 0.5);
    ASSERT_LT(made - second, 1.5);

    LocalTimeFields from {local.year, local.month, local.day, local.hour, local.minute, local.second + 2.0};
    LocalTimeFields to = from;
    to.second += 2;
    const ExportPlan plan = manager.planExportSpan("ch1", SpanMediaKind::Audio, from, to, euRule);
    ASSERT_TRUE(plan.ok) << plan.error;
    ASSERT_NE(noteOf(plan, "lateStart"), nullptr);
    const WavFile wav = WavFile::read(write(plan, "recording.wav"));
    ASSERT_TRUE(wav.ok) << wav.error;
    EXPECT_NEAR(static_cast<double>(wav.frames()), 96000, 1);
    EXPECT_NEAR(wav.samples.front() * 1048576, (second + 2 - made) * 48000, 1.5)
        << "the export begins with the frame recorded at its start";
}

// A segment cut short by the next one (it starts 3 s in) and a span that meets it for 1.5 ms:
// both ends fall inside one MPEG frame or TS packet, so no bytes can be found for that piece.
// The operator is told, MPEG audio keeps the stretch as silence, a transport stream leaves
// it out, and what is written is still what the plan announced.
TEST_F(SpanExportIT, APieceWhoseBytesCannotBeFoundIsANotedGap)
{
    for (const char* ext : {"mp3", "ts"}) {
        SCOPED_TRACE(ext);
        const bool mpeg = std::string(ext) == "mp3";
        std::filesystem::remove_all(day);
        if (mpeg) {
            add("10-00-00", ext, ext, 4, 44100, 2, 128);
            add("10-00-03", ext, ext, 4, 44100, 2, 128);
        } else {
            // Packets without time stamps, so that the files are timed by their names.
            const std::string packets = kit::tsPackets(static_cast<int>(kit::tsFixture(4).bytes->size() / 188));
            addTs("10-00-00", packets, 4);
            addTs("10-00-03", packets, 4);
        }
        const LocalTimeFields from {2026, 10, 7, 10, 0, 2.9985};
        const ExportPlan plan = manager.planExportSpan("ch1", mpeg ? SpanMediaKind::Audio : SpanMediaKind::Video, from, at(10, 0, 5), euRule);
        ASSERT_TRUE(plan.ok) << plan.error;
        ASSERT_EQ(plan.notes.size(), 1u);
        EXPECT_EQ(plan.notes[0].code, "unreadable");
        EXPECT_NE(plan.notes[0].text.find("10-00-00." + std::string(ext) + " from 10:00:02 to 10:00:03 (0:00:00)"),
                  std::string::npos)
            << plan.notes[0].text;
        ASSERT_EQ(plan.gaps.size(), 1u);
        EXPECT_EQ(plan.gaps[0].filled, mpeg);
        EXPECT_NEAR(plan.gaps[0].to - plan.gaps[0].from, 0.0015, 1e-6);
        ASSERT_EQ(plan.probes.size(), 1u) << "only the segment that is read";
        EXPECT_EQ(plan.probes[0].name, "10-00-03");
        EXPECT_EQ(plan.pieces.size(), mpeg ? 2u : 1u);
        EXPECT_NEAR(plan.durationSecs, mpeg ? 2.0015 : 2, 1e-6);
        write(plan, std::string("unreadable.") + ext);
    }
}

TEST_F(SpanExportIT, TheWriterStopsAtTheFirstFailureAndSaysWhy)
{
    const std::string a = add("10-00-00", "wav", "pcm16", 2, 48000, 2, 0);
    add("10-00-10", "wav", "pcm16", 2, 48000, 2, 0);
    const ExportPlan plan = manager.planExportSpan("ch1", SpanMediaKind::Audio, at(10, 0, 0), at(10, 0, 12), euRule);
    ASSERT_TRUE(plan.ok) << plan.error;
    ASSERT_EQ(plan.pieces.size(), 3u);
    const std::uint64_t audioA = 44 + 2 * 48000 * 4;

    struct FailCase {
        const char* what;
        std::uint64_t failAfter;
        std::string error;
    } cases[] = {
        {"the client goes during the silence", audioA + 1000,
         "Writing the export failed (the client closed the connection)"},
        {"the client goes during a copy", 1000,
         "Copying from " + a + " failed (the client closed the connection, or the file ended early)"},
    };
    for (const FailCase& c : cases) {
        SCOPED_TRACE(c.what);
        Sink sink(0, c.failAfter);
        std::ostream stream(&sink);
        std::string error;
        EXPECT_FALSE(manager.writeExportSpan(plan, stream, &error));
        EXPECT_EQ(error, c.error);
    }

    ExportPlan refused = manager.planExportSpan("ch1", SpanMediaKind::Audio, at(11, 0, 0), at(12, 0, 0), euRule);
    Sink nothing;
    std::ostream none(&nothing);
    std::string error;
    EXPECT_FALSE(manager.writeExportSpan(refused, none, &error));
    EXPECT_EQ(error, refused.error);
    EXPECT_EQ(nothing.count, 0u);

    // The plan reads the segments it opened: one removed since (the retention worker at
    // work) is still exported whole, one cut short fails where it ends.
    std::filesystem::remove(a);
    Sink whole;
    std::ostream all(&whole);
    EXPECT_TRUE(manager.writeExportSpan(plan, all, &error)) << error;
    EXPECT_EQ(whole.count, plan.sizeBytes);
    const std::string b = a.substr(0, a.size() - std::string("10-00-00.wav").size()) + "10-00-10.wav";
    std::filesystem::resize_file(b, 1000);
    Sink cut;
    std::ostream stream(&cut);
    EXPECT_FALSE(manager.writeExportSpan(plan, stream, &error));
    EXPECT_EQ(error, "Copying from " + b + " failed (the client closed the connection, or the file ended early)");
    EXPECT_GE(cut.count, audioA) << "what was written before stays";
}

TEST_F(SpanExportIT, MpegSilenceGoesOutInBatchesOf256Frames)
{
    const std::string path = add("10-00-00", "mp3", "mp3", 1, 48000, 2, 128);
    ExportPlan plan;
    plan.ok = true;
    plan.kind = SpanExportKind::Mpeg;
    SegmentProbe probe;
    probe.path = path;
    probe.sizeBytes = std::filesystem::file_size(path);
    probe.probeMpeg();
    ASSERT_TRUE(probe.problem.empty()) << probe.problem;
    plan.probes.push_back(probe);
    ExportPiece silence;
    silence.isGap = true;
    silence.gapFrames = 600;
    plan.pieces.push_back(silence);
    plan.computeSize();
    Sink sink;
    std::ostream stream(&sink);
    ASSERT_TRUE(manager.writeExportSpan(plan, stream));
    EXPECT_EQ(sink.writes, 3u);
    EXPECT_EQ(sink.count, plan.sizeBytes);
    EXPECT_EQ(sink.count, 600u * 384u);
}

// H.264 pictures refer to the parameter sets and pictures before them, so a video export
// cut between two keyframes would begin with pictures no decoder can show ("non-existing PPS
// 0 referenced"). It starts at the keyframe at or before the time asked instead, or at the
// first one of a file that begins between two, and its plan says so.
TEST_F(SpanExportIT, AVideoExportStartsAtAKeyframeAndDecodesFromItsFirstPacket)
{
    KIT_REQUIRE_TOOLS("ffmpeg", "ffprobe");
    const std::string& h264 = *kit::h264TsFixture(20).bytes; // a keyframe every 2 s
    struct Case {
        const char* what;
        std::string bytes;    // of 10-00-00.ts
        double from;          // seconds after 10:00:00 asked for
        int moved;            // -1 later, 0 not at all, 1 earlier
    };
    const std::size_t oneSecond = h264.size() / 20 / 188 * 188;
    const Case cases[] = {
        {"asked between two keyframes", h264, 5.0, 1},
        {"asked at the start, a keyframe", h264, 0, 0},
        {"a file that begins between two keyframes", h264.substr(oneSecond), 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const double seconds = 20.0 * static_cast<double>(c.bytes.size()) / static_cast<double>(h264.size());
        addTs("10-00-00", c.bytes, seconds);
        const LocalTimeFields from {2026, 10, 7, 10, 0, c.from};
        const ExportPlan plan = manager.planExportSpan("ch1", SpanMediaKind::Video, from, at(10, 0, 15), euRule);
        ASSERT_TRUE(plan.ok) << plan.error;
        const auto note = std::find_if(plan.notes.begin(), plan.notes.end(),
                                       [](const ExportNote& n) { return n.code == "keyframeStart"; });
        if (c.moved == 0) {
            EXPECT_EQ(note, plan.notes.end());
            EXPECT_EQ(plan.pieces.front().byteStart, 0u);
        } else if (note == plan.notes.end()) {
            ADD_FAILURE() << "no keyframeStart note";
        } else {
            EXPECT_EQ(c.moved > 0, note->secs > 0) << note->text;
            EXPECT_LT(std::abs(note->secs), 2.5) << "within one keyframe interval";
            EXPECT_NEAR(note->a, plan.from, 1e-6) << "the plan starts where the note says";
            EXPECT_NEAR(note->b - note->a, note->secs, 1e-6);
            EXPECT_NE(note->text.find(c.moved > 0 ? " before " : " after "), std::string::npos) << note->text;
        }
        EXPECT_NEAR(plan.durationSecs, plan.to - plan.from, 1e-6);

        const std::string file = write(plan, "video.ts");
        const auto decoded =
            wavtools::run("ffmpeg -nostdin -v error -i " + wavtools::quote(file) + " -t 3 -f null - 2>&1");
        EXPECT_EQ(decoded.exitCode, 0);
        EXPECT_EQ(decoded.output, "") << "its first seconds decode without an error";
        const std::string first = wavtools::run("ffprobe -v error -select_streams v -read_intervals %+#1 -show_entries "
                                                "frame=key_frame -of default=nw=1:nk=1 " + wavtools::quote(file))
                                      .output;
        EXPECT_EQ(first.substr(0, 1), "1") << "the first picture is a keyframe";
    }
}

TEST_F(SpanExportIT, OverFourGigabytesOfSilenceIsAnRf64FileOfExactlyItsSize)
{
    KIT_REQUIRE_TOOLS("ffprobe", "sox");
    add("10-00-00", "wav", "pcm16", 1, 48000, 2, 0);
    add("16-30-00", "wav", "pcm16", 1, 48000, 2, 0);
    // 6.5 hours of 48 kHz stereo 16-bit silence: 4.49 GB of data.
    const ExportPlan plan = manager.planExportSpan("ch1", SpanMediaKind::Audio, at(10, 0, 0), at(16, 30, 1), euRule);
    ASSERT_TRUE(plan.ok) << plan.error;
    EXPECT_TRUE(plan.rf64);
    Sink sink(1 << 20);
    std::ostream stream(&sink);
    std::string error;
    ASSERT_TRUE(manager.writeExportSpan(plan, stream, &error)) << error;
    EXPECT_EQ(sink.count, plan.sizeBytes);
    EXPECT_GT(sink.count, 0x100000000ull);

    const std::string head = out / "head.wav";
    kit::writeFile(head, sink.kept);
    const double seconds = static_cast<double>(plan.sizeBytes - 80) / (48000 * 4);
    EXPECT_NEAR(ffprobeDuration(head), seconds, 0.01) << "ffprobe takes the length from ds64";
    const std::string soxLength = wavtools::run("sox --i -D " + wavtools::quote(head)).output;
    EXPECT_NEAR(std::atof(soxLength.c_str()), seconds, 0.01) << soxLength;
}

} // namespace
