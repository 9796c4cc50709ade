#pragma once
#include "archive/ArchiveLocalTime.h"
#include "archive/SegmentProbe.h"

#include <cstdint>
#include <string>
#include <vector>

// One stretch of an export file, in output order: audio taken from one segment, or silence
// (WAV and MPEG audio only) standing for a stretch in which nothing was recorded.
struct ExportPiece {
    bool isGap = false;
    std::uint64_t probeIndex = 0; // into ExportPlan::probes; silence: the audio before it
    double at = 0;                // instant at which the piece starts
    double secs = 0;
    double fromSecs = 0;          // offsets into the segment (0 for silence)
    double toSecs = 0;
    std::uint64_t startFrame = 0; // WAV audio
    std::uint64_t frames = 0;     // WAV audio, or WAV silence
    std::uint64_t byteStart = 0;  // MPEG audio and MPEG-TS
    std::uint64_t byteEnd = 0;    // exclusive
    std::uint64_t gapFrames = 0;  // MPEG silence: silent frames
    bool oggStreamStart = false;  // Ogg: begins a logical stream (its header packets differ from the piece's before)
};

// A stretch without recording between two used segment parts.
struct ExportGap {
    double from = 0;
    double to = 0;
    bool filled = false; // the output carries silence there
};

// A message for the operator. `a`, `b` and `secs` mean what the code says (0 where unused):
// "skipped" a = the segment's start; "trimmedStart" a = from, b = requested from;
// "trimmedEnd" a = to, b = requested to; "gapFilled"/"gapKept" and "unreadable" a and b the
// stretch's ends; secs the length of the trim or the stretch; "keyframeStart" (video) a = the
// keyframe the export starts at, b = where it would have started, secs = b - a (negative
// when the keyframe comes later); "lateStart" a = where a segment's audio starts, b = the
// time in its name, secs = a - b.
struct ExportNote {
    std::string code;
    double a = 0;
    double b = 0;
    double secs = 0;
    std::string text;
};

// Which segments of a channel a span export takes.
enum class SpanMediaKind {
    Audio,
    Video,
};

// Why a span export is refused: the query's problems, the service's, and the planner's.
enum class SpanErrorCode {
    None,
    BadRequest,
    BadTime,
    Unavailable,
    Internal,
    EmptyRange,
    TooLong,
    NothingRecorded,
    UnsupportedFormat,
    FormatChange,
};

// The code as the web UI receives it ("badRequest", "nothingRecorded", ...); "" for None.
const char* spanErrorCodeName(SpanErrorCode code);

// The plan of one export of a local-time span of one channel: which part of which segment
// goes into the file, in order, what fills the stretches in between, and what the operator
// is told. A plain value. Refused plans (ok false) carry errorCode, error, the requested
// span and the notes made before the refusal.
struct ExportPlan {
    bool ok = false;
    std::string error;
    SpanErrorCode errorCode = SpanErrorCode::None; // EmptyRange, TooLong, NothingRecorded, UnsupportedFormat or FormatChange
    SpanExportKind kind = SpanExportKind::Unsupported;
    std::string ext;
    std::string signature; // format text of the first usable segment
    double requestedFrom = 0;
    double requestedTo = 0;
    double from = 0; // start of the first part that holds audio
    double to = 0;   // end of the last used segment part
    double durationSecs = 0;
    std::vector<SegmentProbe> probes; // one per audio piece, in piece order
    std::vector<ExportPiece> pieces;
    std::vector<ExportGap> gaps;      // every stretch without audio between two parts, in order
    std::vector<ExportNote> notes;
    bool rf64 = false;
    std::uint64_t sizeBytes = 0;
    bool sizeExact = false;

    // Fills sizeBytes, sizeExact and rf64 from the pieces: the exact bytes the writer puts
    // out for WAV, MPEG audio and MPEG-TS, an estimate for Ogg (whose clips carry header
    // pages of their own).
    void computeSize();
};

// Plans [from, to) over probed segments sorted by date, name and extension, without sizes
// or byte ranges. Their `start` is the time in their names; the plan's probes carry where
// each one's audio really starts (the next segment's start less its length where it ran
// up to it, else its file's creation time where that fits its name), and its pieces lie
// there. Pure: reads no file, logs nothing, throws nothing (fn must not be empty).
ExportPlan planExport(const std::vector<SegmentProbe>& probes, double from, double to, const UtcOffsetFn& fn);

// A silence piece of `secs` at `at` in the format of the plan's probe `probeIndex`: WAV frames
// or silent MPEG frames at that segment's rate, rounded to the nearest (ties to even).
ExportPiece silencePiece(const ExportPlan& plan, std::uint64_t probeIndex, double at, double secs);
