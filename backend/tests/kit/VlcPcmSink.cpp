/*
 * Gathers decoded audio from a receiver's thread while a test thread waits for it and measures it.
 * The function from callback feeds add, which updates the samples, totals and arrival times under
 * one mutex and then wakes waitForFrames. The readers take the same mutex and return copies, so
 * results can be examined while audio keeps coming. toneFrequency and peakLevel work on such
 * copies and share no state.
 */
#include "kit/VlcPcmSink.h"

#include <algorithm>
#include <cmath>

namespace kit {

namespace {
// One minute of 48 kHz stereo: 5,760,000 samples.
constexpr std::size_t kKeptSamples = 60 * 48000 * 2;
constexpr std::size_t kKeptArrivals = 10000;
}

PcmCallback VlcPcmSink::callback()
{
    return [this](const float* s, std::uint32_t frames, std::uint32_t channels) { add(s, frames, channels); };
}

void VlcPcmSink::add(const float* s, std::uint32_t frames, std::uint32_t channels)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        samples.insert(samples.end(), s, s + static_cast<std::size_t>(frames) * channels);
        // Trimming waits until twice the limit is held, so at 48 kHz stereo the costly move of the
        // remaining samples happens about once a minute, not with every block.
        if (samples.size() > 2 * kKeptSamples)
            samples.erase(samples.begin(), samples.end() - kKeptSamples);
        frameCount += frames;
        counts.insert(channels);
        // Stamped under the lock, which keeps the list in time order as the binary search in
        // lastBlockBefore needs.
        arrivals.push_back(std::chrono::steady_clock::now());
        if (arrivals.size() > 2 * kKeptArrivals)
            arrivals.erase(arrivals.begin(), arrivals.end() - kKeptArrivals);
    }
    arrived.notify_all();
}

std::uint64_t VlcPcmSink::frames() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return frameCount;
}

std::chrono::steady_clock::time_point VlcPcmSink::lastBlockBefore(std::chrono::steady_clock::time_point instant) const
{
    std::lock_guard<std::mutex> lock(mutex);
    const auto after = std::lower_bound(arrivals.begin(), arrivals.end(), instant);
    // With arrivals at 10, 20 and 30 ms, an instant of 20 ms yields 10: a block at the instant
    // itself is not before it.
    return after == arrivals.begin() ? std::chrono::steady_clock::time_point{} : *(after - 1);
}

std::set<std::uint32_t> VlcPcmSink::channelCounts() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return counts;
}

std::vector<float> VlcPcmSink::lastSeconds(double seconds, unsigned sampleRate, unsigned channels) const
{
    std::lock_guard<std::mutex> lock(mutex);
    const auto wanted = static_cast<std::size_t>(seconds * sampleRate) * channels;
    // Cut to whole frames: with 7 stereo samples held, at most 6 are returned.
    const std::size_t n = std::min(wanted, samples.size() - samples.size() % channels);
    return std::vector<float>(samples.end() - static_cast<std::ptrdiff_t>(n), samples.end());
}

bool VlcPcmSink::waitForFrames(std::uint64_t n, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex);
    // The count runs from construction or the last clear, not from this call; a total already
    // reached returns at once.
    return arrived.wait_for(lock, timeout, [&] { return frameCount >= n; });
}

void VlcPcmSink::clear()
{
    std::lock_guard<std::mutex> lock(mutex);
    samples.clear();
    frameCount = 0;
    counts.clear();
}

double toneFrequency(const std::vector<float>& interleaved, unsigned channels, unsigned channel, double sampleRate)
{
    // Rising crossings, interpolated between samples, each after the signal was clearly
    // negative (so noise around zero in a gap adds none); the median period ignores the few
    // periods broken by a gap or a splice.
    constexpr float threshold = 0.02f;
    std::vector<double> crossings;
    bool armed = false;
    const std::size_t frames = channels ? interleaved.size() / channels : 0;
    for (std::size_t i = 1; i < frames; ++i) {
        const float a = interleaved[(i - 1) * channels + channel];
        const float b = interleaved[i * channels + channel];
        if (a < -threshold)
            armed = true;
        if (armed && a < 0 && b >= 0) {
            // With a = -0.1 and b = 0.3 the crossing lies a quarter of the way from sample i - 1
            // to i. The divisor cannot be zero, as a < 0 <= b.
            crossings.push_back(static_cast<double>(i - 1) + -a / (b - a));
            armed = false;
        }
    }
    if (crossings.size() < 3)
        return 0;
    std::vector<double> periods;
    for (std::size_t i = 1; i < crossings.size(); ++i)
        periods.push_back(crossings[i] - crossings[i - 1]);
    // Just the middle element needs its place, so no full sort. A median period of 48 samples at
    // 48000 Hz gives 1000 Hz.
    std::nth_element(periods.begin(), periods.begin() + static_cast<std::ptrdiff_t>(periods.size() / 2), periods.end());
    return sampleRate / periods[periods.size() / 2];
}

float peakLevel(const std::vector<float>& samples)
{
    float peak = 0;
    for (float s : samples)
        peak = std::max(peak, std::fabs(s));
    return peak;
}

} // namespace kit
