/*
 * Runs one channel's recording files by carrying out plans rather than deciding anything itself.
 * What happens to the channel (audio, a quiet spell, a new format, a gap, a close) is wrapped in a
 * SegmentEvent and passed to handle(), which asks planSegment for a list of actions, performs them
 * in order and adopts the plan's next state only when the whole list went through. Outcomes that
 * differ from what the plan assumed are fed back for a new plan. The actions work on shared
 * members: the writer, the current path and the problem texts, and notes among them become log
 * lines.
 */
#include "engine/SegmentLife.h"

#include "core/ArchiveLayout.h"
#include "core/Log.h"
#include "core/SettingsStore.h"
#include "core/TextUtil.h"
#include "engine/SegmentPath.h"
#include "platform/FreeSpace.h"
#include "platform/SteadyClock.h"

#include <Poco/Path.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <utility>

namespace {

using Kind = SegmentEvent::Kind;
using Note = SegmentNote;

// Fills the hooks that may be left out, so the rest of the code calls them without a check. The
// clock, the settings and the writer factory get no default: they are used unchecked and must be
// given.
SegmentLife::Setup withDefaults(SegmentLife::Setup setup)
{
    if (!setup.steadyMillis)
        setup.steadyMillis = platform::steadyMillis;
    if (!setup.volumeHasRoom)
        setup.volumeHasRoom = platform::volumeHasRoom;
    if (!setup.problemChanged)
        setup.problemChanged = [] {};
    return setup;
}

// Copies the planner's limits out of the setup. This runs once, in the constructor, so later
// changes to the setup's values would not reach the rules.
SegmentRules rulesOf(const SegmentLife::Setup& setup)
{
    SegmentRules rules;
    rules.configured = setup.configured;
    rules.padding = setup.soundCard ? Padding::FromSource : Padding::ToClock;
    rules.openInterval = setup.openInterval;
    rules.reopenInterval = setup.reopenInterval;
    rules.outageLimit = setup.outageLimit;
    rules.missingLogInterval = setup.missingLogInterval;
    rules.clockStepLimit = setup.clockStepLimit;
    return rules;
}

SegmentEvent eventOf(Kind kind)
{
    SegmentEvent event;
    event.kind = kind;
    return event;
}

// Seconds of audio for the log: tenths below ten seconds, hundredths below one.
std::string secondsText(double seconds)
{
    char text[32];
    // The format is chosen before rounding: 0.25 gives "0.25", 3.2 gives "3.2" and 12.4 gives
    // "12", but 9.96 still takes the tenths and gives "10.0".
    std::snprintf(text, sizeof text, seconds < 1 ? "%.2f" : seconds < 10 ? "%.1f" : "%.0f", seconds);
    return text;
}

// The outcome a plan assumed for an action: everything worked.
bool asAssumed(const SegmentAction& action, const SegmentOutcome& outcome)
{
    // Writes are judged by frames, not by success alone: 200 kept of 480 is a difference, and the
    // plan has to be made again with the 200.
    if (action.kind == SegmentAction::Kind::Write || action.kind == SegmentAction::Kind::Zeros)
        return outcome.kept == action.frames;
    return outcome.ok;
}

} // namespace

// Everything after `setup` reads the member, not the parameter `s`, which has been moved from by
// then. `setup` therefore has to stay declared ahead of `logId` and `rules`.
SegmentLife::SegmentLife(Setup s, int rate, int channels, std::int64_t now)
    : setup(withDefaults(std::move(s)))
    , logId(escapeForLog(setup.channelId))
    , logger(Poco::Logger::get("AudioEngine"))
    , rules(rulesOf(setup))
    , state(SegmentState::initial(rate, channels, now))
{
}

// Closes the file directly, without an event: no plan is made and no note is logged. Use close()
// where the planner should have its say.
SegmentLife::~SegmentLife()
{
    if (writer)
        writer->close();
}

void SegmentLife::blocksArrived(std::int64_t quietTicks)
{
    SegmentEvent event = eventOf(Kind::Quiet);
    // Ticks are 100 ns, so 10,000 make a millisecond: 25,000,000 quiet ticks become 2,500 ms.
    event.quietMs = quietTicks / 10000;
    handle(event, setup.clock->nowTicks());
}

void SegmentLife::followFormat(int rate, int channels, std::int64_t now)
{
    SegmentEvent event = eventOf(Kind::Format);
    event.rate = rate;
    event.channels = channels;
    handle(event, now);
}

bool SegmentLife::rollOver(std::int64_t now)
{
    // A Discard action only ever sets this flag, so it is cleared before the pass; otherwise one
    // discard would make every later roll-over return false.
    discarded = false;
    handle(eventOf(Kind::Pass), now);
    return !discarded;
}

void SegmentLife::pad(bool recording, bool noAudio, const std::vector<std::vector<float>>& pending, std::int64_t now)
{
    SegmentEvent event = eventOf(Kind::Pad);
    event.recording = recording;
    event.noAudio = noAudio;
    // Pending audio is counted in frames, block by block: with 2 channels, blocks of 960 and 480
    // samples add 480 and 240 frames. The lower bound of 1 keeps a channel count of zero from
    // dividing by zero.
    for (const std::vector<float>& block : pending)
        event.frames += static_cast<std::int64_t>(block.size()) / std::max(1, state.channels);
    handle(event, now);
}

std::int64_t SegmentLife::padSilence(std::int64_t frames, std::int64_t now)
{
    SegmentEvent event = eventOf(Kind::SourceGap);
    event.frames = frames;
    // The count comes from the final plan, made with the real outcomes, so silence that could not
    // be written is not reported as kept.
    return handle(event, now).zerosKept;
}

void SegmentLife::paddingEnded()
{
    handle(eventOf(Kind::GapEnded), setup.clock->nowTicks());
}

// How far the file lags behind the time it has been open, in frames, less those already given up
// as lost. Open for 10,000 ms at 48,000 Hz should give 480,000 frames; with 470,000 in the file
// and 4,000 lost, 6,000 are behind. The steady clock keeps wall clock steps out of it, and a file
// that runs ahead gives a negative result.
std::int64_t SegmentLife::framesBehindClock() const
{
    if (!writer)
        return 0;
    const std::int64_t open = setup.steadyMillis() - state.openedSteadyMs;
    return open * state.rate / 1000 - static_cast<std::int64_t>(framesInFile()) - state.lostFrames;
}

void SegmentLife::forgetProblems()
{
    handle(eventOf(Kind::ForgetProblems), setup.clock->nowTicks());
}

// The event carries only the frame count; the samples travel beside it to perform(), which uses
// them for a Write action. They need to stay valid only until this call returns.
void SegmentLife::write(const float* samples, std::size_t count, std::int64_t now, bool recording)
{
    SegmentEvent event = eventOf(Kind::Audio);
    event.frames = static_cast<std::int64_t>(count) / std::max(1, state.channels);
    event.recording = recording;
    handle(event, now, samples, count);
}

void SegmentLife::stopWriting()
{
    handle(eventOf(Kind::StopWriting), setup.clock->nowTicks());
}

void SegmentLife::close()
{
    handle(eventOf(Kind::Close), setup.clock->nowTicks());
}

// The plan is carried out action by action; an outcome that differs from the one the plan
// assumed asks for the plan again, which agrees with what was carried out so far.
SegmentPlan SegmentLife::handle(const SegmentEvent& event, std::int64_t now, const float* live, std::size_t liveCount)
{
    // The time is sampled once, before the loop, so that a repeated plan sees the same input and
    // begins with the same actions.
    SegmentTime time;
    time.ticks = now;
    time.steadyMs = setup.steadyMillis();
    // Wall time less steady time holds still while both clocks run alike and jumps when the wall
    // clock is set. The wall clock is read afresh here because the caller's `now` may be older
    // than the steady reading it is paired with.
    time.wallLeadMs = setup.clock->nowTicks() / 10000 - time.steadyMs;
    // Local time is worked out only for a pass, or for audio with no file open. For other events
    // it keeps its default, so the planner must not rely on it there.
    if (event.kind == Kind::Pass || (event.kind == Kind::Audio && !writer))
        time.local = setup.clock->toLocal(now);
    time.segmentFrames = framesInFile();
    std::vector<SegmentOutcome> outcomes;
    // Counts the actions carried out across all plans, so a new plan resumes after them. Say a
    // Write of 480 frames keeps 200: `done` is 1 and the outcome 200 is passed back; the next plan
    // must start with that same Write, and work continues at its second action.
    std::size_t done = 0;
    for (;;) {
        SegmentPlan plan = planSegment(rules, state, event, time, outcomes);
        bool differed = false;
        while (done < plan.actions.size() && !differed) {
            const SegmentAction& action = plan.actions[done++];
            const SegmentOutcome outcome = perform(action, live, liveCount);
            // Actions without an outcome are left out of the list, so the planner can match
            // outcomes in order to the actions that have one.
            if (!action.hasOutcome())
                continue;
            outcomes.push_back(outcome);
            differed = !asAssumed(action, outcome);
        }
        // Even when the last action is the one that differed, another plan is needed: this plan's
        // next state rests on the assumed outcome. Until then `state` is unchanged, so the actions
        // work with the rate, channels and counters from before the event.
        if (!differed) {
            state = plan.next;
            return plan;
        }
    }
}

SegmentOutcome SegmentLife::perform(const SegmentAction& action, const float* live, std::size_t liveCount)
{
    SegmentOutcome outcome;
    switch (action.kind) {
    case SegmentAction::Kind::Open:
        outcome.ok = openSegment(action.hourAligned, action.at);
        break;
    case SegmentAction::Kind::Write:
        outcome.kept = writeSamples(live, liveCount, action.frames);
        break;
    case SegmentAction::Kind::Zeros: {
        // The buffer only grows and is never written to except with zeros, so it can be reused as
        // it is. 480 frames of 2 channels take 960 samples.
        const std::size_t samples = static_cast<std::size_t>(action.frames * std::max(1, state.channels));
        if (silenceBuffer.size() < samples)
            silenceBuffer.resize(samples, 0.0f);
        outcome.kept = writeSamples(silenceBuffer.data(), samples, action.frames);
        break;
    }
    case SegmentAction::Kind::Reopen:
        outcome.ok = writer && writer->reopen();
        break;
    case SegmentAction::Kind::CheckRoom:
        // A new segment's path is not built until openSegment(), so its room is checked at the
        // channel's archive root; an open segment is checked in its own folder.
        outcome.ok = setup.volumeHasRoom(
            action.forNewSegment ? setup.settings->channelArchiveRoot(setup.channelId) : segmentFolder(), action.bytes);
        break;
    case SegmentAction::Kind::Close:
        // `segmentPath` is kept after the close, so notes that follow can still name the file just
        // closed.
        if (writer) {
            writer->close();
            writer.reset();
        }
        break;
    case SegmentAction::Kind::Note:
        tell(action);
        break;
    case SegmentAction::Kind::Discard:
        discarded = true;
        break;
    }
    // Taken after the action, so after an open or a close it tells of the new situation.
    outcome.segmentFrames = framesInFile();
    return outcome;
}

// A new segment named after `at`, in the current format; on success it is the open segment.
bool SegmentLife::openSegment(bool hourAligned, std::int64_t at)
{
    SettingsStore& settings = *setup.settings;
    openRefused = false;
    // A folder such as /etc or the data folder would put the program's own files in reach
    // of the archive's readers: nothing is recorded there.
    const std::string refused = settings.recordingPathProblem(settings.channelConfig(setup.channelId).recordingPath);
    if (!refused.empty()) {
        // With the path empty, segmentFolder() falls back to the archive root, and the problem
        // text does not name the folder of an earlier segment.
        segmentPath.clear();
        openRefused = true;
        openError = "refusing to record there: " + refused;
        // Retries would flood the log: only attempts counted 0, 30, 60 and so on write the line,
        // while `openError` is set every time.
        if (state.openAttempts % 30 == 0)
            LOG_ERROR(logger, "Channel " + logId + ": " + escapeForLog(openError));
        return false;
    }
    SegmentWriterChoice choice = setup.writers(setup.configured.format);
    segmentPath = buildSegmentPath(logger, settings.channelArchiveRoot(setup.channelId), setup.channelId, *setup.clock,
                                   at, hourAligned, choice.extension);
    if (segmentPath.empty()) {
        openError = "no free segment name within the hour";
        return false;
    }
    if (!choice.writer) {
        openError = "no writer for the format '" + setup.configured.format + "'";
        return false;
    }
    if (!openSegmentFolder(segmentPath, true, &openError).isOpen()) {
        LOG_DEBUG(logger, "Channel " + logId + ": " + escapeForLog(openError));
        return false;
    }
    // The new writer stays in `choice` until it has opened. If it fails it is dropped with
    // `choice`, and `writer` is not touched.
    if (!choice.writer->open(segmentPath, static_cast<std::uint16_t>(state.channels),
                             static_cast<std::uint32_t>(state.rate), static_cast<std::uint16_t>(setup.configured.bitDepth),
                             static_cast<std::uint32_t>(setup.configured.bitrateKbps))) {
        openError = choice.writer->lastError();
        if (openError.empty())
            openError = "the writer refused to open it";
        return false;
    }
    writer = std::move(choice.writer);
    silenceAtOpen = state.silenceFrames;
    droppedInSegment = 0;
    return true;
}

// The whole frames of the samples that reached the segment: all of them, or those a write
// that failed part of the way kept.
std::int64_t SegmentLife::writeSamples(const float* samples, std::size_t count, std::int64_t frames)
{
    if (!writer)
        return 0;
    // The writer's counter runs over the whole segment, so only the difference belongs to this
    // write. With 2 channels, a failed write of 480 frames that moves it from 1,000 to 1,500
    // samples kept 250 frames.
    const std::uint64_t before = writer->samplesWritten();
    if (writer->write(samples, count))
        return frames;
    const std::uint64_t after = writer->samplesWritten();
    // A counter that went back would wrap to a huge unsigned number; it counts as nothing kept.
    // The clamp then holds the result to the frames asked for.
    const auto reached = static_cast<std::int64_t>(after >= before ? after - before : 0) / std::max(1, state.channels);
    return std::clamp<std::int64_t>(reached, 0, frames);
}

std::uint64_t SegmentLife::framesInFile() const
{
    return writer ? writer->samplesWritten() / static_cast<std::uint64_t>(std::max(1, state.channels)) : 0;
}

std::string SegmentLife::segmentFolder() const
{
    return segmentPath.empty() ? setup.settings->channelArchiveRoot(setup.channelId)
                               : Poco::Path(segmentPath).parent().toString();
}

void SegmentLife::setProblem(std::string& problem, const std::string& text)
{
    // The text is stored before the callback, so a listener that reads the problem finds the new
    // one.
    problem = text;
    setup.problemChanged();
}

// Puts a note into the log, or into a problem text, or both. `path` is the current segment's at
// that moment, so the place of a note before or after an Open in the plan decides which file it
// names.
void SegmentLife::tell(const SegmentAction& note)
{
    const std::string channel = "Channel " + logId + ": ";
    const std::string path = escapeForLog(segmentPath);
    switch (note.note) {
    case Note::Started:
        LOG_INFO(logger, "Started initial segment for channel " + logId + " at " + std::to_string(note.a) + " Hz / "
                             + std::to_string(note.b) + " ch: " + path);
        break;
    case Note::RolledOver:
        LOG_INFO(logger, "Rolled over segment (clock hour " + std::to_string(note.a) + ":00) for channel " + logId
                             + ": " + path);
        break;
    case Note::RollOverFailed:
        // A nonzero `a` means the open followed a clock step, zero an ordinary hour change.
        LOG_ERROR(logger, channel + (note.a ? "the segment after the clock step" : "hour rollover") + " could not open '"
                              + path + "' -- retrying, audio is being discarded meanwhile");
        break;
    case Note::ClockStepped:
        // `a` is the step in milliseconds with its sign: -2,500 reads "back by 2.5 s".
        LOG_WARNING(logger, channel + "the wall clock was stepped " + (note.a < 0 ? "back" : "forward") + " by "
                                + secondsText(static_cast<double>(std::abs(note.a)) / 1000.0) + " s -- closing '" + path
                                + "'; the audio goes on in a segment named for its time on the new clock");
        break;
    case Note::SteppedOver:
        LOG_INFO(logger, "Started segment after the clock step for channel " + logId + ": " + path);
        break;
    case Note::OpenProblem:
        // The folder, not the file: the name changes with every attempt, the problem does not.
        setProblem(segmentProblem, "Cannot open a segment in '" + segmentFolder() + "': " + openError
                                       + " -- incoming audio is being discarded");
        break;
    case Note::OpenFailed:
        LOG_ERROR(logger, channel + "cannot open segment '" + path + "' (attempt " + std::to_string(note.a)
                              + ") -- INCOMING AUDIO IS BEING DISCARDED");
        break;
    case Note::OpenProblemCleared:
        setProblem(segmentProblem, std::string());
        break;
    case Note::WaitingForRoom:
        LOG_WARNING(logger, channel + "no room on the volume of '"
                                + escapeForLog(setup.settings->channelArchiveRoot(setup.channelId))
                                + "' -- no new segment is made until it can be written");
        break;
    case Note::FormatChanged:
        LOG_WARNING(logger, channel + "capture format changed under the open segment (" + std::to_string(note.a)
                                + " Hz / " + std::to_string(note.b) + " ch -> " + std::to_string(note.c) + " Hz / "
                                + std::to_string(note.d) + " ch) -- closing '" + path
                                + "' and starting a new one, so no file mixes two formats");
        break;
    case Note::WriteFailed: {
        // One text serves twice: lower case after the channel's name in the log, and as a sentence
        // of its own in the problem, where substr(5) drops "write" for "Write".
        const std::string text =
            "write to '" + path + "' failed (disk full, or the volume went away) -- trying to reopen the file and append to it";
        LOG_ERROR(logger, channel + text);
        // Audio that is being lost must show on the channel at once, not only in the log.
        setProblem(writeProblem, "Write" + text.substr(5));
        break;
    }
    case Note::WriteRecovered:
        LOG_WARNING(logger, channel + "writing to '" + path + "' recovered after " + std::to_string(note.a)
                                + " failed attempt(s)");
        break;
    case Note::WriteProblemCleared:
        setProblem(writeProblem, std::string());
        break;
    case Note::Reopened:
        LOG_INFO(logger, channel + "reopened '" + path + "' -- recording continues in the same file");
        break;
    case Note::Abandoned:
        LOG_ERROR(logger, channel + "'" + path + "' cannot be reopened after " + std::to_string(note.a)
                              + " attempts -- abandoning it and starting a new segment");
        break;
    case Note::OutageClosed: {
        const std::string text = "write to '" + path + "' failed for " + secondsText(note.seconds)
            + " s (disk full, or the volume went away) -- closing it; the next segment starts when audio can be "
              "written again";
        LOG_WARNING(logger, channel + text);
        setProblem(writeProblem, "Write" + text.substr(5));
        break;
    }
    case Note::NoRoomForSilence:
        LOG_WARNING(logger, channel + "no room for " + secondsText(note.seconds) + " s of silence beside the live audio in '"
                                + path + "' -- closing it; the audio goes on in a new segment named for its time");
        break;
    case Note::PaddingStarted:
        LOG_WARNING(logger, channel + "no audio from the " + (setup.soundCard ? "soundcard" : "stream") + " -- padding '"
                                + path + "' with silence so the recording stays aligned with the wall clock");
        break;
    case Note::PaddingEnded:
        LOG_INFO(logger, channel + "audio is back, silence padding stopped");
        break;
    case Note::GapCounted:
        // Remembered because the report may come later, when another segment is open.
        missingPath = segmentPath;
        break;
    case Note::MissingAudio:
        tellMissing(note);
        break;
    case Note::StoppedWriting:
        LOG_INFO(logger, "Stopped writing audio files for channel " + logId);
        break;
    case Note::ProblemsForgotten:
        // Both texts are cleared directly rather than through setProblem(), so listeners are told
        // once, when neither is left.
        segmentProblem.clear();
        writeProblem.clear();
        setup.problemChanged();
        break;
    }
}

void SegmentLife::tellMissing(const SegmentAction& note)
{
    const std::string seconds = secondsText(note.seconds);
    const std::string where = "'" + escapeForLog(missingPath) + "'";
    // `a` is the number of gaps the report covers. A single gap is named with its file; several
    // are summed up, and only the last one's file is given.
    if (note.a == 1)
        LOG_WARNING(logger, "Channel " + logId + ": " + seconds + " s of audio missing in " + where
                                + " -- padding the gap with silence so what follows sits at its wall time");
    else
        LOG_WARNING(logger, "Channel " + logId + ": " + seconds + " s of audio missing in " + std::to_string(note.a)
                                + " gaps since the last report, the last in " + where
                                + " -- padded with silence so what follows sits at its wall time");
}
