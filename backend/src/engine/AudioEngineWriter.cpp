// The per-channel writer thread: wakes at its pace, takes every queued block in one pass,
// watches the sound card, follows the capture format, rolls the segment over at every local
// clock hour, pads the gaps of a silent sound card, writes the blocks into segments under
// the channel's archive root (<root>/<YYYY-MM-DD>/<HH-MM-SS>.<ext>) while recording is on,
// survives failed writes, and meters every block.
#include "engine/AudioEngine.h"

#include "core/Log.h"
#include "core/SettingsStore.h"
#include "core/TextUtil.h"
#include "engine/ChannelMeter.h"
#include "engine/ChannelRecorder.h"
#include "engine/SegmentPath.h"
#include "platform/AtomicFile.h"
#include "platform/FreeSpace.h"
#include "platform/SteadyClock.h"

#include <Poco/Exception.h>
#include <Poco/Path.h>

#include <algorithm>

// The thread's own state, created when it starts and never shared; instants are clock
// ticks, "now" is read once per pass.
class AudioEngine::WriterThread {
public:
    WriterThread(AudioEngine& engine, RecorderPtr owner)
        : engine(engine)
        , owner(std::move(owner))
        , rec(*this->owner)
        , logger(engine.logger)
        , clock(*engine.seams.clock)
        , timings(engine.seams.timings)
        , logId(escapeForLog(rec.channelId))
        , soundCard(rec.sourceType == SourceType::SoundCard)
        , segmentStart(clock.nowTicks())
        , lastOpenAttempt(segmentStart - 10 * Clock::ticksPerSecond)
        , lastReopenAttempt(lastOpenAttempt)
        , lastChunkTime(segmentStart)
        , lastProblemPoll(segmentStart)
        , formatRate(rec.sampleRate)
        , formatChannels(rec.channels)
        , meter(rec, engine.eventBus, engine.settings, engine.alarmNotifier, segmentStart)
    {
        blocks.reserve(rec.blocks.limit());
    }

    void run()
    {
        while (rec.running)
            pass();
        drain();
        closeSegment();
        meter.channelStopping(clock.nowTicks());
        LOG_INFO(logger, "Finalized writer thread for channel " + logId);
    }

private:
    void pass()
    {
        takeBlocks();
        now = clock.nowTicks();
        if (!blocks.empty()) {
            // Blocks after a quiet spell mark a gap to close. A steady source is never padded
            // for drifting from the system clock: a card's crystal is not the wall clock.
            if (elapsedSince(lastChunkTime, now) >= ticksOf(gapAfterMs))
                gapSeen = true;
            lastChunkTime = now;
        }
        meter.followFormat();

        const bool noAudio = elapsedSince(lastChunkTime, now) >= ticksOf(timings.noAudioAfter.count());
        // A sound card that stopped or went quiet is reopened by its source.
        if (rec.running && rec.source && rec.source->watch(now, soundCard && noAudio))
            lastChunkTime = now;
        followCaptureFormat();
        if (!rollOver()) {
            rec.blocks.recycle(blocks);
            return; // the blocks of a failed rollover are neither written nor metered
        }

        if (rec.recording && writer && noAudio)
            padSilence();
        else if (rec.recording && writer)
            closeGap();
        if (paddingActive && !noAudio) {
            LOG_INFO(logger, "Channel " + logId + ": audio is back, silence padding stopped");
            paddingActive = false;
        }

        if (!rec.recording && (!segmentProblem.empty() || !writeProblem.empty())) {
            segmentProblem.clear();
            writeProblem.clear();
            announceProblem();
        }

        // The pass's blocks were queued before the writer saw a stop of the recording: they
        // still go into the open segment, which closes after them and after the backlog that
        // queued while this pass was stuck in a write.
        writeAndMeter();
        if (!rec.recording && writer) {
            drain();
            closeSegment();
            segmentHour = -1;
            writeFailures = 0;
            LOG_INFO(logger, "Stopped writing audio files for channel " + logId);
        }

        pollStreamProblem();
        meter.publishIfDue(now, lastChunkTime);
    }

    // Waits out the pass interval (a stop or a recording switch ends it early) and takes every
    // block queued meanwhile: a backlog costs one pass, and so does a trickle of small blocks.
    void takeBlocks() { rec.blocks.takeAllPaced(blocks, timings.passInterval); }

    // The pass's blocks in the order they came: into the segment (a block that finds none open
    // while recording opens one when an open is due, also after a segment was given up within
    // the pass), then the meter; their buffers go back to the queue's pool.
    void writeAndMeter()
    {
        for (const std::vector<float>& block : blocks) {
            if (rec.recording && !writer && elapsedSince(lastOpenAttempt, now) >= openInterval() && roomToOpen())
                openFirstSegment();
            if (writer)
                writeSegmentChunk(block.data(), block.size());
            meter.meter(block.data(), block.size());
        }
        rec.blocks.recycle(blocks);
    }

    // No file mixes two formats: a changed rate or channel count closes the segment, and the
    // next block opens a new one at once.
    void followCaptureFormat()
    {
        const int rate = rec.sampleRate;
        const int count = rec.channels;
        if (rate == formatRate && count == formatChannels)
            return;
        if (writer) {
            LOG_WARNING(logger, "Channel " + logId + ": capture format changed under the open segment ("
                                    + std::to_string(formatRate) + " Hz / " + std::to_string(formatChannels)
                                    + " ch -> " + std::to_string(rate) + " Hz / " + std::to_string(count)
                                    + " ch) -- closing '" + escapeForLog(segmentPath)
                                    + "' and starting a new one, so no file mixes two formats");
            closeSegment();
            segmentHour = -1;
            openAttempts = 0;
            writeFailures = 0;
            lastOpenAttempt = now - openInterval();
        }
        formatRate = rate;
        formatChannels = count;
    }

    // False when the rollover's new segment could not be opened: the pass ends.
    bool rollOver()
    {
        if (!rec.recording || !writer)
            return true;
        const LocalDateTime local = clock.toLocal(now);
        if (!needsHourRollover(segmentHour, segmentUtcOffset, segmentStart, now, local))
            return true;
        // An hour's segment is named after the hour only when the hour changed (also the
        // repeated autumn hour): after a clock that came back into its hour the name is the
        // real start time (a name that is taken is never reused either way).
        const bool hourAligned = local.hour != segmentHour || local.utcOffsetSeconds != segmentUtcOffset;
        closeSegment();
        segmentHour = local.hour;
        segmentUtcOffset = local.utcOffsetSeconds;
        if (openSegment(hourAligned)) {
            LOG_INFO(logger, "Rolled over segment (clock hour " + std::to_string(segmentHour) + ":00) for channel "
                                 + logId + ": " + escapeForLog(segmentPath));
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

    // Frames the segment lacks to reach the time it has been open, counting the pass's blocks
    // as written: a source that gave nothing or writes that failed leave it behind. Measured
    // on the steady clock, so a step of the wall clock is not taken for missing audio.
    std::int64_t framesBehindWallClock() const
    {
        const std::int64_t rate = rec.sampleRate;
        const std::int64_t count = std::max(1, rec.channels.load());
        const std::int64_t open = platform::steadyMillis() - segmentOpenedMs;
        const std::int64_t expected = open > 0 ? open * rate / 1000 : 0;
        std::int64_t written = static_cast<std::int64_t>(writer->samplesWritten()) / count;
        for (const std::vector<float>& block : blocks)
            written += static_cast<std::int64_t>(block.size()) / count;
        return expected - written;
    }

    // Zeros into the segment; true when it took them all.
    bool writeSilence(std::int64_t frames)
    {
        const std::int64_t count = std::max(1, rec.channels.load());
        const std::size_t samples = static_cast<std::size_t>(frames * count);
        if (silenceBuffer.size() < samples)
            silenceBuffer.resize(samples, 0.0f);
        return writeSegmentChunk(silenceBuffer.data(), samples);
    }

    // While the source gives nothing the file's length follows the wall clock since the
    // segment opened: the missing frames are written as zeros, at most one second of them
    // per pass.
    void padSilence()
    {
        const std::int64_t behind = framesBehindWallClock();
        if (behind <= 0)
            return;
        writeSilence(std::min<std::int64_t>(behind, rec.sampleRate));
        if (!paddingActive) {
            LOG_WARNING(logger, "Channel " + logId + ": no audio from the " + (soundCard ? "soundcard" : "stream")
                                    + " -- padding '" + escapeForLog(segmentPath)
                                    + "' with silence so the recording stays aligned with the wall clock");
            paddingActive = true;
        }
    }

    // Audio that comes after a gap the quiet-source padding did not fill (writes that failed,
    // a source that came back before the no-audio time) goes where its wall time is: once the
    // segment is more than half a second behind, the whole gap is filled before the pass's
    // blocks, a second at a time, until a write fails.
    void closeGap()
    {
        if (!gapSeen || blocks.empty())
            return;
        gapSeen = false;
        const std::int64_t rate = rec.sampleRate;
        std::int64_t behind = framesBehindWallClock();
        if (behind <= rate / 2)
            return;
        LOG_WARNING(logger, "Channel " + logId + ": " + std::to_string((behind + rate / 2) / rate)
                                + " s of audio missing in '" + escapeForLog(segmentPath)
                                + "' -- padding the gap with silence so what follows sits at its wall time");
        while (behind > 0 && writeSilence(std::min(behind, rate)))
            behind = framesBehindWallClock();
    }

    // While writes fail, a new segment would be one more file that nothing can fill: none is
    // made until the volume has room again.
    bool roomToOpen()
    {
        if (writeProblem.empty())
            return true;
        const std::string folder = engine.settings->channelArchiveRoot(rec.channelId);
        if (platform::volumeHasRoom(folder, roomForANewSegment)) {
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

    void openFirstSegment()
    {
        lastOpenAttempt = now;
        const LocalDateTime local = clock.toLocal(now);
        segmentHour = local.hour;
        segmentUtcOffset = local.utcOffsetSeconds;
        if (openSegment(false)) {
            openAttempts = 0;
            LOG_INFO(logger, "Started initial segment for channel " + logId + " at " + std::to_string(formatRate)
                                 + " Hz / " + std::to_string(formatChannels) + " ch: " + escapeForLog(segmentPath));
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
    void noteOpenFailure()
    {
        // The folder, not the file: the name changes with every attempt, the problem does not.
        const std::string where = segmentPath.empty() ? engine.settings->channelArchiveRoot(rec.channelId)
                                                      : Poco::Path(segmentPath).parent().toString();
        segmentProblem = "Cannot open a segment in '" + where + "': " + openError
            + " -- incoming audio is being discarded";
        announceProblem();
    }

    // A new segment named after now, in the recorder's current format; on success it is the
    // open segment.
    bool openSegment(bool hourAligned)
    {
        // A folder such as /etc or the data folder would put the program's own files in
        // reach of the archive's readers: nothing is recorded there.
        const std::string refused =
            engine.settings->recordingPathProblem(engine.settings->channelConfig(rec.channelId).recordingPath);
        if (!refused.empty()) {
            segmentPath.clear();
            openError = "refusing to record there: " + refused;
            if (openAttempts % 30 == 0)
                LOG_ERROR(logger, "Channel " + logId + ": " + escapeForLog(openError));
            return false;
        }
        SegmentWriterChoice choice = engine.seams.segmentWriters(rec.configured.format);
        segmentPath = buildSegmentPath(logger, engine.settings->channelArchiveRoot(rec.channelId), rec.channelId,
                                       clock, now, hourAligned, choice.extension);
        if (segmentPath.empty()) {
            openError = "no free segment name within the hour";
            return false;
        }
        if (!choice.writer) {
            openError = "no writer for the format '" + rec.configured.format + "'";
            return false;
        }
        if (!platform::makeDirectories(Poco::Path(segmentPath).parent().toString(), &openError)) {
            LOG_DEBUG(logger, "Channel " + logId + ": " + escapeForLog(openError));
            return false;
        }
        const int rate = rec.sampleRate;
        const int count = rec.channels;
        if (!choice.writer->open(segmentPath, static_cast<std::uint16_t>(count), static_cast<std::uint32_t>(rate),
                                 static_cast<std::uint16_t>(rec.configured.bitDepth),
                                 static_cast<std::uint32_t>(rec.configured.bitrateKbps))) {
            openError = choice.writer->lastError();
            if (openError.empty())
                openError = "the writer refused to open it";
            return false;
        }
        writer = std::move(choice.writer);
        segmentOpenedMs = platform::steadyMillis();
        if (!segmentProblem.empty()) {
            segmentProblem.clear();
            announceProblem();
        }
        segmentStart = now;
        writeFailures = 0;
        formatRate = rate;
        formatChannels = count;
        return true;
    }

    // A failed write loses its samples (false); the file is reopened at most once per reopen
    // interval, and after five failures a reopen that fails gives the segment up so that a
    // new one is started.
    bool writeSegmentChunk(const float* samples, std::size_t count)
    {
        if (!writer || count == 0)
            return count == 0;
        if (writer->write(samples, count)) {
            if (writeFailures > 0) {
                LOG_WARNING(logger, "Channel " + logId + ": writing to '" + escapeForLog(segmentPath)
                                        + "' recovered after " + std::to_string(writeFailures)
                                        + " failed attempt(s)");
                writeFailures = 0;
            }
            if (!writeProblem.empty()) {
                writeProblem.clear();
                announceProblem();
            }
            return true;
        }
        ++writeFailures;
        gapSeen = true;
        if (writeFailures == 1) {
            const std::string text = "write to '" + escapeForLog(segmentPath)
                + "' failed (disk full, or the volume went away) -- trying to reopen the file and append to it";
            LOG_ERROR(logger, "Channel " + logId + ": " + text);
            // Audio that is being lost must show on the channel at once, not only in the log.
            writeProblem = "Write" + text.substr(5);
            announceProblem();
        }
        if (elapsedSince(lastReopenAttempt, now) < ticksOf(timings.reopenInterval.count()))
            return false;
        lastReopenAttempt = now;
        if (writer->reopen()) {
            LOG_INFO(logger, "Channel " + logId + ": reopened '" + escapeForLog(segmentPath)
                                 + "' -- recording continues in the same file");
            return false;
        }
        if (writeFailures < 5)
            return false;
        LOG_ERROR(logger, "Channel " + logId + ": '" + escapeForLog(segmentPath) + "' cannot be reopened after "
                              + std::to_string(writeFailures) + " attempts -- abandoning it and starting a new segment");
        closeSegment();
        segmentHour = -1;
        openAttempts = 0;
        writeFailures = 0;
        lastOpenAttempt = now - openInterval();
        return false;
    }

    // The source's problem text is read once per poll interval.
    void pollStreamProblem()
    {
        if (!rec.source || elapsedSince(lastProblemPoll, now) < ticksOf(timings.problemPollInterval.count()))
            return;
        lastProblemPoll = now;
        streamProblem = rec.source->currentProblem();
        announceProblem();
    }

    // A changed problem (also one that cleared) goes to the clients; a segment that cannot
    // be opened, then a write that fails, count before the source's own problem.
    void announceProblem()
    {
        const std::string& own = segmentProblem.empty() ? writeProblem : segmentProblem;
        rec.setSegmentProblem(own);
        const std::string& problem = own.empty() ? streamProblem : own;
        if (problem != lastProblem) {
            lastProblem = problem;
            engine.broadcastChannelError(rec.channelId, lastProblem);
        }
    }

    // What the capture queued before the channel stopped is written like any pass's blocks:
    // also when it came after the last pass's take, and into a segment opened for it when
    // recording is on and none is open yet.
    void drain()
    {
        rec.blocks.drain(blocks);
        now = clock.nowTicks();
        writeAndMeter();
    }

    void closeSegment()
    {
        if (writer) {
            writer->close();
            writer.reset();
        }
    }

    std::int64_t openInterval() const { return ticksOf(timings.segmentOpenInterval.count()); }

    // A few seconds of any format with its side file.
    static constexpr std::uint64_t roomForANewSegment = 256 * 1024;

    AudioEngine& engine;
    const RecorderPtr owner;
    ChannelRecorder& rec;
    Poco::Logger& logger;
    const Clock& clock;
    const AudioEngineTimings& timings;
    const std::string logId;
    const bool soundCard;

    std::int64_t now = 0;
    std::unique_ptr<AudioWriter> writer; // the open segment; none while closed
    std::string segmentPath;             // the segment last opened or tried
    std::int64_t segmentStart;
    std::int64_t segmentOpenedMs = 0; // steady clock
    bool gapSeen = false;             // a write failed or the source paused since the last closeGap
    static constexpr std::int64_t gapAfterMs = 500;
    int segmentHour = -1;
    int segmentUtcOffset = 0; // the zone's offset when segmentHour was set
    unsigned openAttempts = 0;
    unsigned writeFailures = 0;
    std::int64_t lastOpenAttempt;
    std::int64_t lastReopenAttempt;
    std::int64_t lastChunkTime;
    std::int64_t lastProblemPoll;
    std::string streamProblem;  // the stream source's, as last polled
    std::string segmentProblem; // why the last segment open failed; empty once one opened
    std::string writeProblem;   // the failed write; empty once a write succeeded
    bool waitingForRoom = false;
    std::string openError;      // the reason of the last failed openSegment
    std::string lastProblem;    // the problem the clients were told last
    bool paddingActive = false;
    int formatRate;
    int formatChannels;
    std::vector<std::vector<float>> blocks; // taken in this pass; handed back at its end
    std::vector<float> silenceBuffer;       // zeros; grows when needed, never shrinks
    ChannelMeter meter;
};

void AudioEngine::_writerThread(RecorderPtr owner)
{
    const std::string logId = escapeForLog(owner->channelId);
    std::string text;
    try {
        // On an exception the thread's state goes at once; destroying its writer closes the
        // open segment.
        WriterThread(*this, owner).run();
        return;
    } catch (const std::exception& e) {
        text = exceptionText(e);
    } catch (...) {
    }
    if (text.empty())
        logFatal("Writer thread for channel " + logId + " aborted with an unknown exception");
    else
        logFatal("Writer thread for channel " + logId + " aborted: " + escapeForLog(text));
    // The capture goes on, but nothing takes its blocks any more: the channel must not look
    // healthy. The status and the clients say so, and the retry reopens the channel.
    const std::string problem = "The writer thread stopped on an unexpected error ("
        + (text.empty() ? std::string("unknown exception") : text)
        + "); nothing is recorded until the channel is restarted.";
    owner->setProblem(problem);
    owner->writerFailed = true;
    broadcastChannelError(owner->channelId, problem);
}
