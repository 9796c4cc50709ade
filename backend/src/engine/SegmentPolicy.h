#pragma once
#include "engine/CaptureFormat.h"
#include "engine/Clock.h"

#include <chrono>
#include <cstdint>
#include <vector>

// The rules of a channel's segment file, as one pure function: given the segment's state, an
// event of the writer thread, the time and the outcomes of what was carried out so far, it
// returns what to do with the file and the state afterwards. It reads no clock or file and
// logs nothing; engine/SegmentLife carries its actions out against the writer.
//
// The rules: a segment opens when recording audio finds none open (at most once per open
// interval, and not while a failing volume has no room for one), rolls over at every local
// clock hour (named HH-00-00; the repeated autumn hour is an hour of its own), is replaced
// when the wall clock is stepped (the wall clock moves against the steady clock the audio
// is timed by: a time service's correction after boot, an operator's) by one named for the
// time of its first frame on the new clock, survives
// failed writes by reopening the file and gives it up after five, and closes when the format
// changes, the recording stops or the channel ends. The audio that failed writes lost is put
// back as silence before the next live samples, so that what follows sits at its time; an
// outage longer than the outage limit closes the segment instead, and the audio after it
// starts a new one named for the moment it can be written. Silence goes in only where it
// leaves the live audio at least as much room again; where it does not fit, the segment ends.
//
// What a source reports to the policy: the frames it delivered, in the order it delivered
// them (written when they come, however late: late audio is not missing audio), and the
// frames it knows it never delivered -- a gap, from where its audio ended to where the audio
// after it begins (its stream stopped or was suspended, its own timestamps jumped) -- at the
// place in that order where they were missing (a SourceGap before the audio that follows).
// Silence then stands only where the source itself had a gap. A source that cannot tell its
// gaps is padded by the clock instead (Padding::ToClock): while it gives nothing, the file
// follows the steady time it has been open, and a pause it comes back from is filled before
// its audio.
//
// How it is driven: every event gives a plan, its actions in order. Four kinds of action have
// an outcome (an open, a write, a reopen, a look at the volume's free room); the plan assumes
// each succeeds. The executor carries the actions out and gives the outcome of every one of
// those, in order; when one differs from what was assumed, it asks for the plan of the same
// event again with the outcomes so far. That plan agrees with the first up to that action
// (the function is deterministic) and goes on from what really happened. The state of the
// plan that was carried out to its end is the segment's state from then on.

enum class Padding {
    FromSource, // silence only for the gaps the source reports
    ToClock,    // the file follows the steady time it has been open
};

struct SegmentRules {
    // The format word, WAV bit depth and bit rate every segment is opened with, for the room
    // a second of it takes on the volume.
    CaptureFormat configured;
    Padding padding = Padding::FromSource;
    std::chrono::milliseconds openInterval{1000};        // between first-segment opens
    std::chrono::milliseconds reopenInterval{2000};      // between reopens of a failing file
    std::chrono::milliseconds outageLimit{10000};        // of failing writes, before the segment closes
    std::chrono::milliseconds missingLogInterval{60000}; // between "audio missing" lines
    // A change of the wall clock against the steady clock between two passes beyond this is
    // a step of the wall clock.
    std::chrono::milliseconds clockStepLimit{2000};
};

// The time of an event. segmentFrames: the frames in the open segment as its writer counts
// them (0 with none open).
struct SegmentTime {
    std::int64_t ticks = 0;    // wall clock
    std::int64_t steadyMs = 0; // steady clock
    // The wall clock less the steady clock, in ms, read together (not the pass's `ticks`,
    // which a held-up thread may have read long before).
    std::int64_t wallLeadMs = 0;
    LocalDateTime local;       // of ticks
    std::uint64_t segmentFrames = 0;
};

struct SegmentEvent {
    enum class Kind {
        Format,         // the capture format is `rate` Hz, `channels` channels
        Pass,           // a pass begins, while recording: the hour's rollover, a clock step
        Pad,            // a pass's padding step: `recording`, `noAudio`, `frames` not yet written
        SourceGap,      // `frames` the source never delivered, before what it delivers next
        GapEnded,       // the source's audio came back after a gap
        Quiet,          // blocks came after `quietMs` without any
        Audio,          // `frames` of live audio; `recording`: a closed segment may open for them
        StopWriting,    // recording was switched off
        Close,          // the channel ends
        ForgetProblems, // recording is off: a problem of the segment is one no more
    };
    Kind kind = Kind::Pass;
    std::int64_t frames = 0;
    bool recording = false;
    bool noAudio = false; // the source has given nothing for the no-audio time
    int rate = 0;
    int channels = 0;
    std::int64_t quietMs = 0;
};

// What a plan's actions say to the log and the channel's problem.
enum class SegmentNote {
    Started,           // a first segment opened (a: rate, b: channels)
    RolledOver,        // at the hour (a: the hour)
    RollOverFailed,    // the rollover's open (a: 1 for a clock step's) failed: the pass's audio is discarded
    ClockStepped,      // the wall clock was stepped by a ms: the segment closes
    SteppedOver,       // the segment after a clock step opened
    OpenProblem,       // an open failed: the problem is the open's
    OpenFailed,        // the line of a failed first open, at attempts 1, 30, 60 ... (a: the attempt)
    OpenProblemCleared,
    WaitingForRoom,    // no new segment while the volume has no room (once until it has)
    FormatChanged,     // closing the segment (a, b: old rate, channels; c, d: new)
    WriteFailed,       // the first failed write: the problem is the write's
    WriteRecovered,    // a write worked after failed ones (a: how many)
    WriteProblemCleared,
    Reopened,          // the failing file was reopened
    Abandoned,         // it cannot be reopened after a: failed writes
    OutageClosed,      // writes failed for `seconds`: the segment closes (the problem says so)
    NoRoomForSilence,  // `seconds` of silence do not fit beside the live audio: the segment closes
    PaddingStarted,    // silence is padding the file (once per spell)
    PaddingEnded,
    GapCounted,        // a gap was filled in the open segment, for the next MissingAudio
    MissingAudio,      // a: gaps, `seconds` in all, since the last such line
    StoppedWriting,    // recording off: the segment closed
    ProblemsForgotten,
};

struct SegmentAction {
    enum class Kind {
        Open,      // a new segment named for `at` (hourAligned: HH-00-00 of its hour first)
        Write,     // the event's live audio, `frames` of it
        Zeros,     // `frames` of silence (`zeros` says for what)
        Reopen,    // the failing file, to append to it
        CheckRoom, // whether the volume has `bytes` free: of the segment's folder, or (forNewSegment) the archive root's
        Close,     // the open segment
        Note,      // `note`, with its figures
        Discard,   // the pass's audio is neither written nor metered
    };
    enum class Zeros { Restore, Gap, Clock };
    Kind kind = Kind::Note;
    bool hourAligned = false;
    std::int64_t at = 0;
    std::int64_t frames = 0;
    Zeros zeros = Zeros::Gap;
    std::uint64_t bytes = 0;
    bool forNewSegment = false;
    SegmentNote note = SegmentNote::Started;
    std::int64_t a = 0, b = 0, c = 0, d = 0;
    double seconds = 0;

    // Open, Write, Zeros, Reopen and CheckRoom have an outcome.
    bool hasOutcome() const;
};

// The outcome of an action that has one. Assumed: ok, and every frame written.
struct SegmentOutcome {
    bool ok = true;          // Open, Reopen, CheckRoom
    std::int64_t kept = 0;   // Write, Zeros: the frames that reached the file
    std::uint64_t segmentFrames = 0; // Write, Zeros, Reopen: the frames in the file afterwards
};

// The segment's state between events: a plain value.
struct SegmentState {
    int rate = 48000;
    int channels = 2;
    bool open = false;
    std::int64_t segmentStart = 0; // wall clock of its open
    std::int64_t openedSteadyMs = 0;
    std::uint64_t segmentFrames = 0;
    int segmentHour = -1;     // local hour it was opened in (or rolled over to)
    int segmentUtcOffset = 0; // the zone's offset then
    std::int64_t wallLeadMs = 0; // the wall clock less the steady clock at the last pass or open
    bool wallLeadKnown = false;
    unsigned openAttempts = 0;  // failed opens since the last that worked
    unsigned writeFailures = 0; // since the last write that worked
    std::int64_t lastOpenAttempt = 0;
    std::int64_t lastReopenAttempt = 0;
    // Frames that failed writes lost from the open segment (a source's gap behind them too),
    // put back as silence before the live ones, and since when (steady).
    std::int64_t lostFrames = 0;
    std::int64_t lostSinceMs = 0;
    bool reopenOwed = false;  // a write failed and no reopen has worked since
    bool roomMissing = false; // the volume had no room for putting them back
    bool gapSeen = false;     // the source paused since the gap was last looked at
    std::uint64_t silenceFrames = 0; // every kind of padding, since the start
    bool paddingActive = false;
    bool waitingForRoom = false;
    bool openProblem = false;
    bool writeProblem = false;
    std::int64_t missingGaps = 0; // not yet logged
    double missingSeconds = 0;
    bool missingLogged = false;
    std::int64_t missingLoggedAtMs = 0;

    // Nothing open, in that capture format; a first open may come at once.
    static SegmentState initial(int rate, int channels, std::int64_t now);
};

struct SegmentPlan {
    std::vector<SegmentAction> actions;
    SegmentState next;
    std::int64_t zerosKept = 0; // frames of silence that reached the file, by the outcomes
};

// The plan of one event. outcomes[i] is that of the plan's i-th action with an outcome;
// those past the list are assumed.
SegmentPlan planSegment(const SegmentRules& rules, const SegmentState& state, const SegmentEvent& event,
                        const SegmentTime& time, const std::vector<SegmentOutcome>& outcomes);
