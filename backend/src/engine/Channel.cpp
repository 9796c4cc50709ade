// A channel's life: the open of its source (the sound-card and stream branches), its
// threads, the hand-over of captured blocks, the recording switch, the stop and the status.
#include "engine/Channel.h"

#include "core/Log.h"
#include "core/SettingsStore.h"
#include "core/TextUtil.h"
#include "engine/ChannelWriter.h"
#include "engine/EngineEvents.h"
#include "engine/SoundCardSource.h"
#include "platform/SteadyClock.h"
#include "streams/StreamAddress.h"

#include <algorithm>
#include <cstdio>
#include <exception>

namespace {

void setError(std::string* error, const std::string& text)
{
    if (error)
        *error = text;
}

// Never throws: a failure of the logging itself is swallowed.
void logFatal(Poco::Logger& logger, const std::string& text)
{
    try {
        LOG_FATAL(logger, text);
    } catch (...) {
    }
}

} // namespace

Channel::Channel(const ChannelEntry& entry, bool recording, TransportMode mode, const ChannelContext& ctx)
    : context(ctx)
    , logger(Poco::Logger::get("AudioEngine"))
    , settingsEntry(entry)
    , channelId(entry.id)
    , sourceType(entry.sourceType)
    , configuredFormat(CaptureFormat::fromSettings(entry))
    , transportMode(mode)
    , channels(configuredFormat.channels)
    , cardChannels(configuredFormat.channels)
    , rate(configuredFormat.sampleRate)
    , recordingOn(recording)
    , recordingSince(ctx.seams.clock->nowTicks())
    , blocks(1, 1)
    , meter(entry.id, ctx.eventBus, ctx.settings, ctx.alarmNotifier, [this] { return videoStateNumber(videoState()); })
{
}

Channel::~Channel()
{
    stop();
}

Channel::Start Channel::start(std::string* error)
{
    if (sourceType == SourceType::Stream)
        return openStream(error);
    if (sourceType == SourceType::SoundCard)
        return openSoundCard(error);
    setError(error, "Unknown source type '" + settingsEntry.sourceTypeText
                        + "' (expected \"soundcard\" or \"stream\"); the channel stays down rather than record a "
                          "default device");
    return Start::Failed;
}

Channel::Start Channel::openSoundCard(std::string* error)
{
    const SoundCardSource::Request request{channelId,
                                           settingsEntry.deviceName,
                                           channels,
                                           cardChannels,
                                           rate,
                                           configuredFormat.bitDepth,
                                           running,
                                           context.seams.clock->nowTicks(),
                                           context.seams.timings.soundcardRestartInterval,
                                           context.seams.timings.silentReopenAfter};
    // Raw: the capture ends in stop, before the channel can go.
    const auto onBlock = [this](const float* samples, unsigned frames) { captured(samples, frames, cardChannels.load()); };
    SoundCardSource::Opened opened = SoundCardSource::open(request, context.seams.audioBackend, onBlock);
    if (!opened.source) {
        setError(error, opened.error);
        return opened.refused ? Start::Refused : Start::Failed;
    }
    SoundCardSource& card = *opened.source;
    source = std::move(opened.source);
    // Every buffer of the queue, made before the first block can arrive: the audio thread
    // never allocates, and whatever size of block the card hands over is gathered into them.
    const std::chrono::milliseconds held = card.serverHolds();
    shapeQueue(rate, channels, held);
    char times[160];
    int used = std::snprintf(times, sizeof times, "the capture queue holds %.1f s of audio",
                             static_cast<double>(blocks.limit()) / blocksPerSecond);
    if (held.count() > 0 && used > 0)
        std::snprintf(times + used, sizeof times - static_cast<std::size_t>(used),
                      "; the sound server keeps %.1f s for the stream while this process does not take it",
                      static_cast<double>(held.count()) / 1000.0);
    LOG_INFO(logger, "Channel " + escapeForLog(channelId) + ": " + times);
    // The writer thread runs before the first block can arrive.
    startWriterThread();
    return card.start(error) ? Start::Running : Start::Failed;
}

Channel::Start Channel::openStream(std::string* error)
{
    if (settingsEntry.streamUrl.empty()) {
        // Runs without a source until a settings change gives it an address (a reopen).
        LOG_INFO(logger, "Stream source configured for channel " + escapeForLog(channelId)
                             + " but streamUrl is empty. Waiting for URL.");
        startWriterThread();
        return Start::Running;
    }
    // Every buffer of the queue, before the decoder can hand over its first block.
    shapeQueue(rate, channels, std::chrono::milliseconds(0));
    StreamSourceRequest request;
    request.channelId = channelId;
    request.address = parseStreamAddress(settingsEntry.streamUrl);
    request.sampleRate = rate;
    request.channels = channels;
    request.transportMode = transportMode;
    request.guard = OwnPortGuard(context.settings);
    // On from the first byte when video is wanted: the video recorder, started right after,
    // drains it, and switches it off whenever it stops wanting video.
    request.teeEnabled = recordingOn && settingsEntry.logVideo;
    // Raw: the source's watch, which calls it, ends in stopTransport, the first step of stop.
    request.problemChanged = [this](const ChannelSource& from) { noteSourceProblem(from); };
    // Weak: a block arriving while the channel goes away finds it gone.
    std::weak_ptr<Channel> weak = weak_from_this();
    StreamPcmCallback onPcm = [weak](const float* samples, std::uint32_t frames, std::uint32_t channelCount) {
        if (const std::shared_ptr<Channel> owner = weak.lock())
            owner->captured(samples, frames, static_cast<int>(channelCount));
    };
    std::string reason;
    source = context.seams.streamSources(request, std::move(onPcm), &reason);
    if (!source) {
        setError(error, reason.empty() ? std::string("the stream source could not be started") : reason);
        return Start::Failed;
    }
    isDash = source->isDash();
    startWriterThread();
    startVideoRecorder();
    return Start::Running;
}

void Channel::shapeQueue(int sampleRate, int channelCount, std::chrono::milliseconds held)
{
    const std::chrono::milliseconds time = std::max(queueTime, held);
    const std::size_t blockFrames = static_cast<std::size_t>(std::max(1, sampleRate / blocksPerSecond));
    // The blocks the writer thread holds while it writes them count too: what the card
    // delivered and is not yet written never exceeds the time.
    const auto count = static_cast<std::size_t>((time.count() * blocksPerSecond + 999) / 1000);
    blocks.reshape(count, blockFrames * static_cast<std::size_t>(std::max(1, channelCount)));
    blocks.prefill(count, 0);
}

void Channel::startWriterThread()
{
    running = true;
    writerPassMs = platform::steadyMillis();
    writerThread = std::thread(&Channel::runWriter, this);
}

void Channel::startVideoRecorder()
{
    VideoRecorder::Channel target;
    target.channelId = channelId;
    target.streamUrl = settingsEntry.streamUrl;
    // The source outlives the video thread (stop ends the thread first). The reader is asked
    // before the verdict: a switch drops the reader and changes the verdict at once, so a
    // reader gone is never read with the verdict it had.
    ChannelSource* from = source.get();
    target.route = [from] {
        VideoRecorder::Route route;
        route.reader = from->reader();
        const TransportMode mode = from->transportMode();
        route.isDash = from->isDash();
        route.audioOnly = mode == TransportMode::AudioOnly;
        route.hlsPlaylist = mode == TransportMode::HlsPlaylist;
        return route;
    };
    video = std::make_unique<VideoRecorder>(*context.settings, context.seams.clock, std::move(target), recordingOn,
                                            context.shutdownStarted);
    video->start();
}

void Channel::runWriter()
{
    const std::string logId = escapeForLog(channelId);
    std::string text;
    try {
        // On an exception the thread's state goes at once; destroying its segment writer
        // closes the open segment.
        ChannelWriter(writerSetup(), *this).run();
        return;
    } catch (const std::exception& e) {
        text = exceptionText(e);
    } catch (...) {
    }
    if (text.empty())
        logFatal(logger, "Writer thread for channel " + logId + " aborted with an unknown exception");
    else
        logFatal(logger, "Writer thread for channel " + logId + " aborted: " + escapeForLog(text));
    // The capture goes on, but nothing takes its blocks any more: the channel must not look
    // healthy. The status and the clients say so, and the engine's retry reopens the channel.
    const std::string problem = "The writer thread stopped on an unexpected error ("
        + (text.empty() ? std::string("unknown exception") : text)
        + "); nothing is recorded until the channel is restarted.";
    {
        std::lock_guard<std::mutex> lock(problemMutex);
        ownProblem = problem;
    }
    writerAborted = true;
    broadcastChannelError(context.eventBus, logger, channelId, problem);
}

void Channel::stop()
{
    const std::string prefix = "Channel " + escapeForLog(channelId) + ": ";
    // Each step's failure is logged and the next step still runs.
    const auto attempt = [&](const std::string& step, Poco::Message::Priority priority,
                             const std::function<void()>& action) {
        std::string text;
        try {
            action();
            return;
        } catch (const std::exception& e) {
            text = exceptionText(e);
        } catch (...) {
            text = "unknown exception";
        }
        VX_LOG(logger, priority, prefix + step + " failed: " + text);
    };

    if (source)
        attempt("StreamReader::stop", Poco::Message::PRIO_WARNING, [&] { source->stopTransport(); });
    running = false;
    blocks.close();
    attempt("thread join", Poco::Message::PRIO_ERROR, [&] {
        if (writerThread.joinable())
            writerThread.join();
    });
    if (video) {
        // After the transport: a tee pass waiting on the reader's closed FIFO ends at once.
        attempt("video thread stop", Poco::Message::PRIO_ERROR, [&] { video->stop(); });
        video.reset();
    }
    if (source) {
        const char* step = sourceType == SourceType::SoundCard ? "RtAudio teardown" : "VLC stop";
        attempt(step, Poco::Message::PRIO_WARNING, [&] { source->stop(); });
        source.reset();
    }
}

bool Channel::switchRecording(bool on)
{
    if (recordingOn == on)
        return false;
    recordingOn = on;
    if (on)
        recordingSince = context.seams.clock->nowTicks();
    else
        blocks.wake(); // the open segment closes without waiting out the pass
    if (video)
        video->wake();
    return true;
}

ChannelStatus Channel::status() const
{
    ChannelStatus s;
    s.channelId = channelId;
    // A channel whose writer thread stopped writes nothing, whatever its switch says.
    s.recording = recordingOn && !writerAborted;
    s.recordingSince = s.recording ? recordingSince / 10000 : 0;
    s.deviceName = settingsEntry.deviceName;
    s.source = sourceType == SourceType::SoundCard ? (source ? source->openedDeviceName() : std::string())
                                                   : maskUrlPassword(settingsEntry.streamUrl);
    if (s.source.empty())
        s.source = settingsEntry.deviceName;
    s.channels = channels;
    s.sampleRate = rate;
    s.paddedSeconds = secondsOf(paddedFrames);
    s.droppedSeconds = secondsOf(droppedFrames);
    s.missingInSegmentSeconds = secondsOf(segmentMissingFrames);
    {
        std::lock_guard<std::mutex> lock(problemMutex);
        s.writeError = segmentText;
    }
    s.bitDepth = 32;
    s.peak = meter.peak();
    s.rms = meter.rms();
    s.hasVideo = videoStateNumber(videoState());
    s.alarm = meter.alarm();
    s.formatChange = source ? source->formatChange() : std::string();
    const std::string own = problem();
    const std::string down = source ? source->downProblem() : std::string();
    if (writerAborted)
        s.error = own;
    else if (!down.empty())
        s.error = down;
    else if (!own.empty())
        s.error = own;
    else
        s.error = announcedProblem();
    return s;
}

RunningChannel Channel::describe() const
{
    return {channelId,       sourceType, settingsEntry.streamUrl, settingsEntry.deviceName, configuredFormat, running,
            recordingOn, writerAborted};
}

std::string Channel::problem() const
{
    std::lock_guard<std::mutex> lock(problemMutex);
    return ownProblem;
}

std::shared_ptr<StreamReader> Channel::streamReader() const
{
    return source ? source->reader() : nullptr;
}

void Channel::captured(const float* samples, std::size_t frames, int count)
{
    try {
        const std::size_t total = frames * static_cast<std::size_t>(std::max(count, 0));
        if (!samples || total == 0 || !running)
            return;
        std::size_t dropped = 0;
        if (sourceType == SourceType::SoundCard) {
            // A mono card on a stereo channel: each sample goes to both.
            const int recorded = channels.load();
            const std::size_t widen = count < recorded ? static_cast<std::size_t>(recorded / count) : 1;
            dropped = total - blocks.gather(samples, total, widen);
            lastCaptureMs.store(platform::steadyMillis(), std::memory_order_release);
        } else
            dropped = total - blocks.gather(samples, total);
        if (dropped > 0) {
            // Counted only: the writer thread tells of it, as nothing here may wait or allocate.
            droppedFrames += dropped / static_cast<std::size_t>(count);
            ++droppedChunks;
        }
        context.tap.tapBlock(channelId, samples, frames, count, rate.load());
    } catch (...) {
        // Nothing may leave the source's thread.
    }
}

// Sound cards and DASH channels have no video; a stream's decoder tells. The source is asked,
// not the open's verdict: a reprobe can move a channel to DASH decoding.
VideoState Channel::videoState() const
{
    if (sourceType == SourceType::SoundCard || isDash || (source && source->isDash()))
        return VideoState::NoVideo;
    return source ? source->videoState() : VideoState::Undecided;
}

void Channel::showSegmentProblem(const std::string& text)
{
    std::lock_guard<std::mutex> lock(problemMutex);
    segmentText = text;
    announceProblemLocked();
}

void Channel::noteSourceProblem(const ChannelSource& from)
{
    std::lock_guard<std::mutex> lock(problemMutex);
    downText = from.downProblem();
    sourceText = from.currentProblem();
    announceProblemLocked();
}

// Published under the lock, so the clients get the changes in the order they were made (the
// bus only queues the text).
void Channel::announceProblemLocked()
{
    const std::string* shown = &downText;
    for (const std::string* next : {&segmentText, &inputText, &sourceText})
        if (shown->empty())
            shown = next;
    if (*shown == announced)
        return;
    announced = *shown;
    broadcastChannelError(context.eventBus, logger, channelId, announced);
}

std::string Channel::announcedProblem() const
{
    std::lock_guard<std::mutex> lock(problemMutex);
    return announced;
}

void Channel::showInputProblem(const std::string& text)
{
    std::lock_guard<std::mutex> lock(problemMutex);
    inputText = text;
    announceProblemLocked();
}

ChannelWriter::Setup Channel::writerSetup() const
{
    ChannelWriter::Setup setup;
    setup.channelId = channelId;
    setup.soundCard = sourceType == SourceType::SoundCard;
    setup.configured = configuredFormat;
    setup.deviceName = settingsEntry.deviceName;
    setup.settings = context.settings;
    setup.clock = context.seams.clock;
    setup.writers = context.seams.segmentWriters;
    setup.timings = context.seams.timings;
    return setup;
}

double Channel::secondsOf(std::uint64_t frames) const
{
    return static_cast<double>(frames) / std::max(1, rate.load());
}
