#pragma once
#include <Poco/Logger.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

// One captured block as interleaved 16-bit stereo (a mono channel's samples written for both
// sides), at the channel's own capture rate, which comes with it. Called on the channel's
// capture thread, without any engine lock held: it must return quickly, and it may run once
// more after its listener was removed, so it must keep alive whatever it uses.
using MonitorAudioCallback = std::function<void(const std::vector<std::int16_t>& samples, int sampleRate)>;

// The live listeners of every channel: registration from any thread, dispatch from the
// channels' capture threads. The lock is held only to change or copy the list.
class MonitorListeners {
public:
    explicit MonitorListeners(Poco::Logger& logger);

    // The listener's id (from 1, never reused), or 0 for an empty channel id (the callback
    // is dropped and a warning logged).
    std::uint64_t add(const std::string& channelId, MonitorAudioCallback callback);
    // Removes every listener with the id; an unknown id changes nothing.
    void remove(std::uint64_t id);

    // Hands `count` interleaved samples of `channels` channels to the channel's listeners,
    // converted once; a listener that throws loses only its own call.
    void dispatch(const std::string& channelId, const float* samples, std::size_t count, int channels, int sampleRate);

    // Float to int16: clamped to [-1, 1], times 32767, toward zero; NaN is 0. Mono gives
    // each value twice.
    static std::vector<std::int16_t> toStereoInt16(const float* samples, std::size_t count, int channels);

private:
    struct Listener {
        std::uint64_t id;
        std::string channelId;
        MonitorAudioCallback callback;
    };

    Poco::Logger& logger;
    std::mutex mutex;
    std::vector<Listener> listeners; // in order of registration
    std::atomic<std::size_t> count{0}; // lets a channel without listeners skip the lock
    std::atomic<std::uint64_t> nextId{1};
};
