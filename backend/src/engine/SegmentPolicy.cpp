#include "engine/SegmentPolicy.h"

#include "engine/SegmentPath.h"
#include "engine/SegmentWriterFactory.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace {

// A pause of the source this long is a gap to close when its audio comes back.
constexpr std::int64_t gapAfterMs = 500;
// A few seconds of any format with its side file.
constexpr std::uint64_t roomForANewSegment = 256 * 1024;

using Action = SegmentAction;
using Kind = SegmentEvent::Kind;

// One plan being made: the state as it becomes, the actions so far and the outcomes known.
struct Planning {
    const SegmentRules& rules;
    const SegmentEvent& event;
    const SegmentTime& time;
    const std::vector<SegmentOutcome>& outcomes;
    SegmentPlan plan;
    std::size_t asked = 0;

    SegmentState& s() { return plan.next; }
    std::int64_t now() const { return time.ticks; }
    std::int64_t steady() const { return time.steadyMs; }
};

void act(Planning& p, Action action)
{
    p.plan.actions.push_back(action);
}

// An action with an outcome: the known one, else the one assumed.
SegmentOutcome ask(Planning& p, Action action, SegmentOutcome assumed)
{
    act(p, action);
    const std::size_t index = p.asked++;
    return index < p.outcomes.size() ? p.outcomes[index] : assumed;
}

void note(Planning& p, SegmentNote what, std::int64_t a = 0, std::int64_t b = 0, std::int64_t c = 0,
          std::int64_t d = 0, double seconds = 0)
{
    Action action;
    action.kind = Action::Kind::Note;
    action.note = what;
    action.a = a;
    action.b = b;
    action.c = c;
    action.d = d;
    action.seconds = seconds;
    act(p, action);
}

double secondsOf(const Planning& p, std::int64_t frames)
{
    return static_cast<double>(frames) / std::max(p.plan.next.rate, 1);
}

// --- The volume's room ---------------------------------------------------------------------

bool roomOf(Planning& p, std::uint64_t bytes, bool forNewSegment)
{
    Action action;
    action.kind = Action::Kind::CheckRoom;
    action.bytes = bytes;
    action.forNewSegment = forNewSegment;
    return ask(p, action, {}).ok;
}

// Room for that much silence with as much again left for the live audio.
bool paddingFits(Planning& p, std::int64_t frames)
{
    const SegmentState& s = p.s();
    const CaptureFormat& f = p.rules.configured;
    const std::uint64_t perSecond = segmentBytesPerSecond(f.format, s.rate, s.channels, f.bitDepth, f.bitrateKbps);
    const auto rate = static_cast<std::uint64_t>(std::max(s.rate, 1));
    const std::uint64_t bytes = (static_cast<std::uint64_t>(std::max<std::int64_t>(frames, 0)) * perSecond + rate - 1) / rate;
    return roomOf(p, 2 * bytes + roomForANewSegment, false);
}

bool roomForLiveAudio(Planning& p)
{
    return roomOf(p, roomForANewSegment, false);
}

// --- Closing ----------------------------------------------------------------------------------

void closeSegment(Planning& p)
{
    SegmentState& s = p.s();
    if (s.open) {
        Action close;
        close.kind = Action::Kind::Close;
        act(p, close);
    }
    s.open = false;
    s.lostFrames = 0;
    s.reopenOwed = false;
    s.roomMissing = false;
}

// The segment is given up: the next samples may open a new one at once.
void abandon(Planning& p)
{
    SegmentState& s = p.s();
    closeSegment(p);
    s.segmentHour = -1;
    s.openAttempts = 0;
    s.writeFailures = 0;
    s.lastOpenAttempt = p.now() - ticksOf(p.rules.openInterval.count());
}

// A gap that silence cannot fill ends the segment, so that nothing is closed up.
void endForLackOfRoom(Planning& p, std::int64_t frames)
{
    note(p, SegmentNote::NoRoomForSilence, 0, 0, 0, 0, secondsOf(p, frames));
    abandon(p);
}

// --- Opening ----------------------------------------------------------------------------------

// A new segment named for now, in the current format; on success it is the open one.
bool openSegment(Planning& p, bool hourAligned)
{
    Action open;
    open.kind = Action::Kind::Open;
    open.hourAligned = hourAligned;
    open.at = p.now();
    if (!ask(p, open, {}).ok)
        return false;
    SegmentState& s = p.s();
    s.open = true;
    s.openedSteadyMs = p.steady();
    s.wallLeadMs = p.time.wallLeadMs;
    s.wallLeadKnown = true;
    s.segmentFrames = 0;
    if (s.openProblem) {
        s.openProblem = false;
        note(p, SegmentNote::OpenProblemCleared);
    }
    s.segmentStart = p.now();
    s.writeFailures = 0;
    return true;
}

// A recording that writes nothing must not look healthy: the channel shows why.
void noteOpenFailure(Planning& p)
{
    p.s().openProblem = true;
    note(p, SegmentNote::OpenProblem);
}

// While writes fail, a new segment would be one more file that nothing can fill: none is
// made until the volume has room again.
bool roomToOpen(Planning& p)
{
    SegmentState& s = p.s();
    if (!s.writeProblem)
        return true;
    if (roomOf(p, roomForANewSegment, true)) {
        s.waitingForRoom = false;
        return true;
    }
    s.lastOpenAttempt = p.now();
    if (!s.waitingForRoom)
        note(p, SegmentNote::WaitingForRoom);
    s.waitingForRoom = true;
    return false;
}

bool openDue(Planning& p)
{
    return elapsedSince(p.s().lastOpenAttempt, p.now()) >= ticksOf(p.rules.openInterval.count()) && roomToOpen(p);
}

void openFirstSegment(Planning& p)
{
    SegmentState& s = p.s();
    s.lastOpenAttempt = p.now();
    s.segmentHour = p.time.local.hour;
    s.segmentUtcOffset = p.time.local.utcOffsetSeconds;
    if (openSegment(p, false)) {
        s.openAttempts = 0;
        note(p, SegmentNote::Started, s.rate, s.channels);
        return;
    }
    ++s.openAttempts;
    noteOpenFailure(p);
    if (s.openAttempts == 1 || s.openAttempts % 30 == 0)
        note(p, SegmentNote::OpenFailed, s.openAttempts);
}

// --- Writing ----------------------------------------------------------------------------------

bool reopenSegment(Planning& p)
{
    SegmentState& s = p.s();
    s.lastReopenAttempt = p.now();
    Action reopen;
    reopen.kind = Action::Kind::Reopen;
    SegmentOutcome assumed;
    assumed.segmentFrames = s.segmentFrames;
    const SegmentOutcome outcome = ask(p, reopen, assumed);
    s.segmentFrames = outcome.segmentFrames;
    s.reopenOwed = !outcome.ok;
    if (outcome.ok)
        note(p, SegmentNote::Reopened);
    return outcome.ok;
}

// A failed write loses its samples; the file is reopened at most once per reopen interval,
// and after five failures a reopen that fails gives the segment up so that a new one starts.
void afterFailedWrite(Planning& p)
{
    SegmentState& s = p.s();
    if (++s.writeFailures == 1) {
        s.writeProblem = true;
        note(p, SegmentNote::WriteFailed);
    }
    s.reopenOwed = true;
    if (elapsedSince(s.lastReopenAttempt, p.now()) < ticksOf(p.rules.reopenInterval.count()))
        return;
    if (reopenSegment(p) || s.writeFailures < 5)
        return;
    note(p, SegmentNote::Abandoned, s.writeFailures);
    abandon(p);
}

// Frames into the open segment, live or zeros; the frames of them that reached it.
std::int64_t writeFrames(Planning& p, Action::Kind kind, Action::Zeros zeros, std::int64_t frames)
{
    SegmentState& s = p.s();
    if (!s.open || frames <= 0)
        return 0;
    Action write;
    write.kind = kind;
    write.zeros = zeros;
    write.frames = frames;
    SegmentOutcome assumed;
    assumed.kept = frames;
    assumed.segmentFrames = s.segmentFrames + static_cast<std::uint64_t>(frames);
    const SegmentOutcome outcome = ask(p, write, assumed);
    s.segmentFrames = outcome.segmentFrames;
    const std::int64_t kept = std::clamp<std::int64_t>(outcome.kept, 0, frames);
    if (kept < frames) {
        afterFailedWrite(p);
        return kept;
    }
    if (s.writeFailures > 0) {
        note(p, SegmentNote::WriteRecovered, s.writeFailures);
        s.writeFailures = 0;
    }
    if (s.writeProblem) {
        s.writeProblem = false;
        note(p, SegmentNote::WriteProblemCleared);
    }
    return kept;
}

std::int64_t writeZeros(Planning& p, Action::Zeros why, std::int64_t frames)
{
    const std::int64_t kept = writeFrames(p, Action::Kind::Zeros, why, frames);
    p.s().silenceFrames += static_cast<std::uint64_t>(kept);
    p.plan.zerosKept += kept;
    return kept;
}

// --- What is missing ----------------------------------------------------------------------

void noteLost(Planning& p, std::int64_t frames)
{
    SegmentState& s = p.s();
    if (s.lostFrames == 0)
        s.lostSinceMs = p.steady();
    s.lostFrames += frames;
}

// A volume that fails again and again, or a source that keeps pausing, must not fill the
// log: one line per interval, the gaps since the last one counted in it.
void reportMissing(Planning& p, bool atOnce)
{
    SegmentState& s = p.s();
    if (s.missingGaps == 0)
        return;
    if (!atOnce && s.missingLogged && p.steady() - s.missingLoggedAtMs < p.rules.missingLogInterval.count())
        return;
    note(p, SegmentNote::MissingAudio, s.missingGaps, 0, 0, 0, s.missingSeconds);
    s.missingGaps = 0;
    s.missingSeconds = 0;
    s.missingLogged = true;
    s.missingLoggedAtMs = p.steady();
}

void noteMissing(Planning& p, std::int64_t frames)
{
    if (frames <= 0)
        return;
    SegmentState& s = p.s();
    ++s.missingGaps;
    s.missingSeconds += secondsOf(p, frames);
    note(p, SegmentNote::GapCounted);
    reportMissing(p, false);
}

// Once per spell of padding.
void notePadding(Planning& p)
{
    if (p.s().paddingActive)
        return;
    note(p, SegmentNote::PaddingStarted);
    p.s().paddingActive = true;
}

void paddingEnded(Planning& p)
{
    if (!p.s().paddingActive)
        return;
    note(p, SegmentNote::PaddingEnded);
    p.s().paddingActive = false;
}

bool outageTooLong(const Planning& p)
{
    const SegmentState& s = p.plan.next;
    const std::int64_t limitMs = p.rules.outageLimit.count();
    return p.steady() - s.lostSinceMs > limitMs || s.lostFrames > limitMs * s.rate / 1000;
}

// Puts back what failed writes lost, where the silence leaves the live audio as much room
// again, and only for an outage within the limit: the audio after a longer one starts a new
// segment named for the moment it can be written, instead of a run of silence that fills the
// volume again. While the volume has room for neither, nothing is tried. False when the live
// samples cannot follow yet.
bool restoreLost(Planning& p)
{
    SegmentState& s = p.s();
    if (outageTooLong(p)) {
        s.writeProblem = true;
        note(p, SegmentNote::OutageClosed, 0, 0, 0, 0, static_cast<double>(p.steady() - s.lostSinceMs) / 1000.0);
        abandon(p);
        return false;
    }
    if (!paddingFits(p, s.lostFrames)) {
        s.roomMissing = true;
        if (roomForLiveAudio(p))
            endForLackOfRoom(p, s.lostFrames);
        return false;
    }
    // Room again: a file whose reopen failed on the full volume (an encoder's held bytes did
    // not fit) is reopened now, not a reopen interval later.
    if (std::exchange(s.roomMissing, false) && s.reopenOwed)
        reopenSegment(p);
    const std::int64_t gap = s.lostFrames;
    while (s.lostFrames > 0) {
        const std::int64_t frames = std::min<std::int64_t>(s.lostFrames, s.rate);
        const std::int64_t kept = writeZeros(p, Action::Zeros::Restore, frames);
        if (!s.open)
            return false; // given up by the reopen ladder
        s.lostFrames -= kept;
        if (kept < frames)
            return false;
    }
    noteMissing(p, gap);
    return true;
}

// Live samples follow the audio failed writes lost, put back as silence; until it can be,
// they are lost with it.
void writeLive(Planning& p, std::int64_t frames)
{
    const bool follow = p.s().lostFrames == 0 || restoreLost(p);
    const std::int64_t kept = follow ? writeFrames(p, Action::Kind::Write, Action::Zeros::Gap, frames) : 0;
    if (p.s().open && kept < frames)
        noteLost(p, frames - kept);
}

// --- Padding ----------------------------------------------------------------------------------

// Frames the segment lacks to reach the time it has been open, counting the pass's pending
// frames and the audio failed writes lost (which the write side puts back) as written.
std::int64_t framesBehind(const Planning& p)
{
    const SegmentState& s = p.plan.next;
    const std::int64_t open = p.steady() - s.openedSteadyMs;
    const std::int64_t expected = open > 0 ? open * s.rate / 1000 : 0;
    return expected - (static_cast<std::int64_t>(s.segmentFrames) + s.lostFrames + p.event.frames);
}

void padToClock(Planning& p)
{
    const std::int64_t behind = framesBehind(p);
    if (behind <= 0)
        return;
    const std::int64_t frames = std::min<std::int64_t>(behind, p.s().rate);
    if (paddingFits(p, frames))
        writeZeros(p, Action::Zeros::Clock, frames);
    notePadding(p);
}

// A source padded by the clock that paused: after padded silence the rest of the gap goes in
// before the audio that ends it (the padding lags the clock by the passes since the last
// one, and by more when a busy machine held the thread up), and a pause it did not pad is
// filled once it exceeds half a second.
void closeGap(Planning& p)
{
    SegmentState& s = p.s();
    if ((!s.gapSeen && !s.paddingActive) || p.event.frames <= 0)
        return;
    s.gapSeen = false;
    std::int64_t behind = framesBehind(p);
    if (behind <= (s.paddingActive ? 0 : s.rate / 2))
        return;
    if (!paddingFits(p, behind)) {
        endForLackOfRoom(p, behind);
        return;
    }
    const std::int64_t gap = behind;
    while (behind > 0) {
        const std::int64_t frames = std::min<std::int64_t>(behind, s.rate);
        if (writeZeros(p, Action::Zeros::Clock, frames) < frames)
            break;
        behind = framesBehind(p);
    }
    if (!s.paddingActive) // the padding said so when it began
        noteMissing(p, gap - std::max<std::int64_t>(behind, 0));
}

void pad(Planning& p)
{
    const SegmentEvent& e = p.event;
    const bool clock = p.rules.padding == Padding::ToClock;
    if (e.recording && p.s().open && e.noAudio && clock)
        padToClock(p);
    else if (e.recording && p.s().open && clock)
        closeGap(p);
    // A source's own gaps end when it says so.
    if (!e.noAudio && clock)
        paddingEnded(p);
    reportMissing(p, false);
}

// Silence for frames the source never delivered. Behind audio that failed writes lost it
// joins that and goes back in with it; where it does not fit beside the live audio, the
// segment ends instead.
void sourceGap(Planning& p, std::int64_t frames)
{
    SegmentState& s = p.s();
    if (!s.open || frames <= 0)
        return;
    if (s.lostFrames > 0) {
        noteLost(p, frames);
        return;
    }
    if (!paddingFits(p, frames)) {
        endForLackOfRoom(p, frames);
        return;
    }
    std::int64_t written = 0;
    while (written < frames) {
        const std::int64_t piece = std::min<std::int64_t>(frames - written, std::max(s.rate, 1));
        const std::int64_t kept = writeZeros(p, Action::Zeros::Gap, piece);
        written += kept;
        if (kept < piece) {
            if (s.open)
                noteLost(p, frames - written);
            break;
        }
    }
    if (written > 0)
        notePadding(p);
}

// --- The hour and the format ------------------------------------------------------------

// How far the wall clock was stepped since the last pass (0 within the limit): the audio is
// timed by the steady clock, so a change between the two is the wall clock's own.
std::int64_t wallClockStep(Planning& p)
{
    SegmentState& s = p.s();
    const std::int64_t step = s.wallLeadKnown ? p.time.wallLeadMs - s.wallLeadMs : 0;
    s.wallLeadMs = p.time.wallLeadMs;
    s.wallLeadKnown = true;
    return std::abs(step) > p.rules.clockStepLimit.count() ? step : 0;
}

// At a new local hour the segment is closed and the next opened, named for the hour; after a
// step of the wall clock, the next is named for the time of its first frame on the new clock,
// so that what it holds sits at the time its name and offset give.
void rollOver(Planning& p)
{
    SegmentState& s = p.s();
    const LocalDateTime& local = p.time.local;
    const std::int64_t step = wallClockStep(p);
    if (!s.open)
        return;
    bool hourAligned = false;
    if (step != 0)
        note(p, SegmentNote::ClockStepped, step);
    else if (needsHourRollover(s.segmentHour, s.segmentUtcOffset, s.segmentStart, p.now(), local))
        // Named after the hour only when the hour changed (also the repeated autumn hour):
        // after a clock that came back into its hour the name is the real start time.
        hourAligned = local.hour != s.segmentHour || local.utcOffsetSeconds != s.segmentUtcOffset;
    else
        return;
    closeSegment(p);
    s.segmentHour = local.hour;
    s.segmentUtcOffset = local.utcOffsetSeconds;
    if (openSegment(p, hourAligned)) {
        note(p, step != 0 ? SegmentNote::SteppedOver : SegmentNote::RolledOver, s.segmentHour);
        return;
    }
    note(p, SegmentNote::RollOverFailed, step != 0);
    noteOpenFailure(p);
    s.openAttempts = 1;
    s.writeFailures = 0;
    s.segmentStart = p.now();
    s.lastOpenAttempt = p.now();
    Action discard;
    discard.kind = Action::Kind::Discard;
    act(p, discard);
}

// No file mixes two formats: a changed rate or channel count closes the open segment, and
// the next samples open a new one at once.
void followFormat(Planning& p)
{
    SegmentState& s = p.s();
    const SegmentEvent& e = p.event;
    if (e.rate == s.rate && e.channels == s.channels)
        return;
    if (s.open) {
        note(p, SegmentNote::FormatChanged, s.rate, s.channels, e.rate, e.channels);
        abandon(p);
    }
    s.rate = e.rate;
    s.channels = e.channels;
}

} // namespace

bool SegmentAction::hasOutcome() const
{
    return kind == Kind::Open || kind == Kind::Write || kind == Kind::Zeros || kind == Kind::Reopen
        || kind == Kind::CheckRoom;
}

SegmentState SegmentState::initial(int rate, int channels, std::int64_t now)
{
    SegmentState s;
    s.rate = rate;
    s.channels = channels;
    s.segmentStart = now;
    s.lastOpenAttempt = now - 10 * Clock::ticksPerSecond;
    s.lastReopenAttempt = s.lastOpenAttempt;
    return s;
}

SegmentPlan planSegment(const SegmentRules& rules, const SegmentState& state, const SegmentEvent& event,
                        const SegmentTime& time, const std::vector<SegmentOutcome>& outcomes)
{
    Planning p{rules, event, time, outcomes, SegmentPlan{{}, state, 0}};
    SegmentState& s = p.s();
    if (s.open)
        s.segmentFrames = time.segmentFrames;
    switch (event.kind) {
    case Kind::Format:
        followFormat(p);
        break;
    case Kind::Pass:
        rollOver(p);
        break;
    case Kind::Pad:
        pad(p);
        break;
    case Kind::SourceGap:
        sourceGap(p, event.frames);
        break;
    case Kind::GapEnded:
        paddingEnded(p);
        break;
    case Kind::Quiet:
        if (event.quietMs >= gapAfterMs)
            s.gapSeen = true;
        break;
    case Kind::Audio:
        if (event.recording && !s.open && openDue(p))
            openFirstSegment(p);
        if (s.open)
            writeLive(p, event.frames);
        break;
    case Kind::StopWriting:
        closeSegment(p);
        s.segmentHour = -1;
        s.writeFailures = 0;
        note(p, SegmentNote::StoppedWriting);
        break;
    case Kind::Close:
        closeSegment(p);
        reportMissing(p, true);
        break;
    case Kind::ForgetProblems:
        if (s.openProblem || s.writeProblem) {
            s.openProblem = false;
            s.writeProblem = false;
            note(p, SegmentNote::ProblemsForgotten);
        }
        break;
    }
    return std::move(p.plan);
}
