#pragma once
#include "engine/MonitorListener.h"

#include <Poco/Logger.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// The live listeners of every channel: registration from any thread, dispatch from the
// channels' capture threads. The lock is held only to change the list or to copy its
// pointers; the copy and the conversion use buffers of the dispatching thread that keep
// their size, so a capture thread allocates nothing for its listeners once they are warm.
class MonitorListeners {
public:
    explicit MonitorListeners(Poco::Logger& logger);

    // A new listener (ids from 1, never reused) at the rate it plays at, or null for an empty
    // channel id (a warning is logged).
    std::shared_ptr<MonitorListener> add(const std::string& channelId, int sampleRate);
    // Closes and forgets every listener with the id; an unknown id changes nothing. A block
    // being dispatched meanwhile may still reach it, and is refused.
    void remove(std::uint64_t id);

    // Hands `count` interleaved samples of `channels` channels to the channel's listeners,
    // converted once.
    void dispatch(const std::string& channelId, const float* samples, std::size_t count, int channels, int sampleRate);

    // Float to int16 into `out` (resized, its capacity kept): clamped to [-1, 1], times 32767,
    // toward zero; NaN is 0. Mono gives each value twice.
    static void toStereoInt16(const float* samples, std::size_t count, int channels, std::vector<std::int16_t>& out);

private:
    Poco::Logger& logger;
    std::mutex mutex;
    std::vector<std::shared_ptr<MonitorListener>> listeners; // in order of registration
    std::atomic<std::size_t> count{0}; // lets a channel without listeners skip the lock
    std::atomic<std::uint64_t> nextId{1};
};
