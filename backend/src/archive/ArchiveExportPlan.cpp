// The span export's planning over the archive: list and probe the segments a local-time span
// touches, plan them, find the bytes of each MPEG audio and MPEG-TS piece, and size the file.
#include "archive/ArchiveManager.h"

#include "archive/ArchiveNames.h"
#include "archive/TsKeyframeIndex.h"
#include "platform/FileCreationTime.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <optional>
#include <tuple>

namespace {

constexpr std::size_t kListLimit = 100000;
constexpr int kMaxDates = 16;
constexpr double kProbeWindowSecs = 14400; // a segment that starts earlier cannot reach `from`
constexpr double kMaxSpanSecs = 604800;
constexpr double kOggNoteSecs = 0.01; // less is the decoder's own rounding

std::string dateText(const CivilDate& d)
{
    char text[32];
    std::snprintf(text, sizeof text, "%04lld-%02d-%02d", static_cast<long long>(d.year), d.month, d.day);
    return text;
}

CivilDate localDate(double t, const UtcOffsetFn& fn)
{
    const LocalTimeParts parts = epochToLocalFields(t, fn);
    return {parts.year, parts.month, parts.day};
}

void probe(SegmentProbe& p)
{
    switch (p.kind) {
    case SpanExportKind::Wav:
        return p.probeWav();
    case SpanExportKind::Mpeg:
        return p.probeMpeg();
    case SpanExportKind::Ogg:
        return p.probeOgg();
    case SpanExportKind::Ts:
        p.probeTs();
        return p.timeTsByStamps();
    default:
        p.duration = nominalSegmentSeconds(p.name);
        p.format = p.ext;
    }
}

// A listed segment as it stands on disk now (its size read again: it may still grow), probed
// through `file`, the segment opened as the archive's routes open it; a segment that could
// not be opened so is not read at all.
SegmentProbe probedSegment(const SegmentEntry& e, double start, platform::ReadOnlyFile file)
{
    SegmentProbe p;
    p.path = e.path;
    p.date = e.date;
    p.name = e.name;
    p.ext = e.ext;
    p.kind = exportKindOf(p.ext);
    p.start = start;
    p.sizeBytes = static_cast<std::uint64_t>(std::max<std::int64_t>(0, e.sizeBytes));
    if (!file.isOpen()) {
        p.problem = "it cannot be opened";
        return p;
    }
    p.sizeBytes = file.size();
    p.file = std::make_shared<const platform::ReadOnlyFile>(std::move(file));
    p.created = platform::fileCreationTime(p.readPath());
    probe(p);
    return p;
}

std::string segmentLabel(const SegmentProbe& p)
{
    return p.date + " " + p.name + "." + p.ext;
}

// The stretch of a piece whose bytes could not be found is not lost in silence: the operator
// is told, MPEG audio carries silence in its place (so later audio keeps its time) and a
// transport stream leaves it out, as it does every gap.
void markUnreadable(ExportPlan& plan, const ExportPiece& piece, const UtcOffsetFn& fn)
{
    const bool filling = plan.kind == SpanExportKind::Mpeg;
    const double from = piece.at;
    const double to = piece.at + piece.secs;
    const ExportGap gap {from, to, filling};
    plan.gaps.insert(std::upper_bound(plan.gaps.begin(), plan.gaps.end(), gap,
                                      [](const ExportGap& a, const ExportGap& b) { return a.from < b.from; }),
                     gap);
    plan.notes.push_back({"unreadable", from, to, piece.secs,
                          "The audio of " + segmentLabel(plan.probes[piece.probeIndex]) + " from "
                              + formatLocalTime(from, plan.requestedFrom, fn) + " to "
                              + formatLocalTime(to, plan.requestedFrom, fn) + " (" + formatDuration(piece.secs)
                              + ") cannot be found in the file; "
                              + (filling ? "that stretch is silence in the export." : "the export leaves it out.")});
}

bool findBytes(const ExportPlan& plan, ExportPiece& piece)
{
    const SegmentProbe& p = plan.probes[piece.probeIndex];
    std::ifstream in(p.readPath(), std::ios::binary);
    if (!in)
        return false;
    ByteRange range;
    const bool found = plan.kind == SpanExportKind::Mpeg
                           ? mpegByteRange(in, p.sizeBytes, p.duration, piece.fromSecs, piece.toSecs, range, nullptr)
                           : tsByteRange(in, p.sizeBytes, p.duration, piece.fromSecs, piece.toSecs, range, nullptr);
    if (!found)
        return false;
    piece.byteStart = range.begin;
    piece.byteEnd = range.end;
    return true;
}

// A transport stream decodes only from a keyframe (its pictures refer to the parameter sets
// and pictures before them): the export starts at the keyframe at or before its first
// piece's start or, with none before it in that file, at the first one after it when
// pictures lie between, and a "keyframeStart" note says where (a the new start, b the old,
// secs how much earlier: negative for later). A stream in which no keyframe can be found
// starts where it was cut.
void startAtKeyframe(ExportPlan& plan, const UtcOffsetFn& fn)
{
    ExportPiece& first = plan.pieces.front();
    const SegmentProbe& p = plan.probes[first.probeIndex];
    const std::uint64_t start = TsKeyframeIndex::decodableStart(p.readPath(), p.sizeBytes, first.byteStart);
    if (start == first.byteStart || start >= first.byteEnd || p.sizeBytes == 0)
        return;
    // Placed in time as the planner placed the piece: the file's length spread over its bytes.
    const double fromSecs = static_cast<double>(start) / static_cast<double>(p.sizeBytes) * p.duration;
    const double earlier = first.fromSecs - fromSecs;
    const double was = first.at;
    first.byteStart = start;
    first.fromSecs = fromSecs;
    first.at -= earlier;
    first.secs += earlier;
    const std::string text = earlier > 0
        ? "The video starts at the keyframe at " + formatLocalTime(first.at, plan.requestedFrom, fn) + ", "
            + formatSeconds(earlier) + " before " + formatLocalTime(was, plan.requestedFrom, fn)
            + ", so that its first pictures decode."
        : "The video starts at the first keyframe of " + segmentLabel(p) + ", at "
            + formatLocalTime(first.at, plan.requestedFrom, fn) + ", " + formatSeconds(-earlier) + " after "
            + formatLocalTime(was, plan.requestedFrom, fn) + "; the pictures before it cannot be decoded.";
    plan.notes.push_back({"keyframeStart", first.at, was, earlier, text});
}

// The span of the plan's pieces and its length, from the pieces.
void measure(ExportPlan& plan)
{
    plan.from = plan.pieces.front().at;
    plan.to = plan.pieces.back().at + plan.pieces.back().secs;
    plan.durationSecs = 0;
    for (const ExportPiece& piece : plan.pieces)
        plan.durationSecs += piece.secs;
}

// Ogg Vorbis is cut in whole pages, so each piece holds the audio of the pages that cover the
// stretch asked of it, a little more at its ends (a page of silence can hold a second). Each
// piece is timed by what its pages hold, so that the plan's ends and length are the file's,
// and an "oggPages" note says how much more than asked the export holds (a the plan's
// start, b its end, secs the difference). A piece that cannot be cut keeps its time: the
// writer fails on it and says why.
//
// Pieces whose segments carry the same header packets (written with the same encoder
// settings) go on in one logical stream; where they differ, the export goes on as the next
// stream of a chain, and an "oggStreams" note says so (a where the new stream starts).
void timeOggPages(ExportPlan& plan, const UtcOffsetFn& fn)
{
    const double asked = plan.durationSecs;
    std::optional<std::string> headersBefore;
    for (ExportPiece& piece : plan.pieces) {
        const SegmentProbe& p = plan.probes[piece.probeIndex];
        ClipCut cut(ClipCut::Kind::Ogg, p.path, fn, p.file);
        if (!cut.plan(piece.fromSecs, piece.toSecs, nullptr))
            continue;
        const ClipCut::Reach reach = cut.oggReach();
        piece.at = p.start + reach.fromSecs;
        piece.secs = reach.toSecs - reach.fromSecs;
        const std::string headers = cut.oggHeaders();
        piece.oggStreamStart = !headersBefore || headers != *headersBefore;
        if (headersBefore && piece.oggStreamStart)
            plan.notes.push_back({"oggStreams", piece.at, 0, 0,
                                  "The segment from " + formatLocalTime(piece.at, plan.requestedFrom, fn)
                                      + " was written with other encoder settings than the one before: the export "
                                        "goes on there as a new Ogg stream of a chain, which some players do not read "
                                        "(ffmpeg stops at the first)."});
        headersBefore = headers;
    }
    measure(plan);
    const double more = plan.durationSecs - asked;
    if (std::abs(more) >= kOggNoteSecs)
        plan.notes.push_back({"oggPages", plan.from, plan.to, more,
                              "Ogg Vorbis is cut at its pages: the export runs from "
                                  + formatLocalTime(plan.from, plan.requestedFrom, fn) + " to "
                                  + formatLocalTime(plan.to, plan.requestedFrom, fn) + ", " + formatSeconds(more)
                                  + (more > 0 ? " more" : " less") + " than the stretch asked."});
}

// Finds every audio piece's bytes; a piece whose bytes cannot be found is marked and
// becomes silence (MPEG audio) or drops out (MPEG-TS), and its probe leaves the plan. False
// when no audio is left.
bool findByteRanges(ExportPlan& plan, const UtcOffsetFn& fn)
{
    std::vector<ExportPiece> pieces;
    std::vector<SegmentProbe> probes;
    for (const ExportPiece& original : plan.pieces) {
        ExportPiece piece = original;
        if (!piece.isGap && !findBytes(plan, piece)) {
            markUnreadable(plan, piece, fn);
            if (plan.kind != SpanExportKind::Mpeg)
                continue;
            piece = silencePiece(plan, original.probeIndex, original.at, original.secs);
        }
        if (!piece.isGap) {
            probes.push_back(plan.probes[original.probeIndex]);
            piece.probeIndex = probes.size() - 1;
        }
        pieces.push_back(piece);
    }
    // Silence takes its frames from the audio before it, or after it when it comes first.
    std::uint64_t audio = 0;
    for (ExportPiece& piece : pieces) {
        if (piece.isGap)
            piece.probeIndex = audio;
        else
            audio = piece.probeIndex;
    }
    plan.pieces = std::move(pieces);
    plan.probes = std::move(probes);
    if (plan.probes.empty())
        return false;
    if (plan.kind == SpanExportKind::Ts)
        startAtKeyframe(plan, fn);
    measure(plan);
    return true;
}

} // namespace

ExportPlan ArchiveManager::planExportSpan(const std::string& channelId, SpanMediaKind mediaKind,
                                          const LocalTimeFields& fromFields, const LocalTimeFields& toFields,
                                          const UtcOffsetFn& fn) const
{
    const double from = localToEpoch(fn, fromFields, false);
    double to = localToEpoch(fn, toFields, false);
    if (!(to > from))
        to = std::max(to, localToEpoch(fn, toFields, true));

    std::vector<SegmentProbe> probes;
    if (to > from && to - from <= kMaxSpanSecs) {
        const bool video = mediaKind == SpanMediaKind::Video;
        std::vector<SegmentEntry> entries;
        const std::string lastDate = dateText(localDate(to, fn));
        const CivilDate first = localDate(from, fn);
        std::int64_t day = daysFromCivil(first.year, first.month, first.day);
        for (int n = 0; n < kMaxDates; ++n, ++day) {
            const std::string date = dateText(civilFromDays(day));
            for (SegmentEntry& e : listSegments(channelId, date, kListLimit))
                if (e.isVideo == video)
                    entries.push_back(std::move(e));
            if (!(date < lastDate))
                break;
        }
        std::sort(entries.begin(), entries.end(), [](const SegmentEntry& a, const SegmentEntry& b) {
            return std::tie(a.date, a.name, a.ext) < std::tie(b.date, b.name, b.ext);
        });
        std::vector<std::pair<std::string, std::string>> names;
        for (const SegmentEntry& e : entries)
            names.emplace_back(e.date, e.name);
        const std::vector<double> starts = segmentStartTimes(names, fn);
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const double start = starts[i];
            if (!std::isfinite(start) || !(start < to) || !(start > from - kProbeWindowSecs))
                continue;
            probes.push_back(probedSegment(entries[i], start, openArchiveFile(entries[i].path, ArchiveFileName::Segment)));
        }
    }

    ExportPlan plan = planExport(probes, from, to, fn);
    if (!plan.ok)
        return plan;
    if (plan.kind == SpanExportKind::Ogg)
        timeOggPages(plan, fn);
    if ((plan.kind == SpanExportKind::Mpeg || plan.kind == SpanExportKind::Ts) && !findByteRanges(plan, fn)) {
        plan.ok = false;
        plan.errorCode = SpanErrorCode::NothingRecorded;
        plan.error = "Nothing was recorded in that range.";
        return plan;
    }
    plan.computeSize();
    return plan;
}

std::vector<double> ArchiveManager::segmentDurations(const std::vector<SegmentEntry>& entries) const
{
    // The start instants need the names in ascending order (the repeated hour of a clock change).
    std::vector<std::size_t> order(entries.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return std::tie(entries[a].date, entries[a].name) < std::tie(entries[b].date, entries[b].name);
    });
    std::vector<std::pair<std::string, std::string>> names;
    for (std::size_t i : order)
        names.emplace_back(entries[i].date, entries[i].name);
    const std::vector<double> starts = segmentStartTimes(names, utcOffset);
    std::vector<double> durations(entries.size(), 0);
    for (std::size_t k = 0; k < order.size(); ++k) {
        const SegmentEntry& entry = entries[order[k]];
        const SegmentProbe p = probedSegment(entry, starts[k], openArchiveFile(entry.path, ArchiveFileName::Segment));
        durations[order[k]] = p.problem.empty() ? p.duration : 0;
    }
    return durations;
}
