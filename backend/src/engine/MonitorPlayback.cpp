/*
 * Plays pushed audio blocks on a local output through a ring of samples. start picks a device,
 * sizes the ring and opens the stream; push converts each block to the output's rate and channel
 * count and queues it through putFrame; fill, the stream's callback, takes it out again. fifoMutex
 * guards the ring and the resampling state between those threads, while the atomic playing flag
 * lets push return early and makes fill write silence. closeSession clears that flag before it
 * touches the stream.
 */
#include "engine/MonitorPlayback.h"

#include "core/Log.h"
#include "core/TextUtil.h"

#include <Poco/Exception.h>

#include <algorithm>
#include <cmath>

MonitorPlayback::MonitorPlayback(AudioBackendFactory f, Poco::Logger& log)
    : factory(std::move(f))
    , logger(log)
{
}

MonitorPlayback::~MonitorPlayback()
{
    // The callback holds this object's pointer, and the ring and mutex are destroyed before
    // session, so the stream has to be closed before the members go.
    stop();
}

void MonitorPlayback::closeSession()
{
    playing = false;
    if (!session)
        return;
    if (session->isStreamRunning())
        session->stopStream();
    if (session->isStreamOpen())
        session->closeStream();
}

void MonitorPlayback::start(const std::string& deviceName, int channelRate)
{
    if (deviceName.empty())
        return;
    try {
        closeSession();
        session = factory();
        std::vector<std::uint32_t> ids;
        if (!session || !session->deviceIds(ids).ok() || ids.empty())
            return;
        std::uint32_t chosen = session->defaultOutputDevice();
        const std::string wanted = lowerAscii(deviceName);
        for (const std::uint32_t id : ids) {
            AudioDeviceInfo info;
            const AudioResult queried = session->deviceInfo(id, info);
            if (!queried.ok()) {
                LOG_INFO(logger, "Skipping device during match: " + escapeForLog(audioErrorText(queried)));
                continue;
            }
            // The first output whose name contains the wanted text wins; asking for output
            // channels passes over an input of the same name. With no match, chosen stays the
            // default output.
            if (info.outputChannels > 0 && lowerAscii(info.name).find(wanted) != std::string::npos) {
                chosen = id;
                break;
            }
        }
        AudioDeviceInfo device;
        if (!session->deviceInfo(chosen, device).ok() || device.outputChannels < 1)
            return;
        const int deviceRate = device.preferredSampleRate > 0 ? device.preferredSampleRate : 48000;
        OutputParams params;
        params.deviceId = chosen;
        params.channels = std::min(device.outputChannels, 2);
        params.bufferFrames = 1024;
        params.numberOfBuffers = outputBuffers;
        params.streamName = streamName;
        // Set before the open, as fill sizes its buffer by this count from its first call.
        outChannels = params.channels;
        AudioResult opened;
        // With a 44100 channel on a 48000 device this tries 44100, then 48000. When both rates are
        // equal, or the channel's is unknown, the first pass is also the last.
        for (const int rate : {channelRate > 0 ? channelRate : deviceRate, deviceRate}) {
            params.sampleRate = rate;
            {
                std::lock_guard<std::mutex> lock(fifoMutex);
                outRate = rate;
                ringChannels = static_cast<std::size_t>(params.channels);
                // One second of audio, 96000 samples for 48 kHz stereo, so each try at another
                // rate needs a new ring. A push that saw playing before the old session closed may
                // still be running, hence the lock.
                ring.assign(static_cast<std::size_t>(rate) * ringChannels, 0.0f);
                largestBlock = 0;
                head = queued = 0;
                gathering = true;
                position = -1.0;
                lastLeft = lastRight = 0.0f;
            }
            opened = session->openOutput(params, [this](float* out, unsigned frames) { fill(out, frames); });
            if (opened.ok() || rate == deviceRate)
                break;
        }
        const std::string name = escapeForLog(device.name);
        if (!opened.ok()) {
            LOG_WARNING(logger, "Monitor playback: cannot open '" + name + "': " + escapeForLog(audioErrorText(opened)));
            playing = false;
            return;
        }
        // Set before the stream starts, so that callbacks arriving during startStream already use
        // the FIFO; a failed start takes it back.
        playing = true;
        const AudioResult started = session->startStream();
        if (!started.ok()) {
            LOG_WARNING(logger, "Monitor playback: cannot start '" + name + "': " + escapeForLog(audioErrorText(started)));
            playing = false;
            return;
        }
        LOG_INFO(logger, "Monitoring playback started on device: " + name);
    } catch (const std::exception& e) {
        LOG_WARNING(logger, "Failed to start monitor playback: " + escapeForLog(exceptionText(e)));
        playing = false;
    }
}

void MonitorPlayback::stop()
{
    try {
        closeSession();
    } catch (const std::exception& e) {
        LOG_WARNING(logger, "Monitor playback teardown failed: " + escapeForLog(exceptionText(e)));
    }
    std::lock_guard<std::mutex> lock(fifoMutex);
    head = queued = 0;
    gathering = true;
}

void MonitorPlayback::putFrame(float left, float right)
{
    const std::size_t channels = ringChannels;
    if (ring.size() < channels)
        return;
    if (queued + channels > ring.size()) { // full: one jump back, not a click every frame
        // For 48 kHz stereo with blocks of 9600 samples the cushion is 9600 + 14400 = 24000, so a
        // full ring of 96000 drops its oldest 72000.
        const std::size_t dropped = queued - std::min(queued, cushion());
        head = (head + dropped) % ring.size();
        queued -= dropped;
    }
    const std::size_t at = (head + queued) % ring.size();
    if (channels == 1) {
        ring[at] = 0.5f * (left + right);
    } else {
        ring[at] = left;
        ring[at + 1] = right;
    }
    queued += channels;
}

std::size_t MonitorPlayback::cushion() const
{
    const std::size_t late = static_cast<std::size_t>(outRate) * latenessMs / 1000 * ringChannels;
    // The cap keeps the cushion reachable: one larger than the ring could never be queued, and
    // fill would stay silent for good.
    return std::min(largestBlock + late, ring.size() / 2);
}

void MonitorPlayback::push(const float* samples, std::size_t frames, int channels, int sampleRate)
{
    if (!playing.load() || !samples || frames == 0 || channels < 1 || sampleRate <= 0)
        return;
    const auto stride = static_cast<std::size_t>(channels);
    // Index -1 stands for the last frame of the block before, which lets interpolation run across
    // the block boundary.
    const auto left = [&](std::ptrdiff_t i) { return i < 0 ? lastLeft : samples[static_cast<std::size_t>(i) * stride]; };
    const auto right = [&](std::ptrdiff_t i) {
        if (i < 0)
            return lastRight;
        // Mono gives the same sample to both sides; of more than two channels only the first two
        // are played.
        return samples[static_cast<std::size_t>(i) * stride + (channels > 1 ? 1 : 0)];
    };
    std::lock_guard<std::mutex> lock(fifoMutex);
    const std::size_t before = queued;
    if (sampleRate == outRate) {
        for (std::size_t i = 0; i < frames; ++i)
            putFrame(left(static_cast<std::ptrdiff_t>(i)), right(static_cast<std::ptrdiff_t>(i)));
    } else {
        const double step = static_cast<double>(sampleRate) / outRate;
        // Interpolation reads frame i + 1, so the loop stops short of the last frame, which serves
        // the next block as index -1.
        const double end = static_cast<double>(frames) - 1.0;
        for (; position < end; position += step) {
            const auto i = static_cast<std::ptrdiff_t>(std::floor(position));
            const auto t = static_cast<float>(position - static_cast<double>(i));
            putFrame(left(i) + t * (left(i + 1) - left(i)), right(i) + t * (right(i + 1) - right(i)));
        }
        // Carries the phase over. From 96000 to 48000 the step is 2: a block of 5 frames starting
        // at -1 yields outputs at -1, 1 and 3 and leaves 5, which becomes 0 in the next block.
        position -= static_cast<double>(frames);
    }
    // Saved only after the loop, which still needs the previous block's values, and at equal rates
    // too.
    lastLeft = left(static_cast<std::ptrdiff_t>(frames) - 1);
    lastRight = right(static_cast<std::ptrdiff_t>(frames) - 1);
    // A full ring may have dropped frames during this push and left fewer than before; the
    // unsigned difference would then wrap to a huge block.
    if (queued > before)
        largestBlock = std::max(largestBlock, queued - before);
}

// On the playback thread. Every way out writes the whole buffer. It waits for the lock:
// push holds it for one block's copy, and a buffer of zeros would be a gap.
void MonitorPlayback::fill(float* out, unsigned frames)
{
    const std::size_t wanted = static_cast<std::size_t>(frames) * static_cast<std::size_t>(outChannels.load());
    std::size_t written = 0;
    if (playing.load()) {
        std::lock_guard<std::mutex> lock(fifoMutex);
        if (gathering && queued >= cushion())
            gathering = false;
        // start changes outChannels before it lays out the ring anew, so the two counts can differ
        // for a moment; silence is written then.
        if (!gathering && !ring.empty() && ringChannels == static_cast<std::size_t>(outChannels.load())) {
            written = std::min(wanted, queued);
            for (std::size_t i = 0; i < written; ++i)
                out[i] = ring[(head + i) % ring.size()];
            head = (head + written) % ring.size();
            queued -= written;
            // If 2048 samples are wanted and 1500 are queued, those 1500 play, 548 zeros follow
            // and gathering begins. An exact fit does not set it; the next call, finding nothing,
            // does.
            gathering = written < wanted; // ran dry: the cushion again before it plays on
        }
    }
    std::fill(out + written, out + wanted, 0.0f);
}
