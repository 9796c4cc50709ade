/*
 * Short blocks are copied into one buffer, which goes to the callback when full, when the next
 * block does not fit or has another channel count, or when the owner asks.
 */
#include "streams/PcmGatherer.h"

#include <algorithm>

PcmGatherer::PcmGatherer(PcmCallback out)
    : callback(std::move(out))
{
}

void PcmGatherer::begin(std::uint32_t limitFrames)
{
    limit = std::max<std::uint32_t>(limitFrames, 1);
    frames = 0;
    samples.clear();
    samples.reserve(static_cast<std::size_t>(limit) * 2);
}

void PcmGatherer::add(const float* block, std::uint32_t count, std::uint32_t channelCount)
{
    if (!block || count == 0 || channelCount == 0)
        return;
    // With a limit of 1000, a third block of 400 sends out the gathered 800 first and then starts
    // anew with 400.
    if (frames > 0 && (channelCount != channels || frames + count > limit))
        handOver();
    // Anything gathered went out just above, so passing the block on uncopied keeps the audio in
    // order.
    if (count >= limit) {
        callback(block, count, channelCount);
        return;
    }
    channels = channelCount;
    samples.insert(samples.end(), block, block + static_cast<std::size_t>(count) * channelCount);
    frames += count;
    if (frames == limit)
        handOver();
}

void PcmGatherer::handOver()
{
    if (frames == 0)
        return;
    const std::uint32_t count = frames;
    // Zeroed before the call, so a callback that throws leaves nothing pending.
    frames = 0;
    try {
        callback(samples.data(), count, channels);
    } catch (...) {
        samples.clear();
        throw;
    }
    samples.clear();
}
