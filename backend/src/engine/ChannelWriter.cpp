#include "engine/ChannelWriter.h"

#include "core/Log.h"
#include "core/TextUtil.h"

namespace {

SegmentLife::Setup segmentSetup(const std::string& channelId, bool soundCard, const CaptureFormat& configured,
                                const ChannelContext& context, std::function<void()> problemChanged)
{
    SegmentLife::Setup setup;
    setup.channelId = channelId;
    setup.soundCard = soundCard;
    setup.configured = configured;
    setup.settings = context.settings;
    setup.clock = context.seams.clock;
    setup.writers = context.seams.segmentWriters;
    setup.openInterval = context.seams.timings.segmentOpenInterval;
    setup.reopenInterval = context.seams.timings.reopenInterval;
    setup.problemChanged = std::move(problemChanged);
    return setup;
}

} // namespace

Channel::Writer::Writer(Channel& channel)
    : channel(channel)
    , clock(*channel.context.seams.clock)
    , timings(channel.context.seams.timings)
    , logId(escapeForLog(channel.channelId))
    , now(clock.nowTicks())
    , lastChunkTime(now)
    , lastProblemPoll(now)
    , segment(segmentSetup(channel.channelId, channel.sourceType == SourceType::SoundCard, channel.configuredFormat,
                           channel.context, [this] { announceProblem(); }),
              channel.rate, channel.channels, now)
{
    blocks.reserve(channel.blocks.limit());
    channel.meter.start(channel.rate, now);
}

void Channel::Writer::run()
{
    while (channel.running)
        pass();
    drain();
    segment.close();
    channel.meter.channelStopping(clock.nowTicks());
    LOG_INFO(channel.logger, "Finalized writer thread for channel " + logId);
}

void Channel::Writer::pass()
{
    takeBlocks();
    now = clock.nowTicks();
    noteArrival();
    channel.meter.followFormat(channel.rate);

    const bool noAudio = elapsedSince(lastChunkTime, now) >= ticksOf(timings.noAudioAfter.count());
    watchSource(noAudio);
    segment.followFormat(channel.rate, channel.channels, now);
    if (channel.recordingOn && !segment.rollOver(now)) {
        channel.blocks.recycle(blocks);
        return; // the blocks of a failed rollover are neither written nor metered
    }
    segment.pad(channel.recordingOn, noAudio, blocks, now);
    if (!channel.recordingOn)
        segment.forgetProblems();

    // The pass's blocks were queued before the writer saw a stop of the recording: they
    // still go into the open segment, which closes after them and after the backlog that
    // queued while this pass was stuck in a write.
    writeAndMeter();
    if (!channel.recordingOn && segment.isOpen())
        stopWriting();

    pollStreamProblem();
    channel.meter.publishIfDue(now, lastChunkTime, channel.channels);
}

// Waits out the pass interval (a stop or a recording switch ends it early) and takes every
// block queued meanwhile: a backlog costs one pass, and so does a trickle of small blocks.
void Channel::Writer::takeBlocks()
{
    channel.blocks.takeAllPaced(blocks, timings.passInterval);
}

// Blocks after a quiet spell mark a gap for the segment to close. A steady source is never
// padded for drifting from the system clock: a card's crystal is not the wall clock.
void Channel::Writer::noteArrival()
{
    if (blocks.empty())
        return;
    segment.blocksArrived(elapsedSince(lastChunkTime, now));
    lastChunkTime = now;
}

// A sound card that stopped or went quiet is reopened by its source; its quiet time then
// starts anew.
void Channel::Writer::watchSource(bool noAudio)
{
    const bool soundCard = channel.sourceType == SourceType::SoundCard;
    if (channel.running && channel.source && channel.source->watch(now, soundCard && noAudio))
        lastChunkTime = now;
}

// The pass's blocks in the order they came: into the segment (a block that finds none open
// while recording opens one when an open is due, also after a segment was given up within
// the pass), then the meter; their buffers go back to the queue's pool.
void Channel::Writer::writeAndMeter()
{
    const int count = channel.channels;
    for (const std::vector<float>& block : blocks) {
        segment.write(block.data(), block.size(), now, channel.recordingOn);
        channel.meter.meter(block.data(), block.size(), count);
    }
    channel.blocks.recycle(blocks);
}

// Recording was switched off: what queued meanwhile still goes into the segment, which then
// closes.
void Channel::Writer::stopWriting()
{
    drain();
    segment.stopWriting();
}

// The source's problem text is read once per poll interval.
void Channel::Writer::pollStreamProblem()
{
    if (!channel.source || elapsedSince(lastProblemPoll, now) < ticksOf(timings.problemPollInterval.count()))
        return;
    lastProblemPoll = now;
    channel.noteSourceProblem(*channel.source);
}

// A changed problem (also one that cleared) goes to the clients; the segment's own problem
// counts before the source's.
void Channel::Writer::announceProblem()
{
    channel.setSegmentProblem(segment.problem());
}

// What the capture queued before the channel stopped (or the recording) is written like any
// pass's blocks: also when it came after the last pass's take, and into a segment opened for
// it when recording is on and none is open yet.
void Channel::Writer::drain()
{
    channel.blocks.drain(blocks);
    now = clock.nowTicks();
    writeAndMeter();
}
