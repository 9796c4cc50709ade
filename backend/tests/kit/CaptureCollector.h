#pragma once
#include "engine/AudioBackend.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kit {

// The blocks a back end's capture callback hands over, kept as the engine would receive
// them: the samples one after the other, how many blocks and how often they came.
class CaptureCollector {
public:
    explicit CaptureCollector(int channels = 2)
        : channels(channels)
    {
    }

    CaptureCallback callback();
    std::vector<float> samples() const;
    int blocks() const { return count; }
    // Blocks that came more than 20 ms after the one before: how often the back end handed
    // audio on (blocks handed on back to back wake a consumer once).
    int handOvers() const { return bursts; }
    // The most frames one call handed on.
    unsigned largestBlock() const { return largest; }

    // Opens the input device named `device` of the session as `stream` and starts it; a
    // failure on the way is a test failure. True when it runs.
    bool openAndStart(AudioBackend& session, const std::string& device, const std::string& stream);

private:
    int channels;
    mutable std::mutex mutex;
    std::vector<float> kept;
    std::atomic<int> count{0};
    std::atomic<int> bursts{0};
    std::atomic<unsigned> largest{0};
    std::chrono::steady_clock::time_point last;
};

} // namespace kit
