// Monitoring: the channel played on the local output, and the live listeners that the web
// port streams from.
#include "engine/AudioEngine.h"

#include "core/SettingsStore.h"
#include "engine/Channel.h"
#include "engine/MonitorPlayback.h"

// One channel at most is monitored: starting another replaces the id, and a stop for a channel
// that is not the monitored one changes nothing and still returns true.
bool AudioEngine::setMonitoring(const std::string& channelId, bool active)
{
    // Held over the whole switch, so the id and the playback start or stop of two callers cannot
    // interleave. monitorMutex covers the id alone, so tapBlock does not wait while the output
    // starts.
    std::lock_guard<std::mutex> control(monitorControlMutex);
    if (active) {
        {
            std::lock_guard<std::mutex> lock(monitorMutex);
            monitoredChannelId = channelId;
            anyMonitored = !channelId.empty();
        }
        // The output opens at the channel's running rate; a channel that does not run yet
        // is taken as 48 kHz.
        const int rate = runningSampleRate(channelId);
        monitor->start(settings ? settings->playbackDevice() : std::string(), rate > 0 ? rate : 48000);
        return true;
    }
    {
        std::lock_guard<std::mutex> lock(monitorMutex);
        // With B started after A, a late stop for A ends here and B keeps playing.
        if (monitoredChannelId != channelId)
            return true;
        monitoredChannelId.clear();
        anyMonitored = false;
    }
    monitor->stop();
    return true;
}

std::string AudioEngine::monitoredChannel()
{
    std::lock_guard<std::mutex> lock(monitorMutex);
    return monitoredChannelId;
}

int AudioEngine::runningSampleRate(const std::string& channelId)
{
    std::lock_guard<std::mutex> lock(channelsMutex);
    auto it = channels.find(channelId);
    // 0 stands for a channel that is not running, which setMonitoring turns into 48000.
    return it == channels.end() ? 0 : it->second->sampleRate();
}

std::shared_ptr<MonitorListener> AudioEngine::addMonitorListener(const std::string& channelId, int sampleRate)
{
    return listeners.add(channelId, sampleRate);
}

void AudioEngine::removeMonitorListener(std::uint64_t listenerId)
{
    listeners.remove(listenerId);
}

void AudioEngine::tapBlock(const std::string& channelId, const float* samples, std::size_t frames, int channelCount,
                           int sampleRate)
{
    // The flag spares each block the mutex while nothing is monitored; which channel it is must
    // still be compared under the lock.
    if (anyMonitored.load()) {
        bool monitored = false;
        {
            std::lock_guard<std::mutex> lock(monitorMutex);
            monitored = monitoredChannelId == channelId;
        }
        if (monitored)
            monitor->push(samples, frames, channelCount, sampleRate);
    }
    // The listeners get a count of samples, not frames: 480 frames of 2 channels are passed as
    // 960.
    listeners.dispatch(channelId, samples, frames * static_cast<std::size_t>(channelCount), channelCount, sampleRate);
}
