/*
 * Gathers the blocks of a capture stream and opens a named input device with that callback
 * attached. The callback appends samples under the mutex and samples() copies them under it, while
 * the counters are atomics read without the lock. The callback holds a plain this, so the
 * collector must outlive the stream.
 */
#include "kit/CaptureCollector.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace kit {

CaptureCallback CaptureCollector::callback()
{
    return [this](const float* s, unsigned n) {
        std::lock_guard<std::mutex> lock(mutex);
        kept.insert(kept.end(), s, s + static_cast<std::size_t>(n) * channels);
        ++count;
        largest = std::max(largest.load(), n);
        const auto now = std::chrono::steady_clock::now();
        // The first block normally counts too, since last starts at the clock's zero: blocks at 0,
        // 5 and 40 ms give two.
        if (now - last > std::chrono::milliseconds(20))
            ++bursts;
        last = now;
    };
}

std::vector<float> CaptureCollector::samples() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return kept;
}

bool CaptureCollector::openAndStart(AudioBackend& session, const std::string& device, const std::string& stream)
{
    std::vector<std::uint32_t> ids;
    const AudioResult listed = session.deviceIds(ids);
    EXPECT_TRUE(listed.ok()) << audioErrorText(listed);
    for (const std::uint32_t id : ids) {
        AudioDeviceInfo info;
        if (!session.deviceInfo(id, info).ok() || info.name != device || info.inputChannels <= 0)
            continue;
        CaptureParams params;
        params.deviceId = id;
        params.channels = channels;
        params.streamName = stream;
        const AudioResult opened = session.openCapture(params, callback());
        EXPECT_TRUE(opened.ok()) << audioErrorText(opened);
        // A failed open stands in for the start result, so startStream() is not called without a
        // stream.
        const AudioResult started = opened.ok() ? session.startStream() : opened;
        EXPECT_TRUE(started.ok()) << audioErrorText(started);
        return started.ok();
    }
    ADD_FAILURE() << "no input device named " << device;
    return false;
}

} // namespace kit
