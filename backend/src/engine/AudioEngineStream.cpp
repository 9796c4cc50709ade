// Stream channels: the open through the stream-source factory and the PCM callback that
// fills the channel's queue.
#include "engine/AudioEngine.h"

#include "core/Log.h"
#include "core/TextUtil.h"
#include "engine/ChannelRecorder.h"

bool AudioEngine::openStreamLocked(const RecorderPtr& rec, std::string* error)
{
    if (rec->streamUrl.empty()) {
        // Runs without a source until a settings change gives it an address (a reopen).
        LOG_INFO(logger, "Stream source configured for channel " + escapeForLog(rec->channelId)
                             + " but streamUrl is empty. Waiting for URL.");
        startWriterThread(rec);
        return true;
    }
    StreamSourceRequest request;
    request.channelId = rec->channelId;
    request.streamUrl = rec->streamUrl;
    request.sampleRate = rec->sampleRate;
    request.channels = rec->channels;
    request.transportMode = rec->transportMode;
    // On from the first byte when video is wanted: the video recorder, started right after,
    // drains it, and switches it off whenever it stops wanting video.
    request.teeEnabled = rec->recording && rec->logVideo;
    // Weak: the source belongs to the recorder, and a block arriving while the recorder goes
    // away finds it gone.
    std::weak_ptr<ChannelRecorder> weak = rec;
    StreamPcmCallback onPcm = [this, weak](const float* samples, std::uint32_t frames, std::uint32_t channelCount) {
        if (RecorderPtr owner = weak.lock())
            queueBlock(*owner, samples, frames, static_cast<int>(channelCount));
    };
    std::string reason;
    rec->source = seams.streamSources(request, std::move(onPcm), &reason);
    if (!rec->source) {
        if (error)
            *error = reason.empty() ? std::string("the stream source could not be started") : reason;
        return false;
    }
    rec->isDash = rec->source->isDash();
    startWriterThread(rec);
    startVideoRecorder(rec);
    return true;
}

void AudioEngine::startVideoRecorder(const RecorderPtr& rec)
{
    VideoRecorder::Channel channel;
    channel.channelId = rec->channelId;
    channel.streamUrl = rec->streamUrl;
    // The source outlives the video thread (stopRecorder stops the thread first). The reader
    // is asked before the verdict: a switch drops the reader and changes the verdict at once,
    // so a reader gone is never read with the verdict it had.
    ChannelSource* source = rec->source.get();
    channel.route = [source] {
        VideoRecorder::Route route;
        route.reader = source->reader();
        const TransportMode mode = source->transportMode();
        route.isDash = source->isDash();
        route.audioOnly = mode == TransportMode::AudioOnly;
        route.hlsPlaylist = mode == TransportMode::HlsPlaylist;
        return route;
    };
    rec->video = std::make_unique<VideoRecorder>(*settings, seams.clock, std::move(channel), rec->recording,
                                                 shutdownStarted);
    rec->video->start();
}
