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
#include <cstdio>
#include <utility>

namespace {

// A pause of the source this long is a gap to close when its audio comes back.
constexpr std::int64_t gapAfterMs = 500;
// A few seconds of any format with its side file.
constexpr std::uint64_t roomForANewSegment = 256 * 1024;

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

// Seconds of audio for the log: tenths below ten seconds, hundredths below one.
std::string secondsText(double seconds)
{
    char text[32];
    std::snprintf(text, sizeof text, seconds < 1 ? "%.2f" : seconds < 10 ? "%.1f" : "%.0f", seconds);
    return text;
}

} // namespace

SegmentLife::SegmentLife(Setup s, int rate, int channels, std::int64_t now)
    : setup(withDefaults(std::move(s)))
    , logId(escapeForLog(setup.channelId))
    , logger(Poco::Logger::get("AudioEngine"))
    , rate(rate)
    , channels(channels)
    , segmentStart(now)
    , lastOpenAttempt(now - 10 * Clock::ticksPerSecond)
    , lastReopenAttempt(lastOpenAttempt)
{
}

SegmentLife::~SegmentLife()
{
    closeSegment();
}

void SegmentLife::blocksArrived(std::int64_t quietTicks)
{
    if (quietTicks >= ticksOf(gapAfterMs))
        gapSeen = true;
}

void SegmentLife::followFormat(int newRate, int newChannels, std::int64_t now)
{
    if (newRate == rate && newChannels == channels)
        return;
    if (writer) {
        LOG_WARNING(logger, "Channel " + logId + ": capture format changed under the open segment ("
                                + std::to_string(rate) + " Hz / " + std::to_string(channels) + " ch -> "
                                + std::to_string(newRate) + " Hz / " + std::to_string(newChannels)
                                + " ch) -- closing '" + escapeForLog(segmentPath)
                                + "' and starting a new one, so no file mixes two formats");
        abandon(now);
    }
    rate = newRate;
    channels = newChannels;
}

bool SegmentLife::rollOver(std::int64_t now)
{
    if (!writer)
        return true;
    const LocalDateTime local = setup.clock->toLocal(now);
    if (!needsHourRollover(segmentHour, segmentUtcOffset, segmentStart, now, local))
        return true;
    // An hour's segment is named after the hour only when the hour changed (also the
    // repeated autumn hour): after a clock that came back into its hour the name is the
    // real start time (a name that is taken is never reused either way).
    const bool hourAligned = local.hour != segmentHour || local.utcOffsetSeconds != segmentUtcOffset;
    closeSegment();
    segmentHour = local.hour;
    segmentUtcOffset = local.utcOffsetSeconds;
    if (openSegment(hourAligned, now)) {
        LOG_INFO(logger, "Rolled over segment (clock hour " + std::to_string(segmentHour) + ":00) for channel " + logId
                             + ": " + escapeForLog(segmentPath));
        return true;
    }
    LOG_ERROR(logger, "Channel " + logId + ": hour rollover could not open '" + escapeForLog(segmentPath)
                          + "' -- retrying, audio is being discarded meanwhile");
    noteOpenFailure();
    openAttempts = 1;
    writeFailures = 0;
    segmentStart = now;
    lastOpenAttempt = now;
    return false;
}

void SegmentLife::pad(bool recording, bool noAudio, const std::vector<std::vector<float>>& pending, std::int64_t now)
{
    if (recording && writer && noAudio)
        padToClock(pending, now);
    else if (recording && writer)
        closeGap(pending, now);
    // A card's padding ends when its writer thread says the card's audio is back.
    if (!noAudio && !setup.soundCard)
        paddingEnded();
    reportMissing(false);
}

// Behind audio that failed writes lost, a card's silence joins it and goes back in with it;
// where it does not fit beside the live audio, the segment ends instead.
std::int64_t SegmentLife::padSilence(std::int64_t frames, std::int64_t now)
{
    if (!writer || frames <= 0)
        return 0;
    if (lostFrames > 0) {
        noteLost(frames);
        return 0;
    }
    if (!paddingFits(frames)) {
        endForLackOfRoom(frames, now);
        return 0;
    }
    std::int64_t written = 0;
    while (written < frames) {
        const std::int64_t piece = std::min<std::int64_t>(frames - written, std::max(rate, 1));
        const std::int64_t kept = writeZeros(piece, now);
        written += kept;
        if (kept < piece) {
            if (writer)
                noteLost(frames - written);
            break;
        }
    }
    if (written > 0)
        notePadding();
    return written;
}

void SegmentLife::paddingEnded()
{
    if (!paddingActive)
        return;
    LOG_INFO(logger, "Channel " + logId + ": audio is back, silence padding stopped");
    paddingActive = false;
}

void SegmentLife::forgetProblems()
{
    if (segmentProblem.empty() && writeProblem.empty())
        return;
    segmentProblem.clear();
    writeProblem.clear();
    changed();
}

void SegmentLife::write(const float* samples, std::size_t count, std::int64_t now, bool recording)
{
    if (recording && !writer && openDue(now))
        openFirstSegment(now);
    if (writer)
        writeLive(samples, count, now);
}

void SegmentLife::stopWriting()
{
    closeSegment();
    segmentHour = -1;
    writeFailures = 0;
    LOG_INFO(logger, "Stopped writing audio files for channel " + logId);
}

void SegmentLife::close()
{
    closeSegment();
    reportMissing(true);
}

bool SegmentLife::openDue(std::int64_t now)
{
    return elapsedSince(lastOpenAttempt, now) >= ticksOf(setup.openInterval.count()) && roomToOpen(now);
}

// While writes fail, a new segment would be one more file that nothing can fill: none is
// made until the volume has room again.
bool SegmentLife::roomToOpen(std::int64_t now)
{
    if (writeProblem.empty())
        return true;
    const std::string folder = setup.settings->channelArchiveRoot(setup.channelId);
    if (setup.volumeHasRoom(folder, roomForANewSegment)) {
        waitingForRoom = false;
        return true;
    }
    lastOpenAttempt = now;
    if (!waitingForRoom)
        LOG_WARNING(logger, "Channel " + logId + ": no room on the volume of '" + escapeForLog(folder)
                                + "' -- no new segment is made until it can be written");
    waitingForRoom = true;
    return false;
}

void SegmentLife::openFirstSegment(std::int64_t now)
{
    lastOpenAttempt = now;
    const LocalDateTime local = setup.clock->toLocal(now);
    segmentHour = local.hour;
    segmentUtcOffset = local.utcOffsetSeconds;
    if (openSegment(false, now)) {
        openAttempts = 0;
        LOG_INFO(logger, "Started initial segment for channel " + logId + " at " + std::to_string(rate) + " Hz / "
                             + std::to_string(channels) + " ch: " + escapeForLog(segmentPath));
        return;
    }
    ++openAttempts;
    noteOpenFailure();
    if (openAttempts == 1 || openAttempts % 30 == 0)
        LOG_ERROR(logger, "Channel " + logId + ": cannot open segment '" + escapeForLog(segmentPath) + "' (attempt "
                              + std::to_string(openAttempts) + ") -- INCOMING AUDIO IS BEING DISCARDED");
}

// A recording that writes nothing must not look healthy: the reason goes into the
// channel's status and to the clients, not only into the log.
void SegmentLife::noteOpenFailure()
{
    // The folder, not the file: the name changes with every attempt, the problem does not.
    segmentProblem = "Cannot open a segment in '" + segmentFolder() + "': " + openError
        + " -- incoming audio is being discarded";
    changed();
}

// A new segment named after now, in the current format; on success it is the open segment.
bool SegmentLife::openSegment(bool hourAligned, std::int64_t now)
{
    SettingsStore& settings = *setup.settings;
    // A folder such as /etc or the data folder would put the program's own files in reach
    // of the archive's readers: nothing is recorded there.
    const std::string refused = settings.recordingPathProblem(settings.channelConfig(setup.channelId).recordingPath);
    if (!refused.empty()) {
        segmentPath.clear();
        openError = "refusing to record there: " + refused;
        if (openAttempts % 30 == 0)
            LOG_ERROR(logger, "Channel " + logId + ": " + escapeForLog(openError));
        return false;
    }
    SegmentWriterChoice choice = setup.writers(setup.configured.format);
    segmentPath = buildSegmentPath(logger, settings.channelArchiveRoot(setup.channelId), setup.channelId, *setup.clock,
                                   now, hourAligned, choice.extension);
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
    if (!choice.writer->open(segmentPath, static_cast<std::uint16_t>(channels), static_cast<std::uint32_t>(rate),
                             static_cast<std::uint16_t>(setup.configured.bitDepth),
                             static_cast<std::uint32_t>(setup.configured.bitrateKbps))) {
        openError = choice.writer->lastError();
        if (openError.empty())
            openError = "the writer refused to open it";
        return false;
    }
    writer = std::move(choice.writer);
    segmentOpenedMs = setup.steadyMillis();
    if (!segmentProblem.empty()) {
        segmentProblem.clear();
        changed();
    }
    segmentStart = now;
    writeFailures = 0;
    return true;
}

bool SegmentLife::writeSegmentChunk(const float* samples, std::size_t count, std::int64_t now)
{
    if (!writer || count == 0)
        return count == 0;
    if (writer->write(samples, count)) {
        if (writeFailures > 0) {
            LOG_WARNING(logger, "Channel " + logId + ": writing to '" + escapeForLog(segmentPath) + "' recovered after "
                                    + std::to_string(writeFailures) + " failed attempt(s)");
            writeFailures = 0;
        }
        if (!writeProblem.empty()) {
            writeProblem.clear();
            changed();
        }
        return true;
    }
    ++writeFailures;
    if (writeFailures == 1) {
        const std::string text = "write to '" + escapeForLog(segmentPath)
            + "' failed (disk full, or the volume went away) -- trying to reopen the file and append to it";
        LOG_ERROR(logger, "Channel " + logId + ": " + text);
        // Audio that is being lost must show on the channel at once, not only in the log.
        writeProblem = "Write" + text.substr(5);
        changed();
    }
    reopenOwed = true;
    if (elapsedSince(lastReopenAttempt, now) < ticksOf(setup.reopenInterval.count()))
        return false;
    if (reopenSegment(now) || writeFailures < 5)
        return false;
    LOG_ERROR(logger, "Channel " + logId + ": '" + escapeForLog(segmentPath) + "' cannot be reopened after "
                          + std::to_string(writeFailures) + " attempts -- abandoning it and starting a new segment");
    abandon(now);
    return false;
}

bool SegmentLife::reopenSegment(std::int64_t now)
{
    lastReopenAttempt = now;
    reopenOwed = !writer->reopen();
    if (!reopenOwed)
        LOG_INFO(logger, "Channel " + logId + ": reopened '" + escapeForLog(segmentPath)
                             + "' -- recording continues in the same file");
    return !reopenOwed;
}

std::int64_t SegmentLife::writeCounted(const float* samples, std::size_t count, std::int64_t now)
{
    const std::int64_t frames = static_cast<std::int64_t>(count) / std::max(1, channels);
    const std::uint64_t before = writer->samplesWritten();
    if (writeSegmentChunk(samples, count, now))
        return frames;
    if (!writer)
        return 0;
    // A write that failed part of the way keeps the whole frames that reached the file.
    const auto reached = static_cast<std::int64_t>(writer->samplesWritten() - before) / std::max(1, channels);
    return std::clamp<std::int64_t>(reached, 0, frames);
}

// Live samples follow the audio failed writes lost, put back as silence; until it can be,
// they are lost with it.
void SegmentLife::writeLive(const float* samples, std::size_t count, std::int64_t now)
{
    const std::int64_t frames = static_cast<std::int64_t>(count) / std::max(1, channels);
    const bool follow = lostFrames == 0 || restoreLost(now);
    const std::int64_t kept = follow ? writeCounted(samples, count, now) : 0;
    if (writer && kept < frames)
        noteLost(frames - kept);
}

void SegmentLife::noteLost(std::int64_t frames)
{
    if (lostFrames == 0)
        lostSinceMs = setup.steadyMillis();
    lostFrames += frames;
}

// The silence goes in only where it leaves the live audio as much room again, and only for
// an outage within the limit: the audio after a longer one starts a new segment named for
// the moment it can be written, instead of a run of silence that fills the volume again.
// While the volume has room for neither, nothing is tried.
bool SegmentLife::restoreLost(std::int64_t now)
{
    if (outageTooLong()) {
        const std::string text = "write to '" + escapeForLog(segmentPath) + "' failed for "
            + secondsText(static_cast<double>(setup.steadyMillis() - lostSinceMs) / 1000.0)
            + " s (disk full, or the volume went away) -- closing it; the next segment starts when audio can be "
              "written again";
        LOG_WARNING(logger, "Channel " + logId + ": " + text);
        writeProblem = "Write" + text.substr(5);
        changed();
        abandon(now);
        return false;
    }
    if (!paddingFits(lostFrames)) {
        roomMissing = true;
        if (roomForLiveAudio())
            endForLackOfRoom(lostFrames, now);
        return false;
    }
    // Room again: a file whose reopen failed on the full volume (an encoder's held bytes
    // did not fit) is reopened now, not a reopen interval later.
    if (std::exchange(roomMissing, false) && reopenOwed)
        reopenSegment(now);
    const std::int64_t gap = lostFrames;
    while (lostFrames > 0) {
        const std::int64_t frames = std::min<std::int64_t>(lostFrames, rate);
        const std::int64_t kept = writeZeros(frames, now);
        if (!writer)
            return false; // given up by the reopen ladder
        lostFrames -= kept;
        if (kept < frames)
            return false;
    }
    noteMissing(gap);
    return true;
}

bool SegmentLife::outageTooLong() const
{
    const std::int64_t limitMs = setup.outageLimit.count();
    return setup.steadyMillis() - lostSinceMs > limitMs || lostFrames > limitMs * rate / 1000;
}

// Frames the segment lacks to reach the time it has been open, counting the pass's blocks
// and the audio failed writes lost (which the write side puts back) as written: a source
// that gave nothing leaves it behind.
std::int64_t SegmentLife::framesBehind(const std::vector<std::vector<float>>& pending) const
{
    const std::int64_t count = std::max(1, channels);
    const std::int64_t open = setup.steadyMillis() - segmentOpenedMs;
    const std::int64_t expected = open > 0 ? open * rate / 1000 : 0;
    std::int64_t written = static_cast<std::int64_t>(writer->samplesWritten()) / count + lostFrames;
    for (const std::vector<float>& block : pending)
        written += static_cast<std::int64_t>(block.size()) / count;
    return expected - written;
}

bool SegmentLife::paddingFits(std::int64_t frames) const
{
    const std::uint64_t perSecond = segmentBytesPerSecond(setup.configured.format, rate, channels,
                                                          setup.configured.bitDepth, setup.configured.bitrateKbps);
    const std::uint64_t bytes = (static_cast<std::uint64_t>(std::max<std::int64_t>(frames, 0)) * perSecond
                                 + static_cast<std::uint64_t>(rate) - 1)
        / static_cast<std::uint64_t>(std::max(rate, 1));
    return setup.volumeHasRoom(segmentFolder(), 2 * bytes + roomForANewSegment);
}

bool SegmentLife::roomForLiveAudio() const
{
    return setup.volumeHasRoom(segmentFolder(), roomForANewSegment);
}

std::string SegmentLife::segmentFolder() const
{
    return segmentPath.empty() ? setup.settings->channelArchiveRoot(setup.channelId)
                               : Poco::Path(segmentPath).parent().toString();
}

// Zeros into the segment; the frames of them that reached it.
std::int64_t SegmentLife::writeZeros(std::int64_t frames, std::int64_t now)
{
    const std::size_t samples = static_cast<std::size_t>(frames * std::max(1, channels));
    if (silenceBuffer.size() < samples)
        silenceBuffer.resize(samples, 0.0f);
    const std::int64_t kept = writeCounted(silenceBuffer.data(), samples, now);
    silenceFrames += static_cast<std::uint64_t>(kept);
    return kept;
}

// Zeros where they fit beside the live audio; true when the segment took them all.
bool SegmentLife::writeSilence(std::int64_t frames, std::int64_t now)
{
    return paddingFits(frames) && writeZeros(frames, now) == frames;
}

void SegmentLife::padToClock(const std::vector<std::vector<float>>& pending, std::int64_t now)
{
    const std::int64_t behind = framesBehind(pending);
    if (behind <= 0)
        return;
    writeSilence(std::min<std::int64_t>(behind, rate), now);
    notePadding();
}

// Once per spell of padding.
void SegmentLife::notePadding()
{
    if (paddingActive)
        return;
    LOG_WARNING(logger, "Channel " + logId + ": no audio from the " + (setup.soundCard ? "soundcard" : "stream")
                            + " -- padding '" + escapeForLog(segmentPath)
                            + "' with silence so the recording stays aligned with the wall clock");
    paddingActive = true;
}

void SegmentLife::closeGap(const std::vector<std::vector<float>>& pending, std::int64_t now)
{
    // A card's gaps are the writer's: its delivery timeline owes the rest of a gap before the
    // audio that ends it, counted from where the audio ended, not from the time it arrived.
    // What failed writes lost goes back in before the live samples, for either source.
    if (setup.soundCard)
        return;
    if ((!gapSeen && !paddingActive) || pending.empty())
        return;
    gapSeen = false;
    std::int64_t behind = framesBehind(pending);
    // Back after padded silence, the rest of the gap goes in too: the padding lags the clock
    // by the passes since the last one, and by more when a busy machine held the thread up.
    if (behind <= (paddingActive ? 0 : rate / 2))
        return;
    if (!paddingFits(behind)) {
        endForLackOfRoom(behind, now);
        return;
    }
    const std::int64_t gap = behind;
    while (behind > 0) {
        const std::int64_t frames = std::min<std::int64_t>(behind, rate);
        if (writeZeros(frames, now) < frames)
            break;
        behind = framesBehind(pending);
    }
    if (!paddingActive) // the padding said so when it began
        noteMissing(gap - std::max<std::int64_t>(behind, 0));
}

void SegmentLife::endForLackOfRoom(std::int64_t frames, std::int64_t now)
{
    LOG_WARNING(logger, "Channel " + logId + ": no room for " + secondsText(static_cast<double>(frames) / rate)
                            + " s of silence beside the live audio in '" + escapeForLog(segmentPath)
                            + "' -- closing it; the audio goes on in a new segment named for its time");
    abandon(now);
}

void SegmentLife::noteMissing(std::int64_t frames)
{
    if (frames <= 0)
        return;
    ++missing.gaps;
    missing.seconds += static_cast<double>(frames) / rate;
    missing.lastPath = segmentPath;
    reportMissing(false);
}

// A volume that fails again and again, or a source that keeps pausing, must not fill the
// log: one line per interval, the gaps since the last one counted in it.
void SegmentLife::reportMissing(bool atOnce)
{
    if (missing.gaps == 0)
        return;
    const std::int64_t at = setup.steadyMillis();
    if (!atOnce && missing.logged && at - missing.loggedAtMs < setup.missingLogInterval.count())
        return;
    const std::string seconds = secondsText(missing.seconds);
    const std::string where = "'" + escapeForLog(missing.lastPath) + "'";
    if (missing.gaps == 1)
        LOG_WARNING(logger, "Channel " + logId + ": " + seconds + " s of audio missing in " + where
                                + " -- padding the gap with silence so what follows sits at its wall time");
    else
        LOG_WARNING(logger, "Channel " + logId + ": " + seconds + " s of audio missing in " + std::to_string(missing.gaps)
                                + " gaps since the last report, the last in " + where
                                + " -- padded with silence so what follows sits at its wall time");
    missing = MissingAudio{};
    missing.logged = true;
    missing.loggedAtMs = at;
}

void SegmentLife::abandon(std::int64_t now)
{
    closeSegment();
    segmentHour = -1;
    openAttempts = 0;
    writeFailures = 0;
    lastOpenAttempt = now - ticksOf(setup.openInterval.count());
}

void SegmentLife::closeSegment()
{
    if (writer) {
        writer->close();
        writer.reset();
    }
    lostFrames = 0;
    reopenOwed = false;
    roomMissing = false;
}

void SegmentLife::changed()
{
    setup.problemChanged();
}
