#include "engine/MonitorListener.h"

#include <utility>

namespace {
// Enough for a listener that keeps up to find a buffer for every block from the first one
// (one queued, one being written, one on its way back), 4096 stereo frames each.
constexpr std::size_t warmBuffers = 4;
constexpr std::size_t warmCapacity = 2 * 4096;
} // namespace

MonitorListener::MonitorListener(std::uint64_t id, std::string channelId, int sampleRate)
    : listenerId(id)
    , channel(std::move(channelId))
    , rate(sampleRate)
    , queue(maxBlocks, OverflowPolicy::DropOldest)
{
    queue.prefill(warmBuffers, warmCapacity);
}

void MonitorListener::deliver(const std::int16_t* samples, std::size_t count, int blockRate)
{
    if (blockRate != rate) {
        if (!changedRate.exchange(true))
            queue.wake();
        return;
    }
    if (queue.push(samples, count) == BlockQueue<std::int16_t>::Pushed::DroppedOldest)
        ++droppedBlocks;
}

std::size_t MonitorListener::take(std::vector<Block>& blocks, std::chrono::milliseconds timeout)
{
    if (changedRate.load())
        return 0;
    return queue.takeAll(blocks, timeout);
}
