#include "engine/MonitorListeners.h"

#include "core/Log.h"

#include <algorithm>
#include <cmath>

MonitorListeners::MonitorListeners(Poco::Logger& log)
    : logger(log)
{
}

std::uint64_t MonitorListeners::add(const std::string& channelId, MonitorAudioCallback callback)
{
    if (channelId.empty()) {
        LOG_WARNING(logger, "Refusing monitor-audio listener with an empty channel id");
        return 0;
    }
    const std::uint64_t id = nextId.fetch_add(1);
    std::lock_guard<std::mutex> lock(mutex);
    listeners.push_back(Listener{id, channelId, std::move(callback)});
    count = listeners.size();
    return id;
}

void MonitorListeners::remove(std::uint64_t id)
{
    std::lock_guard<std::mutex> lock(mutex);
    listeners.erase(std::remove_if(listeners.begin(), listeners.end(), [id](const Listener& l) { return l.id == id; }),
                    listeners.end());
    count = listeners.size();
}

void MonitorListeners::dispatch(const std::string& channelId, const float* samples, std::size_t sampleCount,
                                int channels, int sampleRate)
{
    if (count.load() == 0 || !samples || sampleCount == 0)
        return;
    std::vector<MonitorAudioCallback> callbacks;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const Listener& l : listeners) {
            if (l.channelId == channelId)
                callbacks.push_back(l.callback);
        }
    }
    if (callbacks.empty())
        return;
    const std::vector<std::int16_t> block = toStereoInt16(samples, sampleCount, channels);
    for (const MonitorAudioCallback& callback : callbacks) {
        try {
            callback(block, sampleRate);
        } catch (...) {
            // One listener's fault; the others still get the block.
        }
    }
}

std::vector<std::int16_t> MonitorListeners::toStereoInt16(const float* samples, std::size_t sampleCount, int channels)
{
    const auto convert = [](float x) -> std::int16_t {
        if (std::isnan(x))
            return 0; // the cast of NaN is undefined
        return static_cast<std::int16_t>(std::clamp(x, -1.0f, 1.0f) * 32767.0f);
    };
    std::vector<std::int16_t> out;
    if (channels == 1) {
        out.resize(sampleCount * 2);
        for (std::size_t i = 0; i < sampleCount; ++i)
            out[2 * i] = out[2 * i + 1] = convert(samples[i]);
    } else {
        out.resize(sampleCount);
        std::transform(samples, samples + sampleCount, out.begin(), convert);
    }
    return out;
}
