// The span export's planner over synthetic probes in the EU time zone (no file is read), its
// size rules and the WAV header it sizes for.
#include "archive/ArchiveManager.h"
#include "archive/ExportPlan.h"
#include "archive/SilentMpegFrames.h"
#include "archive/WavHeader.h"
#include "kit/ArchiveFixture.h"
#include "kit/ArchiveTimeZone.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// The probe names below and the planner are given this same rule, so a name such as 10-00-00 and
// the start the planner works with agree on the summer offset.
const UtcOffsetFn euRule = kit::centralEuropeanOffset;
// 2026-10-07 10:00:00 local (CEST).
const double T0 = static_cast<double>(kit::utcInstant("2026-10-07T08:00:00"));

// A probed segment of `duration` seconds starting `offset` seconds after T0; `ext` decides the
// format: "wav" 16-bit stereo 48 kHz, "mp3" 128 kbit/s 44.1 kHz, "mp2" 256 kbit/s 48 kHz, others
// carry the extension as their format text.
SegmentProbe segment(const std::string& ext, double offset, double duration, const std::string& problem = "")
{
    SegmentProbe p;
    const double start = T0 + offset;
    // The name holds whole seconds while the start keeps its fraction: an offset of 1.5 gives the
    // name 10-00-01 and a start at T0 + 1.5.
    const LocalTimeParts local = epochToLocalFields(start, euRule);
    char name[16];
    std::snprintf(name, sizeof name, "%02d-%02d-%02d", local.hour, local.minute, local.second);
    // The date is taken from T0's day, not from the segment's own start, so offsets have to stay
    // inside 2026-10-07 local time for path and start to agree.
    p.date = kit::ArchiveFixture::dateOfDay(static_cast<std::int64_t>(T0) / 86400);
    p.name = name;
    p.ext = ext;
    p.path = "/archive/ch1/" + p.date + "/" + p.name + "." + ext;
    p.kind = exportKindOf(ext);
    p.start = start;
    p.duration = duration;
    p.problem = problem;
    p.format = ext;
    p.timedByName = ext == "ts"; // as a transport stream without time stamps
    if (ext == "wav") {
        p.format = "PCM 48000 Hz, 2 ch, 16 bit";
        p.formatTag = 1;
        p.channels = 2;
        p.bitsPerSample = 16;
        // Two channels of two bytes each. The planner's frame counts are in such 4-byte units,
        // 48000 of them a second.
        p.blockAlign = 4;
        p.sampleRate = 48000;
        p.dataOffset = 44;
        // The cast drops a fraction of a frame, so the count does not run past the given duration.
        p.frames = static_cast<std::uint64_t>(duration * 48000);
    } else if (ext == "mp3" || ext == "mp2") {
        const bool mp3 = ext == "mp3";
        p.format = mp3 ? "MPEG-1 Layer III 44100 Hz 128 kbps" : "MPEG-1 Layer II 48000 Hz 256 kbps";
        p.mpeg.layer = mp3 ? 3 : 2;
        p.mpeg.sampleRate = mp3 ? 44100 : 48000;
        p.mpeg.bitrateKbps = mp3 ? 128 : 256;
        p.mpeg.samplesPerFrame = 1152;
        p.mpeg.header = mp3 ? std::array<std::uint8_t, 4> {0xFF, 0xFB, 0x90, 0x64}
                            : std::array<std::uint8_t, 4> {0xFF, 0xFD, 0xC4, 0x04};
    }
    return p;
}

// One row of the range table. A refused plan can still carry notes: a range holding only an
// unreadable file ends in nothingRecorded and yet lists it as skipped.
struct PlanCase {
    const char* what;
    std::vector<SegmentProbe> probes;
    double from; // seconds after T0
    double to;
    const char* errorCode;              // "" for an accepted plan
    std::vector<std::string> noteCodes; // in order
    // Counts filled and kept gaps alike; the note code tells which of the two it was.
    std::size_t gaps = 0;
    // Zero would be a real length to compare with, so a negative value marks the rows without one,
    // which here are the refused plans.
    double durationSecs = -1;           // checked when not negative
};

// Reduces the notes to their codes, so that a table row pins which notes come and in what order;
// their wording is checked in TextsNameTimesLengthsAndFormats.
std::vector<std::string> codes(const ExportPlan& plan)
{
    std::vector<std::string> out;
    for (const ExportNote& n : plan.notes)
        out.push_back(n.code);
    return out;
}

TEST(ExportPlanTest, RangesGapsTrimsAndFormatsAsTheOperatorIsTold)
{
    // The rows sit in pairs on either side of a limit. 604800 s is 7 x 86400 and passes, one
    // second more does not. A start trimmed by 1.5 s is noted, by 0.9 s it is not, though both
    // exports last 100 s. A filled gap counts in the length (2400 + 1200 + 3600 = 7200), a kept
    // one does not (2400 + 3600 = 6000). An unreadable file is mentioned when it starts up to 3600
    // s before the range, and from 59.9995 to the end at 60 there is only half a millisecond left.
    const PlanCase cases[] = {
        {"exactly seven days", {segment("wav", 0, 3600)}, 0, 604800, "", {"trimmedEnd"}, 0, 3600},
        {"a second over seven days", {segment("wav", 0, 3600)}, 0, 604801, "tooLong", {}},
        {"equal ends", {segment("wav", 0, 3600)}, 10, 10, "emptyRange", {}},
        {"a gap of exactly 1 s", {segment("wav", 0, 1800), segment("wav", 1801, 1799)}, 0, 3600, "", {"gapFilled"}, 1,
         3600},
        {"a gap of 1.001 s", {segment("wav", 0, 1800), segment("wav", 1801.001, 1798.999)}, 0, 3600, "",
         {"gapFilled"}, 1, 3600},
        {"an mp3 gap of 20 minutes", {segment("mp3", 0, 2400), segment("mp3", 3600, 3600)}, 0, 7200, "",
         {"gapFilled"}, 1, 7200},
        {"an ogg gap is kept", {segment("ogg", 0, 2400), segment("ogg", 3600, 3600)}, 0, 7200, "", {"gapKept"}, 1, 6000},
        {"a ts gap is kept", {segment("ts", 0, 2400), segment("ts", 3600, 3600)}, 0, 7200, "", {"gapKept"}, 1, 6000},
        {"start trimmed by 1.5 s", {segment("wav", 1.5, 100)}, 0, 101.5, "", {"trimmedStart"}, 0, 100},
        {"start trimmed by 0.9 s", {segment("wav", 0.9, 100)}, 0, 100.9, "", {}, 0, 100},
        {"unreadable 3600 s before from", {segment("wav", -3600, 3600, "it cannot be opened"), segment("wav", 0, 60)},
         0, 60, "", {"skipped"}, 0, 60},
        {"unreadable 3601 s before from", {segment("wav", -3601, 3600, "it cannot be opened"), segment("wav", 0, 60)},
         0, 60, "", {}, 0, 60},
        {"a segment past the next start is cut there", {segment("wav", 0, 4000), segment("wav", 3600, 100)}, 0, 3700,
         "", {}, 0, 3700},
        {"overlapping segments give each instant once", {segment("ts", 0, 3700), segment("ts", 3600, 3600)}, 0, 7200,
         "", {}, 0, 7200},
        {"mp3 then mp2", {segment("mp3", 0, 3600), segment("mp2", 3600, 3600)}, 0, 7200, "formatChange", {}},
        {"only flac", {segment("flac", 0, 3600)}, 0, 3600, "unsupportedFormat", {}},
        {"less than 1 ms of recording", {segment("wav", 0, 60)}, 59.9995, 120, "nothingRecorded", {}},
        {"nothing but unreadable files", {segment("wav", 0, 60, "it is empty")}, 0, 60, "nothingRecorded", {"skipped"}},
    };
    for (const PlanCase& c : cases) {
        SCOPED_TRACE(c.what);
        const ExportPlan plan = planExport(c.probes, T0 + c.from, T0 + c.to, euRule);
        // The asked range is reported for refused plans too, since these two checks come before
        // the one on ok. Exact comparison holds because both sides are the same sum.
        EXPECT_EQ(plan.requestedFrom, T0 + c.from);
        EXPECT_EQ(plan.requestedTo, T0 + c.to);
        EXPECT_EQ(plan.ok, std::string(c.errorCode).empty()) << plan.error;
        // An accepted plan's code has the empty name, so this line covers both outcomes.
        EXPECT_STREQ(spanErrorCodeName(plan.errorCode), c.errorCode);
        EXPECT_EQ(codes(plan), c.noteCodes);
        EXPECT_EQ(plan.gaps.size(), c.gaps);
        if (c.durationSecs >= 0) {
            // Epoch seconds near 1.8e9 step by about 2.4e-7 in a double, so a start such as T0 +
            // 1801.001 is not exact and lengths taken from it need a tolerance.
            EXPECT_NEAR(plan.durationSecs, c.durationSecs, 1e-6);
        }
        // The pieces are checked only for an accepted plan; for a refused one the error and the
        // notes are what counts.
        if (!plan.ok)
            continue;
        // No piece starts before the one before it ended, so no instant is taken twice.
        for (std::size_t i = 1; i < plan.pieces.size(); ++i)
            EXPECT_GE(plan.pieces[i].at, plan.pieces[i - 1].at + plan.pieces[i - 1].secs - 1e-6) << i;
    }
}

// A segment made `created` seconds after T0 (NaN: the file system keeps no such time).
SegmentProbe made(SegmentProbe p, double created)
{
    // NaN needs no branch of its own, as T0 + NaN is NaN again.
    p.created = T0 + created;
    return p;
}

// A transport stream timed by the stamps of its frames.
SegmentProbe stamped(SegmentProbe p)
{
    // segment() marks every ts as timed by its name, which pins it to that second. Clearing the
    // flag lets the plan move its start like that of the other formats.
    p.timedByName = false;
    return p;
}

// One row of the placement table. Every row expects an accepted plan, so there is no error code
// and no default for the last two fields.
struct PlaceCase {
    const char* what;
    std::vector<SegmentProbe> probes; // named for the second they were opened in
    double from;
    double to;
    // Lines up with the plan's own probes, not with the input: the row with an unreadable segment
    // gives three probes and expects two starts.
    std::vector<double> starts;       // where the plan's segments start, seconds after T0
    std::vector<std::string> noteCodes;
    std::size_t gaps;
    double durationSecs;
};

// A segment's audio starts up to a second after the time in its name (the writer names it for
// the second it opened it in). The plan places it where it really starts: the next segment's
// start less its length where it ran up to that one, else its file's creation time where that
// fits its name; so an export is as long as the time asked and each instant lies where it
// belongs.
TEST(ExportPlanTest, EachSegmentIsPlacedWhereItsAudioStarts)
{
    // In the first row 0 - 22.2 = -22.2 lies 0.8 s after the name's -23, so the segment is late
    // and there is no gap. The chain resolves from its end: 4 - 1.2 = 2.8, then 2.8 - 2.2 = 0.6.
    // With 3600.3 s before a start at 3600 the sum gives -0.3, ahead of the name, so the name
    // stands. A full second is not taken as a late start: 11 - 10 = 1 leaves the file's time 0.6
    // to decide, and a break from 10.6 to 11 remains.
    const PlaceCase cases[] = {
        {"a late start runs up to the hour", {segment("wav", -23, 22.2), segment("wav", 0, 3600)}, -10, 10,
         {-22.2, 0}, {"lateStart"}, 0, 20},
        {"the same in MP3", {segment("mp3", -23, 22.2), segment("mp3", 0, 3600)}, -10, 10, {-22.2, 0},
         {"lateStart"}, 0, 20},
        {"the same in Ogg", {segment("ogg", -23, 22.2), segment("ogg", 0, 3600)}, -10, 10, {-22.2, 0},
         {"lateStart"}, 0, 20},
        {"running up to the next outweighs the file's time", {made(segment("wav", -23, 22.2), -22.6),
         segment("wav", 0, 3600)}, -10, 10, {-22.2, 0}, {"lateStart"}, 0, 20},
        {"a chain of late starts", {segment("wav", 0, 2.2), segment("wav", 2, 1.2), segment("wav", 4, 10)}, 0, 6,
         {0.6, 2.8, 4}, {"lateStart", "lateStart"}, 0, 5.4},
        {"an unreadable segment between is passed over",
         {segment("wav", -23, 22.2), segment("wav", -1, 0.5, "it is empty"), segment("wav", 0, 3600)}, -10, 10,
         {-22.2, 0}, {"skipped", "lateStart"}, 0, 20},
        {"a segment longer than the time to the next starts at its name",
         {segment("wav", 0, 3600.3), segment("wav", 3600, 100)}, 3500, 3700, {0, 3600}, {}, 0, 200},
        {"the segment being written, its file made in its second", {made(segment("wav", -23, 15), -22.4)}, -20, -10,
         {-22.4}, {"lateStart"}, 0, 10},
        {"a file made a tick before its name", {made(segment("wav", -23, 15), -23.05)}, -20, -10, {-23.05}, {}, 0, 10},
        {"a copy made later starts at its name", {made(segment("wav", -23, 15), 86400)}, -20, -10, {-23}, {}, 0, 10},
        {"a file made two seconds after its name is not the writer's", {made(segment("wav", -23, 15), -21)}, -20,
         -10, {-23}, {}, 0, 10},
        {"no creation time", {made(segment("wav", -23, 15), NAN)}, -20, -10, {-23}, {}, 0, 10},
        {"a short break after a start placed by its file", {made(segment("wav", 0, 10), 0.6), segment("wav", 11, 10)},
         0, 21, {0.6, 11}, {"lateStart", "gapFilled"}, 1, 20.4},
        {"a break shorter than a millisecond is rounding",
         {made(segment("wav", 0, 10), 0.9995), segment("wav", 11, 10)}, 0, 21, {0.9995, 11}, {"lateStart"}, 0, 20},
        {"a short break in Ogg is joined", {made(segment("ogg", 0, 10), 0.6), segment("ogg", 11, 10)}, 0, 21,
         {0.6, 11}, {"lateStart", "gapKept"}, 1, 20},
        {"a transport stream takes its file's time and keeps its end", {made(segment("ts", 0, 3600), 0.7)}, 0, 3600,
         {0.7}, {"lateStart"}, 0, 3599.3},
        {"a transport stream timed by its name stays there", {segment("ts", -23, 23), segment("ts", 0, 3600)}, -10,
         10, {-23, 0}, {}, 0, 20},
        {"a transport stream timed by its frames' stamps runs up to the hour",
         {stamped(segment("ts", -23, 22.2)), segment("ts", 0, 3600)}, -10, 10, {-22.2, 0}, {"lateStart"}, 0, 20},
    };
    for (const PlaceCase& c : cases) {
        SCOPED_TRACE(c.what);
        const ExportPlan plan = planExport(c.probes, T0 + c.from, T0 + c.to, euRule);
        // A failed ASSERT leaves the whole test, so the rows after it are not run; the scoped
        // trace names the row that stopped it.
        ASSERT_TRUE(plan.ok) << plan.error;
        // Has to hold before the loop below indexes both lists with the same k.
        ASSERT_EQ(plan.probes.size(), c.starts.size());
        for (std::size_t k = 0; k < c.starts.size(); ++k)
            EXPECT_NEAR(plan.probes[k].start - T0, c.starts[k], 1e-6) << k;
        EXPECT_EQ(codes(plan), c.noteCodes);
        EXPECT_EQ(plan.gaps.size(), c.gaps);
        EXPECT_NEAR(plan.durationSecs, c.durationSecs, 1e-5);
        // Filled gaps are already part of durationSecs, kept ones are not, so only the kept ones
        // are added back. The Ogg row gives 20 + 0.4 = 20.4, which is 21 - 0.6.
        double joined = 0;
        for (const ExportGap& gap : plan.gaps)
            joined += gap.filled ? 0 : gap.to - gap.from;
        // The tolerance is a millisecond because a break shorter than that is not counted as a
        // gap: with a start at 0.9995 the span is 20.0005 s and the pieces last 20 s.
        EXPECT_NEAR(plan.to - plan.from, plan.durationSecs + joined, 0.001) << "the pieces fill the plan's span";
        // Each piece reads its segment from where the plan placed it.
        for (const ExportPiece& piece : plan.pieces)
            if (!piece.isGap) {
                // In the first row the range begins at -10 and the segment at -22.2, so reading
                // begins 12.2 s into the file. Counting from the name's -23 would give 13 and
                // shift the audio by 0.8 s. Gap pieces are left out because they read no segment.
                EXPECT_NEAR(piece.fromSecs, piece.at - plan.probes[piece.probeIndex].start, 1e-6);
            }
    }
}

TEST(ExportPlanTest, TextsNameTimesLengthsAndFormats)
{
    const auto plan = [](std::vector<SegmentProbe> probes, double from, double to) {
        return planExport(probes, T0 + from, T0 + to, euRule);
    };
    ExportPlan wav = plan({segment("wav", 0, 2400), segment("wav", 3600, 3600)}, 0, 7200);
    ASSERT_TRUE(wav.ok);
    // Audio of 2400 s, silence of 1200 s and audio of 3600 s. An ASSERT, since the lines below
    // index the middle piece.
    ASSERT_EQ(wav.pieces.size(), 3u);
    EXPECT_TRUE(wav.pieces[1].isGap);
    EXPECT_EQ(wav.pieces[1].frames, 1200u * 48000u);
    EXPECT_EQ(wav.pieces[1].probeIndex, 0u) << "silence takes the format of the audio before it";
    EXPECT_TRUE(wav.gaps[0].filled);
    EXPECT_EQ(wav.notes[0].text,
              "Nothing was recorded from 10:40:00 to 11:00:00 (0:20:00); that stretch is silence in the export.");
    EXPECT_EQ(wav.probes.size(), 2u);

    ExportPlan mp3 = plan({segment("mp3", 0, 2400), segment("mp3", 3600, 3600)}, 0, 7200);
    ASSERT_TRUE(mp3.ok);
    ASSERT_EQ(mp3.pieces.size(), 3u);
    // gapFrames counts MPEG frames of 1152 samples, where the WAV piece above counts sample
    // frames. The exact value is 45937.5, so rounding down would give one frame less.
    EXPECT_EQ(mp3.pieces[1].gapFrames, 45938u) << "44100 x 1200 / 1152 rounded";

    ExportPlan ts = plan({segment("ts", 0, 2400), segment("ts", 3600, 3600)}, 0, 7200);
    ASSERT_EQ(ts.notes.size(), 1u);
    EXPECT_EQ(ts.notes[0].text, "Nothing was recorded from 10:40:00 to 11:00:00 (0:20:00); this format cannot carry "
                                "silence, so the two parts are joined without it.");
    EXPECT_FALSE(ts.gaps[0].filled);

    // The recording covers 1.5 to 101.5 s of the 200 s asked, so both ends are trimmed and the
    // note on the start comes first.
    ExportPlan trimmed = plan({segment("wav", 1.5, 100)}, 0, 200);
    ASSERT_EQ(trimmed.notes.size(), 2u);
    EXPECT_DOUBLE_EQ(trimmed.notes[0].secs, 1.5);
    // Clock times in the texts drop the fraction: 10:00:01.5 reads 10:00:01 here and 10:01:41.5
    // reads 10:01:41 below, while secs keeps the exact 1.5.
    EXPECT_EQ(trimmed.notes[0].text, "Nothing was recorded before 10:00:01; the export starts there.");
    EXPECT_EQ(trimmed.notes[1].text, "Nothing was recorded after 10:01:41; the export ends there.");

    EXPECT_EQ(plan({segment("mp3", 0, 3600), segment("mp2", 3600, 3600)}, 0, 7200).error,
              "The recording format changes inside the range: MPEG-1 Layer III 44100 Hz 128 kbps until 11:00:00, "
              "then MPEG-1 Layer II 48000 Hz 256 kbps. Export the parts one at a time.");
    EXPECT_EQ(plan({segment("flac", 0, 3600)}, 0, 3600).error,
              "Cannot cut a '.flac' segment; export supports .wav, .mp3, .mp2, .ogg and .ts.");
    // The range ends on the next day, so its end is written with a date; the start goes without
    // one.
    EXPECT_EQ(plan({segment("wav", 0, 60)}, 3600, 86400 + 7200).error,
              "Nothing was recorded between 11:00:00 and 2026-10-08 12:00:00.");
    // The audio placed at 0.6 ends at 10.6 and the next begins at 11, which leaves 0.4 s to fill.
    ExportPlan late = plan({made(segment("wav", 0, 10), 0.6), segment("wav", 11, 10)}, 0, 21);
    ASSERT_EQ(late.notes.size(), 2u);
    EXPECT_EQ(late.notes[0].text, "The audio of 2026-10-07 10-00-00.wav starts 0.60 s after the time in its name; the "
                                  "export places it where it was recorded.");
    // The note carries both instants: a is where the audio was placed, b the time in the name.
    EXPECT_DOUBLE_EQ(late.notes[0].a, T0 + 0.6);
    EXPECT_DOUBLE_EQ(late.notes[0].b, T0);
    // The two clock times are cut to seconds and look a second apart, so the length in brackets is
    // what tells the real 0.40 s.
    EXPECT_EQ(late.notes[1].text,
              "Nothing was recorded from 10:00:10 to 10:00:11 (0.40 s); that stretch is silence in the export.");
    // 0.4 s x 48000 frames a second.
    EXPECT_EQ(late.pieces[1].frames, 19200u);
    ExportPlan skipped = plan({segment("wav", -60, 3600, "it cannot be opened"), segment("wav", 0, 60)}, 0, 60);
    ASSERT_EQ(skipped.notes.size(), 1u);
    EXPECT_EQ(skipped.notes[0].text, "Skipped 2026-10-07 09-59-00.wav: it cannot be opened");
    // For a skipped file, a is the start its name gives, even where that lies before the range.
    EXPECT_DOUBLE_EQ(skipped.notes[0].a, T0 - 60);
}

TEST(ExportPlanTest, AnAutumnEndInTheRepeatedHourIsReadAsItsLaterInstant)
{
    // 2026-10-25 02:30 CEST is 00:30 UTC; 02:15 read first (CEST) would be 00:15 UTC, before
    // the start, so the end is its second reading, 02:15 CET = 01:15 UTC.
    kit::ArchiveFixture fixture;
    // No recording is put into the fixture, so the plan ends in NothingRecorded. That is enough
    // here, as the resolved range is reported with a refused plan as well.
    ArchiveManager manager(fixture.settingsPtr(), euRule);
    const ExportPlan plan = manager.planExportSpan("ch1", SpanMediaKind::Audio, {2026, 10, 25, 2, 30, 0}, {2026, 10, 25, 2, 15, 0}, euRule);
    EXPECT_EQ(plan.errorCode, SpanErrorCode::NothingRecorded);
    EXPECT_EQ(plan.requestedFrom, kit::utcInstant("2026-10-25T00:30:00"));
    // The end comes out 45 minutes after the start, although its clock reading is 15 minutes
    // earlier.
    EXPECT_EQ(plan.requestedTo, kit::utcInstant("2026-10-25T01:15:00"));
}

TEST(ExportPlanTest, SizesCountWhatTheWriterPutsOut)
{
    // MPEG silence at 44.1 kHz, 128 kbit/s: 417, then 418 bytes as padding catches up; at 48
    // kHz every frame is 384 bytes.
    const MpegFrameHeader mp3 = segment("mp3", 0, 1).mpeg;
    // The object carries the padding accumulator from one next() to the following one, so the
    // sizes depend on how many frames came before.
    SilentMpegFrames run(mp3);
    // The accumulator gains 42300 of 44100 a frame: frames 1 and 25 go unpadded.
    bool padded = false;
    // 144 x 128000 / 44100 is 417 with 42300 left over. Each padded frame lowers the accumulator
    // by 1800: it holds 900 after frame 24, reaches 43200 in frame 25, still short of 44100, and
    // passes it again in frame 26.
    for (int frame = 1; frame <= 26; ++frame) {
        const std::uint32_t bytes = frame == 1 || frame == 25 ? 417 : 418;
        EXPECT_EQ(run.next(padded), bytes) << frame;
        EXPECT_EQ(padded, bytes == 418) << frame;
    }
    MpegFrameHeader at48k = mp3;
    at48k.sampleRate = 48000;
    // 144 x 128000 / 48000 is exactly 384, so nothing accumulates and no frame is padded.
    EXPECT_EQ(SilentMpegFrames::bytes(at48k, 25), 25u * 384u);
    std::vector<std::uint8_t> frame;
    // A new object starts with an empty accumulator, so its first frame is the unpadded one of 417
    // bytes.
    SilentMpegFrames(mp3).append(frame);
    ASSERT_EQ(frame.size(), 417u);
    EXPECT_EQ(frame[1] & 0x01, 0x01) << "protection bit: no CRC follows";
    // The padding bit has to agree with the length written, because a decoder works out from it
    // where the next frame begins.
    EXPECT_EQ(frame[2] & 0x02, 0x00);

    struct SizeCase {
        std::uint64_t frames;
        std::uint64_t size;
        bool rf64;
    };
    // The RIFF size field holds the data plus 36. 4294967258 + 36 = 4294967294 still fits; one
    // byte more gives 0xFFFFFFFF, the value RF64 uses as its marker, so the larger header of 80
    // bytes takes over from the one of 44.
    for (const SizeCase& c : {SizeCase {4294967258ull, 4294967258ull + 44, false},
                              SizeCase {4294967259ull, 4294967259ull + 80, true}}) {
        ExportPlan plan;
        plan.kind = SpanExportKind::Wav;
        plan.probes.push_back(segment("wav", 0, 1));
        // One byte a frame makes the frame count equal to the byte count, so the limit can be hit
        // to the byte.
        plan.probes.back().blockAlign = 1;
        ExportPiece silence;
        silence.isGap = true;
        silence.frames = c.frames;
        plan.pieces.push_back(silence);
        plan.computeSize();
        EXPECT_EQ(plan.sizeBytes, c.size);
        EXPECT_EQ(plan.rf64, c.rf64);
        EXPECT_TRUE(plan.sizeExact);
    }
    ExportPlan ogg = planExport({segment("ogg", 0, 100)}, T0, T0 + 50, euRule);
    ogg.probes[0].sizeBytes = 1000;
    // The plan was sized before the file size was put in, so the size has to be computed again. It
    // is an estimate by share of time: 1000 bytes x 50 s / 100 s = 500.
    ogg.computeSize();
    EXPECT_FALSE(ogg.sizeExact);
    EXPECT_EQ(ogg.sizeBytes, 500u);
}

TEST(ExportPlanTest, TheWavHeaderSwitchesToRf64PastFourGigabytes)
{
    // memcpy reads at offsets that need not be aligned. It keeps the host's byte order, so the
    // comparisons expect a little-endian machine, which is the order WAV fields are stored in.
    const auto u32 = [](const std::string& h, std::size_t at) {
        std::uint32_t v = 0;
        std::memcpy(&v, h.data() + at, 4);
        return v;
    };
    const auto u64 = [](const std::string& h, std::size_t at) {
        std::uint64_t v = 0;
        std::memcpy(&v, h.data() + at, 8);
        return v;
    };
    const std::string plain = buildWavHeader(1, 2, 48000, 24, 4294967258ull, 4294967258ull / 6);
    ASSERT_EQ(plain.size(), 44u);
    EXPECT_EQ(plain.substr(0, 4), "RIFF");
    // The data plus the 36 header bytes that follow this field.
    EXPECT_EQ(u32(plain, 4), 4294967294u);
    // 48000 frames x 2 channels x 3 bytes.
    EXPECT_EQ(u32(plain, 28), 288000u) << "bytes per second";
    EXPECT_EQ(plain[32], 6) << "block align";
    EXPECT_EQ(u32(plain, 40), 4294967258u);

    // The frame count is passed on its own and comes back unchanged at offset 36. It differs from
    // the data size divided by 8, so a count derived from the bytes would be noticed.
    const std::string big = buildWavHeader(3, 2, 48000, 32, 4294967259ull, 536870912ull);
    ASSERT_EQ(big.size(), 80u);
    EXPECT_EQ(big.substr(0, 4), "RF64");
    // The marker that sends a reader to the 64-bit sizes in ds64; the data chunk's size at offset
    // 76 carries it too.
    EXPECT_EQ(u32(big, 4), 0xFFFFFFFFu);
    EXPECT_EQ(big.substr(8, 8), "WAVEds64");
    EXPECT_EQ(u32(big, 16), 28u);
    // The whole file is the data plus 80 bytes, and this size leaves out the first 8.
    EXPECT_EQ(u64(big, 20), 4294967259ull + 72);
    EXPECT_EQ(u64(big, 28), 4294967259ull);
    EXPECT_EQ(u64(big, 36), 536870912ull);
    EXPECT_EQ(u32(big, 44), 0u);
    EXPECT_EQ(big.substr(48, 4), "fmt ") << "the fmt chunk follows ds64";
    EXPECT_EQ(big[56], 3);
    // 48000 frames x 2 channels x 4 bytes; the 8 bytes of one frame are the block align checked
    // next.
    EXPECT_EQ(u32(big, 64), 384000u);
    EXPECT_EQ(big[68], 8);
    EXPECT_EQ(big.substr(72, 4), "data");
    EXPECT_EQ(u32(big, 76), 0xFFFFFFFFu);
}

} // namespace
