#include "engine/ChannelWriter.h"

#include "core/Log.h"
#include "core/TextUtil.h"
#include "engine/ChannelMeter.h"
#include "platform/SteadyClock.h"
#include "platform/ThreadPriority.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <utility>

namespace {

SegmentLife::Setup segmentSetup(const ChannelWriter::Setup& writer, std::function<void()> problemChanged)
{
    SegmentLife::Setup setup;
    setup.channelId = writer.channelId;
    setup.soundCard = writer.soundCard;
    setup.configured = writer.configured;
    setup.settings = writer.settings;
    setup.clock = writer.clock;
    setup.writers = writer.writers;
    setup.openInterval = writer.timings.segmentOpenInterval;
    setup.reopenInterval = writer.timings.reopenInterval;
    setup.outageLimit = writer.timings.writeOutageLimit;
    setup.missingLogInterval = writer.timings.missingAudioLogInterval;
    setup.clockStepLimit = writer.timings.clockStepLimit;
    setup.problemChanged = std::move(problemChanged);
    return setup;
}

std::string tenths(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

std::int64_t framesIn(const std::vector<std::vector<float>>& blocks, int channels)
{
    std::size_t samples = 0;
    for (const std::vector<float>& block : blocks)
        samples += block.size();
    return static_cast<std::int64_t>(samples) / std::max(1, channels);
}

// Why a card's audio is missing, in its problem text.
const char* quietReason(ChannelSource::Silence silence)
{
    switch (silence) {
    case ChannelSource::Silence::Stopped:
        return "its capture stream is not running; reopening it";
    case ChannelSource::Silence::Suspended:
        return "the sound server suspended it";
    case ChannelSource::Silence::Unknown:
        break;
    }
    return "nothing delivered for over a second";
}

// The writer threads' priority goes into the log once, and again only when a thread got
// another (a limit changed meanwhile does not change the threads that run).
void notePriority(Poco::Logger& logger, const std::string& priority)
{
    static std::mutex mutex;
    static std::string logged;
    std::lock_guard<std::mutex> lock(mutex);
    if (priority == logged)
        return;
    logged = priority;
    LOG_INFO(logger, "Channel writer threads run " + priority);
}

} // namespace

ChannelWriter::ChannelWriter(const Setup& s, WriterChannel& view)
    : setup(s)
    , channel(view)
    , clock(*setup.clock)
    , timings(setup.timings)
    , logId(escapeForLog(setup.channelId))
    , soundCard(setup.soundCard)
    , logger(Poco::Logger::get("AudioEngine"))
    , now(clock.nowTicks())
    , steadyMs(platform::steadyMillis())
    , lastChunkTime(now)
    , lastProblemPoll(now)
    , segment(segmentSetup(setup, [this] { announceProblem(); }), channel.sampleRate(), channel.channelCount(), now)
    , reopenedAtMs(steadyMs)
    , lastDropWarning(steadyMs - timings.dropWarningInterval.count())
{
    blocks.reserve(channel.queue().limit());
    channel.channelMeter().start(channel.sampleRate(), now);
    followCardFormat();
}

void ChannelWriter::run()
{
    platform::nameThread("wr " + setup.channelId);
    notePriority(logger, platform::raiseWriterThread());
    while (channel.capturing())
        pass();
    drain();
    segment.close();
    channel.channelMeter().channelStopping(clock.nowTicks());
    LOG_INFO(logger, "Finalized writer thread for channel " + logId);
}

void ChannelWriter::pass()
{
    takeBlocks();
    // What a card says about missing audio holds for everything it queued before: that is
    // taken in this pass too, so no silence is put in ahead of audio that came before it.
    const ChannelSource::Silence silence =
        soundCard && channel.watchedSource() ? channel.watchedSource()->knownSilence() : ChannelSource::Silence::Unknown;
    if (soundCard)
        channel.queue().drain(blocks);
    now = clock.nowTicks();
    steadyMs = platform::steadyMillis();
    channel.notePass(steadyMs);
    followCardFormat();
    const bool audioCame = !blocks.empty();
    const bool inGap = soundCard && timeline->inGap();
    const std::int64_t owed = noteArrival();
    channel.channelMeter().followFormat(channel.sampleRate());

    segment.followFormat(channel.sampleRate(), channel.channelCount(), now);
    if (channel.recording() && !segment.rollOver(now)) {
        channel.queue().recycle(blocks);
        return; // the blocks of a failed rollover are neither written nor metered
    }
    if (soundCard) {
        padCardGap(owed, inGap && audioCame);
        segment.pad(channel.recording(), false, blocks, now); // the gap failed writes left
    } else {
        // A stream that reports its gaps is recorded as it comes, however late: silence
        // stands only for its gaps. One that does not follows the clock.
        takeStreamGaps();
        const bool byClock = !(channel.watchedSource() && channel.watchedSource()->reportsGaps());
        segment.followClock(byClock);
        const bool noAudio = byClock && elapsedSince(lastChunkTime, now) >= ticksOf(timings.noAudioAfter.count());
        // The pass that sees the stop still pads: a quiet spell up to the stop is in the file
        // however late a busy machine ran the passes before it.
        segment.pad(channel.recording() || segment.isOpen(), noAudio, blocks, now);
    }
    if (!channel.recording())
        segment.forgetProblems();

    // The pass's blocks were queued before the writer saw a stop of the recording: they
    // still go into the open segment, which closes after them and after the backlog that
    // queued while this pass was stuck in a write.
    writeAndMeter();
    if (soundCard && !audioCame && silence != ChannelSource::Silence::Unknown)
        timeline->knownSilent();
    if (soundCard)
        spellPadded += segment.padSilence(timeline->silenceDue(steadyMs), now);
    if (!channel.recording() && segment.isOpen())
        stopWriting();

    noteQuiet(silence);
    watchSource();
    noteLosses();
    pollStreamProblem();
    announceProblem();
    channel.channelMeter().publishIfDue(now, lastChunkTime, channel.channelCount());
}

// Waits out the pass interval (a stop or a recording switch ends it early) and takes every
// block queued meanwhile: a backlog costs one pass, and so does a trickle of small blocks. A
// stream whose decoder gathers its audio wakes the writer once per block instead.
void ChannelWriter::takeBlocks()
{
    const ChannelSource* source = soundCard ? nullptr : channel.watchedSource();
    if (source && source->reportsGaps())
        channel.queue().takeAll(blocks, timings.streamBlockWait);
    else
        channel.queue().takeAllPaced(blocks, timings.passInterval);
}

// A card's blocks tell how far its audio reaches, and end a gap: the silence owed before
// them is returned. The blocks of a stream that follows the clock after a quiet spell mark
// a gap for the segment to close. A steady source is never padded for drifting from the system clock: a card's
// crystal is not the wall clock.
std::int64_t ChannelWriter::noteArrival()
{
    if (blocks.empty())
        return 0;
    std::int64_t owed = 0;
    if (soundCard) {
        // The pass's blocks end where the newest of them came (a block that came after the
        // take is at most one later).
        const std::int64_t came = channel.lastCapture();
        owed = timeline->arrived(framesIn(blocks, channel.channelCount()), came > 0 ? std::min(came, steadyMs) : steadyMs);
    } else
        segment.blocksArrived(elapsedSince(lastChunkTime, now));
    lastChunkTime = now;
    return owed;
}

// Frames are counted at the card's rate: a reopen that brings another rate starts anew
// (its segment starts anew too).
void ChannelWriter::followCardFormat()
{
    if (!soundCard || (timeline && timelineRate == channel.sampleRate()))
        return;
    timelineRate = channel.sampleRate();
    timeline.emplace(timelineRate, steadyMs);
}

// Silence for what the card never delivered: the rest of a gap goes in before the audio that
// ends it; while a gap lasts the file follows the clock, a little behind it.
void ChannelWriter::padCardGap(std::int64_t owed, bool gapEnded)
{
    spellPadded += segment.padSilence(owed, now);
    if (!gapEnded)
        return;
    segment.paddingEnded();
    if (spellPadded > 0)
        LOG_INFO(logger, "Channel " + logId + ": " + tenths(secondsOf(spellPadded))
                                     + " s of silence stand for audio the soundcard never delivered ("
                                     + tenths(secondsOf(segment.silenceWritten()))
                                     + " s since the channel started)");
    spellPadded = 0;
}

// The pass's blocks in the order they came: into the segment (a block that finds none open
// while recording opens one when an open is due, also after a segment was given up within
// the pass), then the meter; their buffers go back to the queue's pool.
void ChannelWriter::writeAndMeter(bool fresh)
{
    const std::size_t count = static_cast<std::size_t>(std::max(1, channel.channelCount()));
    for (const std::vector<float>& block : blocks) {
        const std::uint64_t frames = block.size() / count;
        std::uint64_t from = 0;
        // A stream's gap goes in before the audio at its place (one the writer passed
        // already, before what comes next).
        while (!streamGaps.empty() && streamGaps.front().at < framesTaken + frames) {
            const PlacedGap gap = streamGaps.front();
            streamGaps.pop_front();
            const std::uint64_t to = gap.at > framesTaken ? std::max(from, gap.at - framesTaken) : from;
            writePiece(block.data() + from * count, (to - from) * count, fresh);
            from = to;
            fillStreamGap(gap.frames, gap.restart);
        }
        writePiece(block.data() + from * count, block.size() - from * count, fresh);
        framesTaken += frames;
    }
    channel.queue().recycle(blocks);
}

void ChannelWriter::writePiece(const float* samples, std::size_t count, bool fresh)
{
    if (count == 0)
        return;
    segment.write(samples, count, now, channel.recording());
    channel.channelMeter().meter(samples, count, channel.channelCount(), fresh);
}

// The gaps the stream's decoder found, at their place in what the queue passed on: frames the
// full queue refused were never queued.
void ChannelWriter::takeStreamGaps()
{
    ChannelSource* source = channel.watchedSource();
    if (!source)
        return;
    const std::uint64_t dropped = channel.framesDropped();
    for (const StreamGap& gap : source->takeGaps())
        streamGaps.push_back({gap.atFrame > dropped ? gap.atFrame - dropped : 0,
                              static_cast<std::int64_t>(gap.missingFrames), gap.kind == StreamGap::Kind::Restart});
}

// Silence for a gap of the stream. A new start is timed by when its audio came, which a
// held-up process sees late: its silence never puts the file ahead of the time it has been
// open (a stream that was down across the hour's top fills the new segment from its start).
void ChannelWriter::fillStreamGap(std::int64_t frames, bool restart)
{
    if (restart)
        frames = std::min(frames, segment.framesBehindClock());
    if (frames > 0)
        segment.padSilence(frames, now);
}

// Recording was switched off: what queued meanwhile still goes into the segment, which then
// closes.
void ChannelWriter::stopWriting()
{
    drain();
    segment.stopWriting();
}

// A card whose audio has been missing for the no-audio time shows it until audio comes:
// late audio is still written then, so this is all that happens while its stream runs.
void ChannelWriter::noteQuiet(ChannelSource::Silence silence)
{
    if (!soundCard)
        return;
    const std::int64_t quiet = timeline->quietMs(steadyMs);
    std::string text;
    if (quiet >= timings.noAudioAfter.count()) {
        std::string device = channel.watchedSource() ? channel.watchedSource()->openedDeviceName() : std::string();
        if (device.empty())
            device = setup.deviceName;
        text = "No audio from " + device + ": " + quietReason(silence);
    }
    if (text == quietProblem)
        return;
    if (quietProblem.empty()) {
        quietSinceMs = steadyMs - quiet;
        LOG_WARNING(logger, "Channel " + logId + ": soundcard has delivered no audio for over a second ("
                                        + quietReason(silence) + ")");
    } else if (text.empty()) {
        LOG_INFO(logger, "Channel " + logId + ": soundcard audio came again after "
                                     + tenths(static_cast<double>(steadyMs - quietSinceMs) / 1000.0) + " s");
    }
    quietProblem = text;
}

// The source looks after itself; a card that is reopened hands over its last audio first.
// A new stream's silence counts from the reopen.
void ChannelWriter::watchSource()
{
    if (!channel.capturing() || !channel.watchedSource())
        return;
    const std::int64_t quiet = soundCard ? std::min(timeline->quietMs(steadyMs), steadyMs - reopenedAtMs) : 0;
    channel.watchedSource()->watch(now, quiet, [this] { takeLastAudio(); });
}

// A card's stream ended for a reopen: what it handed on at its end is written after all it
// delivered before, and whatever it did not deliver from there on is a gap. That audio may be
// from long before (the rest of a fragment of a card that then went silent): it does not
// count for the silence alarm.
void ChannelWriter::takeLastAudio()
{
    channel.queue().drain(blocks);
    if (timeline)
        timeline->followed(framesIn(blocks, channel.channelCount()));
    writeAndMeter(false);
    if (timeline)
        timeline->knownSilent();
    reopenedAtMs = steadyMs;
}

// What the channel lost and padded since it started goes into its status. Audio the full
// queue refused is the channel's problem while it is being lost (until a drop interval
// passed without a loss) and goes into the log at most once per interval; a card that runs
// off the clock's pace into the log too.
void ChannelWriter::noteLosses()
{
    channel.notePadded(segment.silenceWritten());
    const std::uint64_t dropped = channel.framesDropped();
    segment.countDropped(dropped - std::exchange(droppedCounted, dropped));
    channel.noteMissingInSegment(segment.missingInSegment());
    const std::int64_t interval = timings.dropWarningInterval.count();
    if (dropped != droppedSeen) {
        droppedSeen = dropped;
        lastLossMs = steadyMs;
        // The time of the line itself, not the pass's: a pass that wrote a backlog first
        // comes to it later.
        const std::int64_t at = platform::steadyMillis();
        if (at - lastDropWarning >= interval) {
            lastDropWarning = at;
            LOG_WARNING(logger, "Channel " + logId + ": writer cannot keep up, dropped "
                                            + std::to_string(channel.chunksDropped()) + " audio chunk(s) so far ("
                                            + tenths(secondsOf(dropped)) + " s) -- recorded audio has gaps");
        }
    }
    const bool losing = dropped > 0 && steadyMs - lastLossMs < interval;
    const std::string loss = losing ? "Audio is being lost: the writer cannot keep up (" + tenths(secondsOf(dropped))
            + " s dropped since the channel started)"
                                    : std::string();
    // A card's missing audio first: while nothing comes, nothing is lost either.
    const std::string& shown = quietProblem.empty() ? loss : quietProblem;
    if (shown != inputProblem) {
        inputProblem = shown;
        channel.showInputProblem(shown);
    }
    if (!soundCard)
        return;
    if (const std::optional<double> pace = timeline->driftDue(steadyMs))
        LOG_WARNING(logger, "Channel " + logId + ": the soundcard delivers "
                                        + tenths(std::abs(*pace) * 100.0) + " % " + (*pace > 0 ? "faster" : "slower")
                                        + " than the system clock runs; its audio is recorded as delivered");
}

// The source's problem text is read once per poll interval.
void ChannelWriter::pollStreamProblem()
{
    if (!channel.watchedSource() || elapsedSince(lastProblemPoll, now) < ticksOf(timings.problemPollInterval.count()))
        return;
    lastProblemPoll = now;
    channel.pollSourceProblem();
}

// A changed problem (also one that cleared) goes to the clients; the channel puts the
// segment's own problem after a device gone and before a card's missing audio.
void ChannelWriter::announceProblem()
{
    channel.showSegmentProblem(segment.problem());
}

// What the capture queued before the channel stopped (or the recording) is written like any
// pass's blocks: also when it came after the last pass's take, and into a segment opened for
// it when recording is on and none is open yet.
void ChannelWriter::drain()
{
    channel.queue().drain(blocks);
    now = clock.nowTicks();
    if (timeline)
        timeline->followed(framesIn(blocks, channel.channelCount()));
    writeAndMeter();
}

double ChannelWriter::secondsOf(std::uint64_t frames) const
{
    return static_cast<double>(frames) / std::max(1, channel.sampleRate());
}
