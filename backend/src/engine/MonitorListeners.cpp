#include "engine/MonitorListeners.h"

#include "core/Log.h"

#include <algorithm>
#include <cmath>

namespace {
// Per capture thread: the listeners of the block being dispatched and its conversion. Both
// keep their capacity from block to block.
thread_local std::vector<std::shared_ptr<MonitorListener>> dispatchTargets;
thread_local std::vector<std::int16_t> dispatchBlock;
} // namespace

MonitorListeners::MonitorListeners(Poco::Logger& log)
    : logger(log)
{
}

std::shared_ptr<MonitorListener> MonitorListeners::add(const std::string& channelId, int sampleRate)
{
    if (channelId.empty()) {
        LOG_WARNING(logger, "Refusing monitor-audio listener with an empty channel id");
        return nullptr;
    }
    auto listener = std::make_shared<MonitorListener>(nextId.fetch_add(1), channelId, sampleRate);
    std::lock_guard<std::mutex> lock(mutex);
    listeners.push_back(listener);
    count = listeners.size();
    return listener;
}

void MonitorListeners::remove(std::uint64_t id)
{
    std::lock_guard<std::mutex> lock(mutex);
    // A partition, not remove_if: the removed listeners must still be there to be closed.
    const auto gone = std::stable_partition(listeners.begin(), listeners.end(),
                                            [id](const std::shared_ptr<MonitorListener>& l) { return l->id() != id; });
    for (auto it = gone; it != listeners.end(); ++it)
        (*it)->close();
    listeners.erase(gone, listeners.end());
    count = listeners.size();
}

void MonitorListeners::dispatch(const std::string& channelId, const float* samples, std::size_t sampleCount,
                                int channels, int sampleRate)
{
    if (count.load() == 0 || !samples || sampleCount == 0)
        return;
    std::vector<std::shared_ptr<MonitorListener>>& targets = dispatchTargets;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& l : listeners) {
            if (l->channelId() == channelId)
                targets.push_back(l);
        }
    }
    if (targets.empty())
        return;
    toStereoInt16(samples, sampleCount, channels, dispatchBlock);
    for (const auto& listener : targets)
        listener->deliver(dispatchBlock.data(), dispatchBlock.size(), sampleRate);
    // A listener removed meanwhile may be freed here, by its last owner.
    targets.clear();
}

void MonitorListeners::toStereoInt16(const float* samples, std::size_t sampleCount, int channels,
                                     std::vector<std::int16_t>& out)
{
    const auto convert = [](float x) -> std::int16_t {
        if (std::isnan(x))
            return 0; // the cast of NaN is undefined
        return static_cast<std::int16_t>(std::clamp(x, -1.0f, 1.0f) * 32767.0f);
    };
    if (channels == 1) {
        out.resize(sampleCount * 2);
        for (std::size_t i = 0; i < sampleCount; ++i)
            out[2 * i] = out[2 * i + 1] = convert(samples[i]);
    } else {
        out.resize(sampleCount);
        std::transform(samples, samples + sampleCount, out.begin(), convert);
    }
}
