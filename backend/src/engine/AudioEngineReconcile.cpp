// Reconciliation of the running channels with the settings (applySettings).
#include "engine/AudioEngine.h"

#include "core/Log.h"
#include "core/SettingsStore.h"
#include "core/TextUtil.h"
#include "streams/StreamAddress.h"
#include "engine/ChannelRecorder.h"
#include "engine/StreamProbe.h"

#include <set>

namespace {

// A channel to open in the second half of a run.
struct DesiredChannel {
    ChannelEntry entry;
    CaptureFormat format;
    bool recording = false; // the recorder it replaces was recording
    bool reopen = false;    // it replaces a running recorder
    int transportMode = 2;
};

bool sameSource(const std::string& sourceType, const std::string& streamUrl, const std::string& deviceName,
                const ChannelEntry& entry)
{
    if (sourceType != entry.sourceType)
        return false;
    return sourceType == "stream" ? streamUrl == entry.streamUrl : deviceName == entry.deviceName;
}

// A stream address for the log: the password masked, control characters escaped.
std::string addressForLog(const std::string& url)
{
    return escapeForLog(maskUrlPassword(url));
}

} // namespace

void AudioEngine::applySettings()
{
    applySettingsRun(false);
}

// quietRepeats: the retry thread's runs announce a failure again only when its text changed,
// so a source that stays away does not flood the log and the clients every interval.
void AudioEngine::applySettingsRun(bool quietRepeats)
{
    std::lock_guard<std::mutex> applyLock(applyMutex);
    const std::vector<ChannelEntry> list = settings->channelList();
    std::vector<RecorderPtr> toStop;
    std::vector<DesiredChannel> desired;
    bool stateChanged = false;
    {
        std::lock_guard<std::mutex> lock(channelsMutex);
        std::set<std::string> listed;
        for (const auto& entry : list) {
            if (!listed.insert(entry.id).second)
                continue; // the first entry of an id counts
            const std::string logId = escapeForLog(entry.id);
            auto it = channels.find(entry.id);
            if (!entry.enabled) {
                stateChanged |= pendingRecordings.erase(entry.id) > 0;
                if (it != channels.end()) {
                    LOG_INFO(logger, "Stopping channel audio engine for " + logId + " (disabled by user)");
                    toStop.push_back(it->second);
                    channels.erase(it);
                }
                continue;
            }
            DesiredChannel d{entry, CaptureFormat::fromSettings(entry)};
            if (it == channels.end()) {
                desired.push_back(std::move(d));
                continue;
            }
            const RecorderPtr& rec = it->second;
            if (rec->writerFailed) {
                // Its writer thread ended: a fresh recorder brings the channel back, and the
                // error stays shown until that open succeeds.
                LOG_WARNING(logger, "Restarting channel " + logId + ": its writer thread stopped");
                channelErrors[entry.id] = rec->currentProblem();
            } else if (rec->running && rec->configured == d.format
                       && sameSource(rec->sourceType, rec->streamUrl, rec->deviceName, entry)) {
                continue;
            } else {
                LOG_INFO(logger, "Reconfiguring channel source for " + logId + " -> " + escapeForLog(entry.sourceType)
                                     + " ("
                                     + (entry.sourceType == "stream" ? addressForLog(entry.streamUrl)
                                                                     : escapeForLog(entry.deviceName))
                                     + ")");
            }
            d.recording = rec->recording;
            d.reopen = true;
            // A recording being reopened stays in recording_state.json, also when the
            // reopen fails; it is switched on again once the channel opens.
            if (d.recording)
                pendingRecordings[entry.id] =
                    ResumeEntry{entry.id, rec->deviceName, rec->channels, rec->sampleRate, rec->configured.bitDepth};
            toStop.push_back(rec);
            channels.erase(it);
            desired.push_back(std::move(d));
        }
        // A channel that left the list must not go on capturing a source nobody configured.
        for (auto it = channels.begin(); it != channels.end();) {
            if (listed.count(it->first)) {
                ++it;
                continue;
            }
            LOG_INFO(logger, "Stopping channel audio engine for " + escapeForLog(it->first)
                                 + " (no longer in the channel list)");
            toStop.push_back(it->second);
            it = channels.erase(it);
        }
        for (auto it = pendingRecordings.begin(); it != pendingRecordings.end();) {
            if (listed.count(it->first)) {
                ++it;
                continue;
            }
            it = pendingRecordings.erase(it);
            stateChanged = true;
        }
    }

    if (!toStop.empty() || stateChanged) {
        {
            std::lock_guard<std::mutex> lock(channelsMutex);
            _saveRecordingStateLocked();
        }
        // Without the channel lock: a replaced recorder is stopped completely (threads
        // joined, device closed) before its successor opens the same device.
        for (const auto& rec : toStop)
            _stopChannelLocked(rec);
    }

    // Without the channel lock: a slow stream host delays only other reconciliations.
    for (auto& d : desired) {
        if (d.entry.sourceType == "stream" && !d.entry.streamUrl.empty() && isProbedStreamUrl(d.entry.streamUrl))
            d.transportMode = probeStreamUrl(d.entry.streamUrl, logger, seams.timings.probeTimeout);
    }

    std::lock_guard<std::mutex> lock(channelsMutex);
    bool resumed = false;
    for (const auto& d : desired) {
        const std::string& id = d.entry.id;
        const std::string logId = escapeForLog(id);
        if (channels.count(id))
            continue; // opened meanwhile by startRecording
        const bool wanted = pendingRecordings.count(id) > 0;
        RecorderPtr rec = makeRecorder(id, d.format, d.recording || wanted);
        rec->transportMode = d.transportMode;
        std::string error;
        if (!_openChannelStreamLocked(rec, &error)) {
            auto old = channelErrors.find(id);
            const bool repeat = old != channelErrors.end() && old->second == error;
            channelErrors[id] = error;
            if (quietRepeats && repeat) {
                LOG_DEBUG(logger, "Channel " + logId + " still cannot be opened: " + escapeForLog(error));
                continue;
            }
            if (d.reopen)
                LOG_ERROR(logger, "Failed to re-open channel " + logId + ": " + escapeForLog(error));
            else
                LOG_ERROR(logger, "Channel " + logId + " could not be opened: " + escapeForLog(error));
            broadcastChannelError(id, error);
            continue;
        }
        channels[id] = rec;
        if (channelErrors.erase(id))
            broadcastChannelError(id, std::string());
        if (d.reopen)
            LOG_INFO(logger, "Successfully re-opened channel: " + logId + " on " + escapeForLog(rec->sourceType));
        else
            LOG_INFO(logger, "Started standby audio monitoring for channel: " + logId + " (source: "
                                 + escapeForLog(rec->sourceType) + ")");
        if (wanted) {
            pendingRecordings.erase(id);
            resumed = true;
            if (!d.reopen) {
                LOG_INFO(logger, "Recording resumed for channel: " + logId);
                publishState(id, true);
            }
        }
    }
    if (resumed)
        _saveRecordingStateLocked();
}
