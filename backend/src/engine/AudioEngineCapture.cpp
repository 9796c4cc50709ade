// Sound-card channels: the device lists, the open through the audio back end and the capture
// callback that fills the channel's queue.
#include "engine/AudioEngine.h"

#include "core/Log.h"
#include "core/TextUtil.h"
#include "engine/ChannelRecorder.h"

#include <algorithm>
#include <stdexcept>

namespace {

// ASCII letters only, as the device names are compared.
std::string lowerAscii(std::string text)
{
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

} // namespace

std::vector<AudioDeviceInfo> AudioEngine::listInputDevices()
{
    return listDevices(true);
}

std::vector<AudioDeviceInfo> AudioEngine::listOutputDevices()
{
    return listDevices(false);
}

std::vector<AudioDeviceInfo> AudioEngine::listDevices(bool inputs)
{
    const std::string what = inputs ? "listInputDevices" : "listOutputDevices";
    std::vector<AudioDeviceInfo> result;
    try {
        std::unique_ptr<AudioBackend> audio = seams.audioBackend();
        std::vector<std::uint32_t> ids;
        const AudioResult listed = audio->deviceIds(ids);
        if (!listed.ok()) {
            LOG_ERROR(logger, what + " failed: " + escapeForLog(audioErrorText(listed)));
            return result;
        }
        for (const std::uint32_t id : ids) {
            AudioDeviceInfo info;
            const AudioResult queried = audio->deviceInfo(id, info);
            if (!queried.ok()) {
                LOG_INFO(logger, "Skipping device that could not be queried: " + escapeForLog(audioErrorText(queried)));
                continue;
            }
            if ((inputs ? info.inputChannels : info.outputChannels) > 0)
                result.push_back(info);
        }
    } catch (const std::exception& e) {
        LOG_ERROR(logger, what + " failed: " + escapeForLog(exceptionText(e)));
    }
    return result;
}

// The three refusals that say the configuration cannot be met throw; the frame turns them
// into the channel's open error.
bool AudioEngine::openSoundCardLocked(const RecorderPtr& rec, std::string* error)
{
    const std::string logId = escapeForLog(rec->channelId);
    rec->capture = seams.audioBackend();
    AudioBackend& audio = *rec->capture;

    std::vector<std::uint32_t> ids;
    const AudioResult listed = audio.deviceIds(ids);
    if (!listed.ok())
        throw std::runtime_error("cannot list audio devices: " + audioErrorText(listed));
    if (ids.empty())
        throw std::runtime_error("No audio devices found");

    // Only the configured device is ever used: a name that matches nothing is an error,
    // never a reason to take the default device.
    std::uint32_t chosen = audio.defaultInputDevice();
    const std::string wanted = lowerAscii(rec->deviceName);
    if (!wanted.empty()) {
        bool found = false;
        std::string inputs;
        for (const std::uint32_t id : ids) {
            AudioDeviceInfo info;
            const AudioResult queried = audio.deviceInfo(id, info);
            if (!queried.ok()) {
                LOG_INFO(logger, "Skipping device during match: " + escapeForLog(audioErrorText(queried)));
                continue;
            }
            if (info.inputChannels <= 0)
                continue;
            inputs += (inputs.empty() ? "'" : ", '") + info.name + "'";
            if (!found && lowerAscii(info.name).find(wanted) != std::string::npos) {
                chosen = id;
                found = true;
            }
        }
        if (!found)
            throw std::runtime_error("Configured input device '" + rec->deviceName + "' not found. Available inputs: "
                                     + (inputs.empty() ? std::string("(none)") : inputs)
                                     + ". Re-pick the device for this channel; refusing to record from a different "
                                       "source than configured.");
    }

    AudioDeviceInfo device;
    const AudioResult queried = audio.deviceInfo(chosen, device);
    if (!queried.ok())
        throw std::runtime_error("cannot query the input device: " + audioErrorText(queried));
    if (device.inputChannels <= 0)
        throw std::runtime_error("Device '" + device.name + "' has no input channels");
    rec->channels = std::max(1, std::min(rec->channels.load(), device.inputChannels));

    CaptureParams params;
    params.deviceId = chosen;
    params.channels = rec->channels;
    params.sampleRate = rec->sampleRate;
    params.streamName = "vexmora.logger." + sanitizeChannelId(rec->channelId);
    ChannelRecorder* raw = rec.get();
    const AudioResult opened =
        audio.openCapture(params, [this, raw](const float* samples, unsigned frames) { captureBlock(*raw, samples, frames); });
    if (!opened.ok()) {
        const std::string text = "cannot open input device '" + device.name + "': " + audioErrorText(opened);
        LOG_ERROR(logger, "Channel " + logId + ": " + escapeForLog(text));
        if (error)
            *error = text;
        return false;
    }
    // The writer thread runs before the first block can arrive.
    startWriterThread(rec);
    const AudioResult started = audio.startStream();
    if (!started.ok()) {
        const std::string text = "cannot start input device '" + device.name + "': " + audioErrorText(started);
        LOG_ERROR(logger, "Channel " + logId + ": " + escapeForLog(text));
        if (error)
            *error = text;
        return false;
    }
    return true;
}

// On the back end's capture thread: one copy into the queue, never a wait for the consumer.
void AudioEngine::captureBlock(ChannelRecorder& rec, const float* samples, unsigned frames)
{
    try {
        if (!samples || frames == 0 || !rec.running)
            return;
        std::vector<float> block(samples, samples + static_cast<std::size_t>(frames) * rec.channels);
        bool dropped = false;
        {
            std::lock_guard<std::mutex> lock(rec.queueMutex);
            if (rec.queue.size() >= ChannelRecorder::soundCardQueueLimit) {
                ++rec.droppedChunks;
                dropped = true;
            } else {
                rec.queue.push_back(std::move(block));
            }
        }
        rec.queueCv.notify_one();
        if (dropped)
            noteDroppedBlock(rec);
    } catch (...) {
        // Nothing may leave the audio library's thread.
    }
}

// At most one warning per second and channel; the exchange lets one of several racing
// callbacks log.
void AudioEngine::noteDroppedBlock(ChannelRecorder& rec)
{
    const std::int64_t now = seams.clock->nowTicks();
    std::int64_t last = rec.lastDropWarning.load();
    if ((now < last || now - last >= Clock::ticksPerSecond) && rec.lastDropWarning.compare_exchange_strong(last, now))
        LOG_WARNING(logger, "Channel " + escapeForLog(rec.channelId) + ": writer cannot keep up, dropped "
                                + std::to_string(rec.droppedChunks.load())
                                + " audio chunk(s) so far -- recorded audio has gaps");
}
