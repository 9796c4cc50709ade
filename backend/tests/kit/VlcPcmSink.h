#pragma once
#include "streams/PcmCallback.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <vector>

namespace kit {

// Collects what a stream receiver decodes, for the checks of a test: the blocks' frame and
// channel counts and the samples (the most recent minute at most). The callback may be
// called from any thread; the sink must outlive the receiver's stop.
class VlcPcmSink {
public:
    PcmCallback callback();

    std::uint64_t frames() const;
    // When the last block before `instant` arrived (of the most recent 10,000); the epoch
    // when none did. A block that came later (a reconnect's) does not count.
    std::chrono::steady_clock::time_point lastBlockBefore(std::chrono::steady_clock::time_point instant) const;
    std::set<std::uint32_t> channelCounts() const;
    // The interleaved samples of the last `seconds` received at that rate and channel count
    // (all of them when fewer arrived).
    std::vector<float> lastSeconds(double seconds, unsigned sampleRate, unsigned channels) const;
    // Waits until at least `frames` frames arrived in all; false on time-out.
    bool waitForFrames(std::uint64_t frames, std::chrono::milliseconds timeout) const;
    void clear();

private:
    void add(const float* samples, std::uint32_t frames, std::uint32_t channels);

    mutable std::mutex mutex;
    mutable std::condition_variable arrived;
    std::vector<float> samples;
    std::uint64_t frameCount = 0;
    std::vector<std::chrono::steady_clock::time_point> arrivals; // in order
    std::set<std::uint32_t> counts;
};

// The frequency of a tone in one channel of interleaved samples: the median period between
// its rising zero crossings; 0 without three crossings.
double toneFrequency(const std::vector<float>& interleaved, unsigned channels, unsigned channel, double sampleRate);
// The largest absolute sample.
float peakLevel(const std::vector<float>& samples);

} // namespace kit
