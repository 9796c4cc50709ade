#include "streams/VlcStreamReceiver.h"

#include "core/Log.h"
#include "core/TextUtil.h"
#include "platform/SteadyClock.h"
#include "streams/StreamAddress.h"
#include "streams/StreamFifo.h"
#include "streams/VlcInstance.h"

#include <Poco/Exception.h>

#include <vlc/vlc.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace {

// Set on the media of both modes. A receiver records audio: video is not decoded. libVLC's
// read-ahead buffer for streams is 16 MiB by default and fills with the stream's bytes over
// the first quarter of an hour, per channel; 1 MiB is a second of an HD transport stream and
// half a minute of a radio. libav decodes all but AAC: libVLC's own MPEG audio decoder
// (mpg123) keeps the first rate of a stream whose rate changes on one connection (an Icecast
// server moving its listeners to a fallback mount) and hands the new rate's audio over as
// the old, at the wrong speed and pitch; libav's decoder announces each change. AAC stays
// with faad, which keeps a change of the channel count apart where libav garbles it.
const std::vector<const char*> kCommonOptions = {":no-video", ":no-spu", ":prefetch-buffer-size=1024",
                                                 ":prefetch-read-size=16384", ":codec=faad,avcodec,any"};

} // namespace

VlcStreamReceiver::VlcStreamReceiver(std::string receiverName, PcmCallback callback, VlcReceiverTimings t,
                                     std::vector<std::string> extra)
    : name(std::move(receiverName))
    , audioCallback(std::move(callback))
    , logger(Poco::Logger::get("VlcStreamReceiver." + name))
    , timings(t)
    , extraOptions(std::move(extra))
{
}

VlcStreamReceiver::~VlcStreamReceiver()
{
    stop();
}

bool VlcStreamReceiver::start(const std::string& address, std::uint32_t rate, std::uint32_t channelCount)
{
    stop();
    fifo = nullptr;
    url = address;
    sampleRate = rate == 0 ? 48000 : rate;
    channels = channelCount == 0 ? 2 : channelCount;
    if (url.empty()) {
        LOG_ERROR(logger, "Cannot start stream receiver: URL is empty");
        return false;
    }
    if (!startWith({":network-caching=2000", ":live-caching=2000"}))
        return false;
    LOG_INFO(logger, "Stream receiver started for: " + shownSource() + " (" + std::to_string(sampleRate) + " Hz, "
                         + std::to_string(channels) + " ch)");
    return true;
}

bool VlcStreamReceiver::startFromFifo(StreamFifo* source, std::uint32_t rate, std::uint32_t channelCount,
                                      const std::string& sourceName)
{
    stop();
    url.clear();
    fifoSourceName = sourceName;
    sampleRate = rate == 0 ? 48000 : rate;
    channels = channelCount == 0 ? 2 : channelCount;
    if (!source) {
        LOG_ERROR(logger, "Cannot start stream receiver: source FIFO is null");
        return false;
    }
    fifo = source;
    if (!startWith({":demux=ts,any", ":network-caching=1000", ":live-caching=1000"})) {
        fifo = nullptr;
        return false;
    }
    LOG_INFO(logger, "VLC Stream receiver started from FIFO (" + std::to_string(sampleRate) + " Hz, "
                         + std::to_string(channels) + " ch)");
    return true;
}

// The steps both modes share: the process's instance (for the extra options), the media
// options (the mode's, then the common ones), the first open and the watchdog.
bool VlcStreamReceiver::startWith(const std::vector<const char*>& modeOptions)
{
    reconnecting = false;
    audioStarted = false;
    awaitingAudioAfterReconnect = false;
    lastAudioMs = 0;
    setProblem({});
    sourceRate = 0;
    sourceChannels = 0;
    resampler.reset();
    {
        std::lock_guard<std::mutex> lock(formatMutex);
        lastFormatChange.clear();
    }
    videoStateValue = VideoState::Undecided;

    mediaOptions = modeOptions;
    mediaOptions.insert(mediaOptions.end(), kCommonOptions.begin(), kCommonOptions.end());
    {
        std::lock_guard<std::mutex> lock(vlcMutex);
        std::string why;
        instance = VlcInstance::shared(extraOptions, &why);
        if (!instance) {
            LOG_ERROR(logger, "Failed to initialize LibVLC instance: " + escapeForLog(why));
            return false;
        }
    }
    running = true;
    active = true;
    {
        std::lock_guard<std::mutex> lock(vlcMutex);
        if (!_openMedia()) {
            running = false;
            active = false;
            releasePlayer();
            instance.reset();
            return false;
        }
    }
    watchdog.start([this] { _watchdogLoop(); });
    return true;
}

void VlcStreamReceiver::stop()
{
    running = false;
    active = false;
    reconnecting = false;
    watchdog.stop(); // from the watchdog itself it only asks
    {
        std::lock_guard<std::mutex> lock(vlcMutex);
        releasePlayer();
        instance.reset();
    }
    fifo = nullptr;
    try {
        LOG_INFO(logger, "Stream receiver stopped");
    } catch (...) {
    }
}

bool VlcStreamReceiver::_openMedia()
{
    if (!instance)
        return false;
    libvlc_media_t* media = nullptr;
    if (fifo) {
        media = libvlc_media_new_callbacks(instance->get(), &VlcStreamReceiver::mediaOpenCb, &VlcStreamReceiver::mediaReadCb,
                                           &VlcStreamReceiver::mediaSeekCb, &VlcStreamReceiver::mediaCloseCb, this);
    } else if (!url.empty()) {
        media = url.find("://") != std::string::npos ? libvlc_media_new_location(instance->get(), url.c_str())
                                                     : libvlc_media_new_path(instance->get(), url.c_str());
    }
    if (!media) {
        LOG_ERROR(logger, "Failed to create LibVLC media");
        return false;
    }
    for (const char* option : mediaOptions)
        libvlc_media_add_option(media, option);
    player = libvlc_media_player_new_from_media(media);
    libvlc_media_release(media); // the player keeps its own reference
    if (!player) {
        LOG_ERROR(logger, "Failed to create LibVLC media player");
        return false;
    }
    libvlc_audio_set_format_callbacks(player, &VlcStreamReceiver::audioSetupCb, &VlcStreamReceiver::audioCleanupCb);
    libvlc_audio_set_callbacks(player, &VlcStreamReceiver::audioPlayCb, &VlcStreamReceiver::audioNoOpCb,
                               &VlcStreamReceiver::audioNoOpCb, &VlcStreamReceiver::audioNoOpCb,
                               &VlcStreamReceiver::audioDrainCb, this);
    audioStarted = false;
    lastAudioMs = platform::steadyMillis();
    fifoBytesAtAudio = fifoBytes.load();
    if (libvlc_media_player_play(player) != 0) {
        LOG_ERROR(logger, "Failed to play stream");
        return false; // the player stays for the caller to release
    }
    return true;
}

void VlcStreamReceiver::releasePlayer()
{
    if (!player)
        return;
    libvlc_media_player_stop(player); // returns once no callback of this player runs
    libvlc_media_player_release(player);
    player = nullptr;
}

std::string VlcStreamReceiver::shownSource() const
{
    return fifo ? std::string("FIFO") : escapeForLog(maskUrlPassword(url));
}

std::string VlcStreamReceiver::currentProblem() const
{
    std::lock_guard<std::mutex> lock(problemMutex);
    // While a reconnect waits for the new player's audio, a block the old one gave as it was
    // let go clears nothing.
    return blocksReceived > problemAtBlock && !awaitingAudioAfterReconnect ? std::string() : problem;
}

void VlcStreamReceiver::setProblem(const std::string& text)
{
    std::lock_guard<std::mutex> lock(problemMutex);
    problem = text;
    problemAtBlock = blocksReceived;
}

std::string VlcStreamReceiver::formatChange() const
{
    std::lock_guard<std::mutex> lock(formatMutex);
    return lastFormatChange;
}

std::string VlcStreamReceiver::formatText(std::uint32_t rate, std::uint32_t channelCount)
{
    return std::to_string(rate) + " Hz / " + std::to_string(channelCount) + " ch";
}

bool VlcStreamReceiver::noteSourceFormat(std::uint32_t rate, std::uint32_t channelCount)
{
    const std::uint32_t previousRate = sourceRate;
    const std::uint32_t previousChannels = sourceChannels;
    sourceRate = rate;
    sourceChannels = channelCount;
    resampler.reset();
    if (rate != sampleRate) {
        try {
            resampler = std::make_unique<PcmResampler>(rate, sampleRate, channels);
        } catch (const std::exception& e) {
            // Never audio at another rate's speed: none at all, which the watchdog reports.
            LOG_ERROR(logger, std::string("Cannot convert the stream's audio: ") + e.what());
            return false;
        }
    }
    const std::string recorded = " -- recorded as the channel's " + formatText(sampleRate, channels);
    if (previousRate == 0) {
        if (rate != sampleRate || channelCount != channels)
            LOG_INFO(logger, "Stream sends " + formatText(rate, channelCount) + recorded);
        return true;
    }
    if (rate == previousRate && channelCount == previousChannels)
        return true;
    const std::string change =
        "Stream format changed from " + formatText(previousRate, previousChannels) + " to " + formatText(rate, channelCount);
    LOG_WARNING(logger, change + recorded);
    std::lock_guard<std::mutex> lock(formatMutex);
    lastFormatChange = change;
    return true;
}

void VlcStreamReceiver::flushResampler()
{
    if (!resampler)
        return;
    const std::size_t frames = resampler->flush();
    if (frames > 0 && active && audioCallback)
        audioCallback(resampler->output(), static_cast<std::uint32_t>(frames), channels);
    resampler.reset();
}

void VlcStreamReceiver::_watchdogLoop()
{
    try {
        TrackChoice choice;
        while (running) {
            if (!watchdog.sleepFor(timings.watchdogInterval))
                break;
            watchdogCycle(choice);
        }
    } catch (const Poco::Exception& e) {
        LOG_FATAL(logger, "VLC watchdog thread aborted: " + e.displayText());
    } catch (const std::exception& e) {
        LOG_FATAL(logger, std::string("VLC watchdog thread aborted: ") + e.what());
    } catch (...) {
        LOG_FATAL(logger, "VLC watchdog thread aborted with an unknown exception");
    }
}

void VlcStreamReceiver::watchdogCycle(TrackChoice& choice)
{
    int state = libvlc_Ended;
    {
        std::lock_guard<std::mutex> lock(vlcMutex);
        if (player)
            state = libvlc_media_player_get_state(player);
    }
    StreamFifo* source = fifo;
    const std::uint64_t buffered = source ? source->bufferedBytes() + (fifoBytes - fifoBytesAtAudio) : 0;
    const std::string reason =
        reconnectReason(state, source != nullptr, buffered, audioStarted, lastAudioMs, platform::steadyMillis(), timings);
    if (!reason.empty()) {
        // The status says so before the log does; from here a block is the old player's.
        reconnecting = true;
        awaitingAudioAfterReconnect = true;
        setProblem("No audio from " + (source ? fifoSourceName : shownSource()) + ": " + reason + ", reconnecting");
        LOG_WARNING(logger, reason + ", reconnecting" + (source ? std::string(" from FIFO") : " to: " + shownSource()));
        choice = TrackChoice();
        videoStateValue = VideoState::Undecided;
        _reconnect();
        return;
    }
    if (state != libvlc_Playing)
        return;

    int videoTracks = -1;
    {
        std::lock_guard<std::mutex> lock(vlcMutex);
        if (player)
            videoTracks = libvlc_video_get_track_count(player);
    }
    if (videoTracks >= 0) {
        const VideoState now = videoTracks > 0 ? VideoState::HasVideo : VideoState::NoVideo;
        if (videoStateValue.exchange(now) != now)
            LOG_INFO(logger, now == VideoState::HasVideo ? "Stream carries a video track -- video preview enabled"
                                      : "Stream carries audio only -- video preview suppressed");
    }

    if (choice.made)
        return;
    std::vector<AudioTrack> tracks;
    bool listed = false;
    {
        std::lock_guard<std::mutex> lock(vlcMutex);
        if (player) {
            if (libvlc_track_description_t* list = libvlc_audio_get_track_description(player)) {
                listed = true;
                for (const libvlc_track_description_t* t = list; t; t = t->p_next)
                    tracks.push_back({t->i_id, t->psz_name ? t->psz_name : ""});
                libvlc_track_description_list_release(list);
            }
        }
    }
    if (!listed)
        return; // tried again in the next playing cycle
    for (const auto& track : tracks) {
        if (track.id > 0 && choice.logged.insert(track.id).second)
            LOG_INFO(logger, "Audio track available: ID=" + std::to_string(track.id) + " (" + escapeForLog(track.name)
                                 + ")");
    }
    // Without a preferred track yet the list is read again next cycle: the demuxer may not
    // have announced every track of the stream when the player began to play.
    const int chosen = preferredAudioTrack(tracks);
    if (chosen <= 0)
        return;
    {
        std::lock_guard<std::mutex> lock(vlcMutex);
        if (player)
            libvlc_audio_set_track(player, chosen);
    }
    LOG_INFO(logger, "Selected stereo audio track: " + std::to_string(chosen));
    choice.made = true;
}

void VlcStreamReceiver::_reconnect()
{
    {
        std::lock_guard<std::mutex> lock(vlcMutex);
        if (!running || !instance) {
            reconnecting = false;
            return;
        }
    }
    reconnecting = true;
    StreamFifo* source = fifo;
    if (source)
        source->clear(); // the decoder starts afresh from new data
    {
        std::lock_guard<std::mutex> lock(vlcMutex);
        releasePlayer();
    }
    watchdog.sleepFor(timings.reconnectPause);
    if (!running) {
        reconnecting = false;
        return;
    }
    if (source)
        source->clear();
    reconnecting = false;
    bool opened = false;
    {
        std::lock_guard<std::mutex> lock(vlcMutex);
        opened = _openMedia();
        // A player whose playback did not start is released too, so the next cycle sees no
        // player and retries at once instead of waiting for the stall limit.
        if (!opened)
            releasePlayer();
    }
    if (!opened)
        LOG_WARNING(logger, "Reconnect attempt failed (will retry in watchdog...)");
}

std::string VlcStreamReceiver::reconnectReason(int playerState, bool fifoMode, std::uint64_t fifoBytes,
                                               bool audioStarted, std::int64_t lastAudioMs, std::int64_t nowMs,
                                               const VlcReceiverTimings& t)
{
    if (playerState == libvlc_Stopped || playerState == libvlc_Ended || playerState == libvlc_Error)
        return "Stream interrupted (state=" + std::to_string(playerState) + ")";
    if (lastAudioMs <= 0 || (fifoMode && fifoBytes == 0))
        return {}; // an empty FIFO is a silent source: the stream reader's concern
    const std::int64_t elapsed = nowMs - lastAudioMs;
    const std::chrono::milliseconds limit = fifoMode ? (audioStarted ? t.fifoStallAfterAudio : t.fifoStallBeforeAudio)
                                                     : (audioStarted ? t.urlStallAfterAudio : t.urlStallBeforeAudio);
    return elapsed > limit.count() ? "Audio playback stalled" : std::string();
}

int VlcStreamReceiver::preferredAudioTrack(const std::vector<AudioTrack>& tracks)
{
    static const char* const keywords[] = {"stereo", "2.0", "mp2", "german", "deutsch"};
    for (const auto& track : tracks) {
        if (track.id <= 0)
            continue;
        const std::string lower = lowerAscii(track.name);
        for (const char* keyword : keywords) {
            if (lower.find(keyword) != std::string::npos)
                return track.id;
        }
    }
    return -1;
}

void VlcStreamReceiver::convertSamples(const std::int16_t* in, std::size_t count, float* out)
{
    constexpr float scale = 1.0f / 32768.0f;
    for (std::size_t i = 0; i < count; ++i)
        out[i] = std::clamp(static_cast<float>(in[i]) * scale, -1.0f, 1.0f);
}

int VlcStreamReceiver::mediaOpenCb(void* opaque, void** data, std::uint64_t* size)
{
    *data = opaque;
    *size = std::numeric_limits<std::uint64_t>::max(); // a live stream of unknown length
    return 0;
}

ssize_t VlcStreamReceiver::mediaReadCb(void* data, unsigned char* buffer, std::size_t length)
{
    auto* self = static_cast<VlcStreamReceiver*>(data);
    StreamFifo* source = self ? self->fifo.load() : nullptr;
    if (!source)
        return -1;
    try {
        while (self->running && !self->reconnecting && !source->closed) {
            const std::uint64_t n = source->read(buffer, length); // waits at most 200 ms
            if (n > 0) {
                self->fifoBytes += n;
                return static_cast<ssize_t>(n);
            }
        }
    } catch (...) {
    }
    return -1; // the input ends; the player leaves the playing state
}

int VlcStreamReceiver::mediaSeekCb(void*, std::uint64_t)
{
    return -1;
}

void VlcStreamReceiver::mediaCloseCb(void*) {}

// Each time libVLC starts its audio output: at every open, and on one connection whenever
// the decoded format changes. libVLC mixes to the channel count; the rate stays the
// source's (libVLC's own resampler then has nothing to do), and the receiver converts it.
int VlcStreamReceiver::audioSetupCb(void** data, char* format, unsigned* rate, unsigned* channelCount)
{
    auto* self = data ? static_cast<VlcStreamReceiver*>(*data) : nullptr;
    if (!self)
        return -1;
    try {
        std::memcpy(format, "S16N", 4);
        if (*rate == 0)
            *rate = self->sampleRate;
        if (!self->noteSourceFormat(*rate, *channelCount))
            return -1;
        *channelCount = self->channels;
        return 0;
    } catch (...) {
        return -1; // nothing may leave libVLC's thread
    }
}

// The end of one output format: what the converter still holds belongs to it.
void VlcStreamReceiver::audioCleanupCb(void* data)
{
    auto* self = static_cast<VlcStreamReceiver*>(data);
    try {
        if (self)
            self->flushResampler();
    } catch (...) {
    }
}

// On libVLC's audio thread: allocates only for a block larger than any before, logs once per
// connection.
void VlcStreamReceiver::audioPlayCb(void* data, const void* samples, unsigned count, std::int64_t)
{
    auto* self = static_cast<VlcStreamReceiver*>(data);
    try {
        if (!self || !self->active || !self->audioCallback || !samples || count == 0)
            return;
        // The old player's last block, given as a reconnect stops it, is audio of the old
        // connection: it is kept, and neither starts the new one nor clears its problem.
        if (!self->reconnecting)
            self->noteNewBlock(count);
        const std::size_t values = static_cast<std::size_t>(count) * self->channels;
        if (self->convertBuffer.size() < values)
            self->convertBuffer.resize(values);
        convertSamples(static_cast<const std::int16_t*>(samples), values, self->convertBuffer.data());
        if (PcmResampler* converter = self->resampler.get()) {
            const std::size_t frames = converter->process(self->convertBuffer.data(), count);
            if (frames > 0)
                self->audioCallback(converter->output(), static_cast<std::uint32_t>(frames), self->channels);
            return;
        }
        self->audioCallback(self->convertBuffer.data(), count, self->channels);
    } catch (...) {
        // The block is lost; nothing may leave libVLC's audio thread.
    }
}

void VlcStreamReceiver::noteNewBlock(unsigned count)
{
    lastAudioMs = platform::steadyMillis();
    fifoBytesAtAudio = fifoBytes.load();
    ++blocksReceived;
    if (audioStarted.exchange(true))
        return;
    LOG_INFO(logger, "Audio extracted and streaming from: " + shownSource() + " (chunk frames: " + std::to_string(count)
                         + ")");
    if (awaitingAudioAfterReconnect.exchange(false))
        LOG_INFO(logger, "Stream cleanly reconnected and playback started");
}

void VlcStreamReceiver::audioNoOpCb(void*, std::int64_t) {}

void VlcStreamReceiver::audioDrainCb(void*) {}
