// The span export's planner proper: from probed segments to pieces, gaps and notes, and the
// size of the file the writer makes of them.
#include "archive/ExportPlan.h"

#include "archive/SilentMpegFrames.h"
#include "core/WavFormat.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double kMaxSpanSecs = 604800;  // seven days
constexpr double kMinClipSecs = 0.001;   // shorter clips and gaps are rounding, not time
constexpr double kNoteSecs = 1;          // trims up to this are not worth a word
constexpr double kFrameEpsilon = 0.000001;
// Instants since 1970 held as doubles are rounded to about 1e-7 s: an offset that falls that
// little short of a whole frame is that frame.
constexpr double kFrameRounding = 0.05;
constexpr double kSkipWindowSecs = 3600.5;
// A segment's name is the second its writer opened it in: its audio starts up to a second
// later. The file system's clock may run a tick behind the writer's, and opening the file
// takes a moment of its own on a busy machine.
constexpr double kNamedSecond = 1;
constexpr double kCreatedEarlySecs = 0.1;
constexpr double kCreatedLateSecs = 2;
constexpr double kLateStartNoteSecs = 0.1; // the writer's own pace; later is worth a word

struct Candidate {
    std::size_t probe;
    double end; // usable end: capped at the next recorded segment's start
};

struct Clip {
    std::size_t probe;
    double from;
    double to;
};

ExportPlan refuse(ExportPlan plan, SpanErrorCode code, std::string error)
{
    plan.ok = false;
    plan.errorCode = code;
    plan.error = std::move(error);
    return plan;
}

std::string betweenText(const ExportPlan& plan, const UtcOffsetFn& fn)
{
    return "Nothing was recorded between " + formatLocalTime(plan.requestedFrom, plan.requestedFrom, fn) + " and "
           + formatLocalTime(plan.requestedTo, plan.requestedFrom, fn) + ".";
}

bool usable(const SegmentProbe& p)
{
    return p.problem.empty() && p.duration > 0;
}

// The segment recorded after segment i: the next usable one whose name starts later; none
// (the size of the list) when there is none.
std::size_t nextRecorded(const std::vector<SegmentProbe>& named, std::size_t i)
{
    for (std::size_t j = i + 1; j < named.size(); ++j)
        if (usable(named[j]) && named[j].start > named[i].start)
            return j;
    return named.size();
}

// Where each segment's audio starts. Its name gives the second the writer opened it in, so
// the audio starts in that second, up to a second after the name:
// - a segment that runs up to the next one (at its name it would end less than a second
//   before the next begins, or later) ended where the next began, as the writer closes one
//   and opens the next in the same step (the hour's rollover, a change of format): it
//   starts its length before the next, and not before its name;
// - otherwise it starts when its file was made, where the file system keeps that time and
//   it lies in the named second (a copy of the archive carries the copy's time);
// - otherwise at its name.
// Worked from the last segment back, so each follows the true start of the one after it. A
// transport stream whose length comes from its name and modification time, not from its
// time stamps, only takes its file's creation time, and its end stays where it was.
std::vector<SegmentProbe> placeAudio(const std::vector<SegmentProbe>& named)
{
    std::vector<SegmentProbe> placed = named;
    for (std::size_t i = named.size(); i-- > 0;) {
        SegmentProbe& p = placed[i];
        if (!usable(p))
            continue;
        const double name = named[i].start;
        const bool created = p.created >= name - kCreatedEarlySecs && p.created < name + kCreatedLateSecs;
        if (p.timedByName) {
            if (created && p.created - name < p.duration) {
                p.duration -= p.created - name;
                p.start = p.created;
            }
            continue;
        }
        const std::size_t next = nextRecorded(named, i);
        const double meets = next < named.size() ? placed[next].start - p.duration : INFINITY;
        if (meets < name + kNamedSecond)
            p.start = std::max(name, meets);
        else if (created)
            p.start = p.created;
    }
    return placed;
}

// A segment that runs on past the start of the next recorded one ends where that one begins.
double usableEnd(const std::vector<SegmentProbe>& named, const std::vector<SegmentProbe>& placed, std::size_t i)
{
    const double end = placed[i].start + placed[i].duration;
    const std::size_t next = nextRecorded(named, i);
    return next < named.size() ? std::min(end, placed[next].start) : end;
}

// The length of a gap as the operator reads it: hours, minutes and seconds, or the fraction
// of a second that it is.
std::string lengthText(double secs)
{
    return secs > 1 ? formatDuration(secs) : formatSeconds(secs);
}

// WAV audio: the whole frames of the clip, with `secs` following them. False when the clip
// holds no whole frame.
bool cutFrames(const SegmentProbe& probe, ExportPiece& piece)
{
    const double rate = probe.sampleRate;
    piece.startFrame = static_cast<std::uint64_t>(std::floor(std::max(0.0, piece.fromSecs) * rate + kFrameRounding));
    std::uint64_t end = probe.frames;
    if (piece.toSecs < probe.duration - kFrameEpsilon)
        end = std::min<std::uint64_t>(
            probe.frames, static_cast<std::uint64_t>(std::floor(std::max(0.0, piece.toSecs) * rate + kFrameRounding)));
    if (end <= piece.startFrame)
        return false;
    piece.frames = end - piece.startFrame;
    piece.secs = static_cast<double>(piece.frames) / rate;
    return true;
}

} // namespace

const char* spanErrorCodeName(SpanErrorCode code)
{
    switch (code) {
    case SpanErrorCode::None:
        break;
    case SpanErrorCode::BadRequest:
        return "badRequest";
    case SpanErrorCode::BadTime:
        return "badTime";
    case SpanErrorCode::Unavailable:
        return "unavailable";
    case SpanErrorCode::Internal:
        return "internal";
    case SpanErrorCode::EmptyRange:
        return "emptyRange";
    case SpanErrorCode::TooLong:
        return "tooLong";
    case SpanErrorCode::NothingRecorded:
        return "nothingRecorded";
    case SpanErrorCode::UnsupportedFormat:
        return "unsupportedFormat";
    case SpanErrorCode::FormatChange:
        return "formatChange";
    }
    return "";
}

ExportPiece silencePiece(const ExportPlan& plan, std::uint64_t probeIndex, double at, double secs)
{
    ExportPiece gap;
    gap.isGap = true;
    gap.probeIndex = probeIndex;
    gap.at = at;
    gap.secs = secs;
    const SegmentProbe& probe = plan.probes[probeIndex];
    if (plan.kind == SpanExportKind::Wav)
        gap.frames = static_cast<std::uint64_t>(std::nearbyint(probe.sampleRate * secs));
    else if (probe.mpeg.samplesPerFrame > 0)
        gap.gapFrames = static_cast<std::uint64_t>(std::nearbyint(probe.mpeg.sampleRate * secs / probe.mpeg.samplesPerFrame));
    return gap;
}

ExportPlan planExport(const std::vector<SegmentProbe>& named, double from, double to, const UtcOffsetFn& fn)
{
    ExportPlan plan;
    plan.requestedFrom = from;
    plan.requestedTo = to;
    if (!(to > from))
        return refuse(std::move(plan), SpanErrorCode::EmptyRange, "The end of the range must be after its start.");
    if (to - from > kMaxSpanSecs)
        return refuse(std::move(plan), SpanErrorCode::TooLong, "The range is longer than 7 days; export it in parts.");

    const std::vector<SegmentProbe> probes = placeAudio(named);
    std::vector<Candidate> candidates;
    for (std::size_t i = 0; i < probes.size(); ++i) {
        const SegmentProbe& p = probes[i];
        if (!p.problem.empty()) {
            if (p.start < to && p.start + kSkipWindowSecs > from)
                plan.notes.push_back({"skipped", p.start, 0, 0,
                                      "Skipped " + p.date + " " + p.name + "." + p.ext + ": " + p.problem});
            continue;
        }
        const double end = usableEnd(named, probes, i);
        if (p.duration > 0 && end > from && p.start < to)
            candidates.push_back({i, end});
    }
    if (candidates.empty())
        return refuse(std::move(plan), SpanErrorCode::NothingRecorded, betweenText(plan, fn));

    const SegmentProbe& first = probes[candidates.front().probe];
    if (first.kind == SpanExportKind::Unsupported)
        return refuse(std::move(plan), SpanErrorCode::UnsupportedFormat,
                      "Cannot cut a '." + first.ext + "' segment; export supports .wav, .mp3, .mp2, .ogg and .ts.");
    for (const Candidate& c : candidates) {
        const SegmentProbe& p = probes[c.probe];
        if (p.kind != first.kind || p.ext != first.ext || p.format != first.format)
            return refuse(std::move(plan), SpanErrorCode::FormatChange,
                          "The recording format changes inside the range: " + first.format + " until "
                              + formatLocalTime(p.start, from, fn) + ", then " + p.format
                              + ". Export the parts one at a time.");
    }
    plan.kind = first.kind;
    plan.ext = first.ext;
    plan.signature = first.format;
    const bool filling = plan.kind == SpanExportKind::Wav || plan.kind == SpanExportKind::Mpeg;

    // No audio is ever taken twice: each clip begins where the previous one ended.
    std::vector<Clip> clips;
    double cursor = from;
    for (const Candidate& c : candidates) {
        const double clipFrom = std::max(cursor, probes[c.probe].start);
        const double clipTo = std::min(c.end, to);
        if (clipTo - clipFrom >= kMinClipSecs) {
            clips.push_back({c.probe, clipFrom, clipTo});
            cursor = clipTo;
        }
    }
    if (clips.empty())
        return refuse(std::move(plan), SpanErrorCode::NothingRecorded, betweenText(plan, fn));

    plan.from = clips.front().from;
    plan.to = clips.back().to;
    if (plan.from - plan.requestedFrom > kNoteSecs)
        plan.notes.push_back({"trimmedStart", plan.from, plan.requestedFrom, plan.from - plan.requestedFrom,
                              "Nothing was recorded before " + formatLocalTime(plan.from, from, fn)
                                  + "; the export starts there."});
    if (plan.requestedTo - plan.to > kNoteSecs)
        plan.notes.push_back({"trimmedEnd", plan.to, plan.requestedTo, plan.requestedTo - plan.to,
                              "Nothing was recorded after " + formatLocalTime(plan.to, from, fn)
                                  + "; the export ends there."});

    for (std::size_t k = 0; k < clips.size(); ++k) {
        const Clip& clip = clips[k];
        const SegmentProbe& probe = probes[clip.probe];
        ExportPiece piece;
        piece.probeIndex = plan.probes.size();
        piece.at = clip.from;
        piece.secs = clip.to - clip.from;
        piece.fromSecs = clip.from - probe.start;
        piece.toSecs = clip.to - probe.start;
        if (plan.kind == SpanExportKind::Wav && !cutFrames(probe, piece))
            continue;
        // Any stretch without audio between two parts is named, however short: left out
        // unnoticed, it would shorten the export and move everything after it.
        if (k > 0 && !plan.probes.empty()) {
            const double previousEnd = clips[k - 1].to;
            const double gap = clip.from - previousEnd;
            if (gap >= kMinClipSecs) {
                plan.gaps.push_back({previousEnd, clip.from, filling});
                plan.notes.push_back(
                    {filling ? "gapFilled" : "gapKept", previousEnd, clip.from, gap,
                     "Nothing was recorded from " + formatLocalTime(previousEnd, from, fn) + " to "
                         + formatLocalTime(clip.from, from, fn) + " (" + lengthText(gap) + "); "
                         + (filling ? "that stretch is silence in the export."
                                    : "this format cannot carry silence, so the two parts are joined without it.")});
                if (filling)
                    plan.pieces.push_back(silencePiece(plan, plan.probes.size() - 1, previousEnd, gap));
            }
        }
        const double late = probe.start - named[clip.probe].start;
        if (late >= kLateStartNoteSecs)
            plan.notes.push_back({"lateStart", probe.start, named[clip.probe].start, late,
                                  "The audio of " + probe.date + " " + probe.name + "." + probe.ext + " starts "
                                      + formatSeconds(late)
                                      + " after the time in its name; the export places it where it was recorded."});
        plan.probes.push_back(probe);
        plan.pieces.push_back(piece);
    }
    for (const ExportPiece& piece : plan.pieces)
        plan.durationSecs += piece.secs;
    if (plan.pieces.empty())
        return refuse(std::move(plan), SpanErrorCode::NothingRecorded, "Nothing was recorded in that range.");
    plan.ok = true;
    return plan;
}

void ExportPlan::computeSize()
{
    sizeExact = true;
    rf64 = false;
    sizeBytes = 0;
    switch (kind) {
    case SpanExportKind::Wav: {
        const std::uint64_t block = probes.empty() ? 1 : probes.front().blockAlign;
        std::uint64_t frameCount = 0;
        for (const ExportPiece& piece : pieces)
            frameCount += piece.frames;
        const std::uint64_t dataBytes = block * frameCount;
        rf64 = wavNeedsRf64(dataBytes);
        sizeBytes = dataBytes + (rf64 ? kRf64HeaderBytes : kWavHeaderBytes);
        return;
    }
    case SpanExportKind::Mpeg:
    case SpanExportKind::Ts:
        for (const ExportPiece& piece : pieces) {
            if (piece.isGap)
                sizeBytes += SilentMpegFrames::bytes(probes[piece.probeIndex].mpeg, piece.gapFrames);
            else if (piece.byteEnd > piece.byteStart)
                sizeBytes += piece.byteEnd - piece.byteStart;
        }
        return;
    default:
        sizeExact = false;
        for (const ExportPiece& piece : pieces) {
            const SegmentProbe& probe = probes[piece.probeIndex];
            if (!piece.isGap && probe.duration > 0)
                sizeBytes += static_cast<std::uint64_t>((piece.toSecs - piece.fromSecs)
                                                        * static_cast<double>(probe.sizeBytes) / probe.duration);
        }
    }
}
