// Sound-card channels: the device lists, the choice of the configured device, the open and
// the restart through the audio back end, and the capture callback that fills the queue.
#include "engine/AudioEngine.h"

#include "core/Log.h"
#include "core/TextUtil.h"
#include "engine/ChannelRecorder.h"
#include "engine/SegmentPath.h"

#include <algorithm>
#include <stdexcept>

namespace {

// The device a channel may record from, found by its name among the devices with inputs.
struct DeviceChoice {
    enum class Outcome { Chosen, NotFound, Ambiguous };
    Outcome outcome = Outcome::NotFound;
    std::uint32_t id = 0;
    std::vector<std::string> inputs;     // every device with inputs, in enumeration order
    std::vector<std::string> candidates; // the devices the name fits, when it fits several
};

std::string quotedList(const std::vector<std::string>& names)
{
    std::string list;
    for (const auto& name : names)
        list += (list.empty() ? "'" : ", '") + name + "'";
    return list;
}

// A name equal to a device's (ASCII case ignored) picks that device; otherwise a name
// contained in exactly one device's name does. A name that fits several devices picks none:
// two identical interfaces differ only by a prefix the system adds, and the wrong one would
// record another channel's source. exactOnly: only an equal name counts (a restart looks
// for the very device it had).
DeviceChoice chooseDevice(AudioBackend& audio, const std::vector<std::uint32_t>& ids, const std::string& name,
                          bool exactOnly, Poco::Logger& logger)
{
    DeviceChoice choice;
    const std::string wanted = lowerAscii(name);
    std::vector<std::pair<std::uint32_t, std::string>> exact, partial;
    for (const std::uint32_t id : ids) {
        AudioDeviceInfo info;
        const AudioResult queried = audio.deviceInfo(id, info);
        if (!queried.ok()) {
            LOG_INFO(logger, "Skipping device during match: " + escapeForLog(audioErrorText(queried)));
            continue;
        }
        if (info.inputChannels <= 0)
            continue;
        choice.inputs.push_back(info.name);
        const std::string lowered = lowerAscii(info.name);
        if (lowered == wanted)
            exact.emplace_back(id, info.name);
        else if (!exactOnly && lowered.find(wanted) != std::string::npos)
            partial.emplace_back(id, info.name);
    }
    const auto& matches = exact.empty() ? partial : exact;
    if (matches.size() == 1) {
        choice.outcome = DeviceChoice::Outcome::Chosen;
        choice.id = matches.front().first;
    } else if (matches.size() > 1) {
        choice.outcome = DeviceChoice::Outcome::Ambiguous;
        for (const auto& m : matches)
            choice.candidates.push_back(m.second);
    }
    return choice;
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

// Opens the capture stream on the chosen device at the recorder's rate; when the device
// refuses it, once more at the device's preferred rate (normalised to one the writers can
// encode). The recorder keeps the rate of the last attempt.
AudioResult AudioEngine::openCaptureStream(ChannelRecorder& rec, AudioBackend& audio, std::uint32_t deviceId,
                                           const AudioDeviceInfo& device, bool restart)
{
    const std::string prefix = "Channel " + escapeForLog(rec.channelId) + ": ";
    CaptureParams params;
    params.deviceId = deviceId;
    params.channels = rec.channels;
    params.sampleRate = rec.sampleRate;
    params.streamName = "vexmora.logger." + sanitizeChannelId(rec.channelId);
    ChannelRecorder* raw = &rec;
    const auto callback = [this, raw](const float* samples, unsigned frames) { captureBlock(*raw, samples, frames); };

    AudioResult opened = audio.openCapture(params, callback);
    const int preferred = device.preferredSampleRate;
    if (opened.ok() || preferred == 0 || preferred == rec.sampleRate)
        return opened;
    LOG_WARNING(logger, prefix + (restart ? "restart openStream at " : "openStream at ")
                            + std::to_string(rec.sampleRate.load()) + " Hz failed ("
                            + escapeForLog(audioErrorText(opened)) + "); retrying at the device's preferred "
                            + std::to_string(preferred) + " Hz");
    const int normalised = normalizeSampleRate(preferred);
    if (normalised != preferred)
        LOG_WARNING(logger, prefix + "the device prefers " + std::to_string(preferred)
                                + " Hz, which this engine does not support (32000, 44100 or 48000 only -- the MPEG "
                                  "writers cannot encode anything else); asking for "
                                + std::to_string(normalised) + " Hz instead");
    rec.sampleRate = normalised;
    params.sampleRate = normalised;
    return audio.openCapture(params, callback);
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

    // Only the configured device is ever used: a name that matches nothing, or several
    // devices, is an error, never a reason to take another device.
    std::uint32_t chosen = audio.defaultInputDevice();
    if (!rec->deviceName.empty()) {
        const DeviceChoice choice = chooseDevice(audio, ids, rec->deviceName, false, logger);
        if (choice.outcome == DeviceChoice::Outcome::NotFound)
            throw std::runtime_error("Configured input device '" + rec->deviceName + "' not found. Available inputs: "
                                     + (choice.inputs.empty() ? std::string("(none)") : quotedList(choice.inputs))
                                     + ". Re-pick the device for this channel; refusing to record from a different "
                                       "source than configured.");
        if (choice.outcome == DeviceChoice::Outcome::Ambiguous)
            throw std::runtime_error("Configured input device '" + rec->deviceName
                                     + "' is an ambiguous device name: it matches " + quotedList(choice.candidates)
                                     + ". Enter the full name of one of them for this channel; refusing to guess "
                                       "which source to record.");
        chosen = choice.id;
    }

    AudioDeviceInfo device;
    const AudioResult queried = audio.deviceInfo(chosen, device);
    if (!queried.ok())
        throw std::runtime_error("cannot query the input device: " + audioErrorText(queried));
    if (device.inputChannels <= 0)
        throw std::runtime_error("Device '" + device.name + "' has no input channels");
    rec->openedDevice = device.name;
    rec->channels = std::max(1, std::min(rec->channels.load(), device.inputChannels));

    const AudioResult opened = openCaptureStream(*rec, audio, chosen, device, false);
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

// On the channel's writer thread, when the card stopped or went quiet. A new session finds
// the device again by the exact name the open chose: a device that is gone keeps the channel
// down (deviceGone); no other device is ever taken instead.
bool AudioEngine::_restartSoundcardStream(const RecorderPtr& rec)
{
    if (!rec || !rec->running)
        return false;
    const std::string prefix = "Channel " + escapeForLog(rec->channelId) + ": ";
    if (rec->capture) {
        try {
            if (rec->capture->isStreamRunning())
                rec->capture->stopStream();
            if (rec->capture->isStreamOpen())
                rec->capture->closeStream();
        } catch (...) {
        }
        rec->capture.reset();
    }
    if (!rec->running)
        return false;
    try {
        rec->capture = seams.audioBackend();
        AudioBackend& audio = *rec->capture;
        std::vector<std::uint32_t> ids;
        const AudioResult listed = audio.deviceIds(ids);
        if (!listed.ok() || ids.empty()) {
            LOG_WARNING(logger, prefix + "cannot restart soundcard stream, no devices found");
            return false;
        }
        const bool byOpenedName = !rec->openedDevice.empty();
        const DeviceChoice choice =
            chooseDevice(audio, ids, byOpenedName ? rec->openedDevice : rec->deviceName, byOpenedName, logger);
        if (choice.outcome == DeviceChoice::Outcome::NotFound) {
            LOG_ERROR(logger, prefix + "configured input device '" + escapeForLog(rec->deviceName)
                                  + "' is gone; NOT substituting the default device. The channel stays down until the "
                                    "device returns or is re-picked in the configuration.");
            rec->deviceGone = true;
            return false;
        }
        if (choice.outcome == DeviceChoice::Outcome::Ambiguous) {
            const std::string text = "Input device '" + rec->deviceName + "' is an ambiguous device name now: it matches "
                + quotedList(choice.candidates) + "; channel is down until only one remains or it is re-picked.";
            LOG_ERROR(logger, prefix + escapeForLog(text));
            rec->setProblem(text);
            return false;
        }

        AudioDeviceInfo device;
        const AudioResult queried = audio.deviceInfo(choice.id, device);
        if (!queried.ok())
            throw std::runtime_error(audioErrorText(queried));
        if (device.inputChannels <= 0) {
            LOG_WARNING(logger, prefix + "device '" + escapeForLog(device.name) + "' has no input channels");
            return false;
        }
        const int oldCount = rec->channels;
        const int newCount = std::max(1, std::min(device.inputChannels, oldCount));
        if (newCount != oldCount) {
            LOG_WARNING(logger, prefix + "device '" + escapeForLog(device.name) + "' offers only "
                                    + std::to_string(device.inputChannels) + " input channel(s); continuing with "
                                    + std::to_string(newCount) + " instead of " + std::to_string(oldCount));
            rec->channels = newCount;
        }
        const AudioResult opened = openCaptureStream(*rec, audio, choice.id, device, true);
        if (!opened.ok() || !audio.isStreamOpen()) {
            LOG_ERROR(logger, prefix + "restart could not reopen '" + escapeForLog(device.name)
                                  + "': " + escapeForLog(audioErrorText(opened)));
            return false;
        }
        if (!rec->running)
            return false; // the opened stream closes with the session at the channel's stop
        const AudioResult started = audio.startStream();
        if (!started.ok()) {
            LOG_ERROR(logger, prefix + "restart could not start '" + escapeForLog(device.name)
                                  + "': " + escapeForLog(audioErrorText(started)));
            return false;
        }
        rec->deviceGone = false;
        rec->setProblem(std::string());
        LOG_INFO(logger, prefix + "RtAudio soundcard stream successfully recovered and restarted.");
        return true;
    } catch (const std::exception& e) {
        LOG_WARNING(logger, prefix + "soundcard restart attempt failed: " + escapeForLog(exceptionText(e)));
    } catch (...) {
        LOG_WARNING(logger, prefix + "soundcard restart attempt failed: unknown exception");
    }
    return false;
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

// At most one warning per interval and channel; the exchange lets one of several racing
// callbacks log.
void AudioEngine::noteDroppedBlock(ChannelRecorder& rec)
{
    const std::int64_t now = seams.clock->nowTicks();
    const std::int64_t interval = ticksOf(seams.timings.dropWarningInterval.count());
    std::int64_t last = rec.lastDropWarning.load();
    if ((now < last || now - last >= interval) && rec.lastDropWarning.compare_exchange_strong(last, now))
        LOG_WARNING(logger, "Channel " + escapeForLog(rec.channelId) + ": writer cannot keep up, dropped "
                                + std::to_string(rec.droppedChunks.load())
                                + " audio chunk(s) so far -- recorded audio has gaps");
}
