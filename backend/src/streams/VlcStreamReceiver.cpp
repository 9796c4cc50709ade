#include "streams/VlcStreamReceiver.h"

#include "core/Log.h"
#include "core/TextUtil.h"
#include "platform/SteadyClock.h"
#include "streams/StreamAddress.h"
#include "streams/VlcInstance.h"

#include <Poco/Exception.h>

#include <vlc/vlc.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace {

// Set on every media. A receiver records audio: video is not decoded. libVLC's read-ahead
// buffer for streams is 16 MiB by default and fills with the stream's bytes over the first
// quarter of an hour, per channel; 1 MiB is a second of an HD transport stream and half a
// minute of a radio. libav decodes all but AAC: libVLC's own MPEG audio decoder (mpg123)
// keeps the first rate of a stream whose rate changes on one connection and hands the new
// rate's audio over as the old, at the wrong speed and pitch; libav's decoder announces each
// change. AAC stays with faad, which keeps a change of the channel count apart where libVLC's
// use of libav garbles it.
const char* const kMediaOptions[] = {":network-caching=2000", ":live-caching=2000", ":no-video",
                                     ":no-spu", ":prefetch-buffer-size=1024", ":prefetch-read-size=16384",
                                     ":codec=faad,avcodec,any"};

// libVLC's player states in words.
std::string stateInWords(int state)
{
    switch (state) {
    case libvlc_Stopped:
        return "the player stopped";
    case libvlc_Ended:
        return "the stream ended (the server closed the connection)";
    case libvlc_Error:
        return "the stream could not be opened or read";
    default:
        return "the player is in state " + std::to_string(state);
    }
}

} // namespace

VlcStreamReceiver::VlcStreamReceiver(std::string receiverName, PcmCallback callback, StreamReceiverTimings t,
                                     std::vector<std::string> extra)
    : name(std::move(receiverName))
    , audioCallback(std::move(callback))
    , logger(Poco::Logger::get("VlcStreamReceiver." + name))
    , format(logger)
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
    url = address;
    shownUrl = escapeForLog(maskUrlPassword(url));
    sampleRate = rate == 0 ? 48000 : rate;
    channels = channelCount == 0 ? 2 : channelCount;
    if (url.empty()) {
        LOG_ERROR(logger, "Cannot start stream receiver: URL is empty");
        return false;
    }
    reconnecting = false;
    audioStarted = false;
    awaitingAudioAfterReconnect = false;
    lastAudioMs = 0;
    setProblem({});
    format.begin(sampleRate, channels);
    videoStateValue = VideoState::Undecided;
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
    LOG_INFO(logger, "Stream receiver started for: " + shownUrl + " (" + std::to_string(sampleRate) + " Hz, "
                         + std::to_string(channels) + " ch)");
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
    try {
        LOG_INFO(logger, "Stream receiver stopped");
    } catch (...) {
    }
}

bool VlcStreamReceiver::_openMedia()
{
    if (!instance)
        return false;
    libvlc_media_t* media = url.find("://") != std::string::npos ? libvlc_media_new_location(instance->get(), url.c_str())
                                                                   : libvlc_media_new_path(instance->get(), url.c_str());
    if (!media) {
        LOG_ERROR(logger, "Failed to create LibVLC media");
        return false;
    }
    for (const char* option : kMediaOptions)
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
    const std::string reason = reconnectReason(state, audioStarted, lastAudioMs, platform::steadyMillis(), timings);
    if (!reason.empty()) {
        // The status says so before the log does; from here a block is the old player's.
        reconnecting = true;
        awaitingAudioAfterReconnect = true;
        setProblem("No audio from " + shownUrl + ": " + reason + ", reconnecting");
        LOG_WARNING(logger, reason + ", reconnecting to: " + shownUrl);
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
    {
        std::lock_guard<std::mutex> lock(vlcMutex);
        releasePlayer();
    }
    watchdog.sleepFor(timings.reconnectPause);
    if (!running) {
        reconnecting = false;
        return;
    }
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

std::string VlcStreamReceiver::reconnectReason(int playerState, bool audioStarted, std::int64_t lastAudioMs,
                                               std::int64_t nowMs, const StreamReceiverTimings& t)
{
    if (playerState == libvlc_Stopped || playerState == libvlc_Ended || playerState == libvlc_Error)
        return "Stream interrupted: " + stateInWords(playerState);
    if (lastAudioMs <= 0)
        return {};
    const std::chrono::milliseconds limit = audioStarted ? t.urlStallAfterAudio : t.urlStallBeforeAudio;
    return nowMs - lastAudioMs > limit.count() ? "Audio playback stalled" : std::string();
}

void VlcStreamReceiver::convertSamples(const std::int16_t* in, std::size_t count, float* out)
{
    constexpr float scale = 1.0f / 32768.0f;
    for (std::size_t i = 0; i < count; ++i)
        out[i] = std::clamp(static_cast<float>(in[i]) * scale, -1.0f, 1.0f);
}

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
        if (!self->format.note(*rate, *channelCount))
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
        if (self && self->active)
            self->format.flush(self->audioCallback);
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
        self->format.deliver(self->convertBuffer.data(), count, self->audioCallback);
    } catch (...) {
        // The block is lost; nothing may leave libVLC's audio thread.
    }
}

void VlcStreamReceiver::noteNewBlock(unsigned count)
{
    lastAudioMs = platform::steadyMillis();
    ++blocksReceived;
    if (audioStarted.exchange(true))
        return;
    LOG_INFO(logger, "Audio extracted and streaming from: " + shownUrl + " (chunk frames: " + std::to_string(count)
                         + ")");
    if (awaitingAudioAfterReconnect.exchange(false))
        LOG_INFO(logger, "Stream cleanly reconnected and playback started");
}

void VlcStreamReceiver::audioNoOpCb(void*, std::int64_t) {}

void VlcStreamReceiver::audioDrainCb(void*) {}
