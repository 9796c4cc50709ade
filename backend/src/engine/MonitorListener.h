#pragma once
#include "core/BlockQueue.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// One live listener of a channel. The channel's capture thread copies each converted block
// (interleaved 16-bit stereo) into a buffer from the listener's own pool and goes on: it never
// waits for the listener and, once the pool is warm, allocates nothing. A listener too slow to
// keep up loses its oldest blocks. The listener's own thread takes the blocks and gives the
// buffers back.
class MonitorListener {
public:
    using Block = std::vector<std::int16_t>;
    // About a second of 480-frame blocks waits for a stalled client.
    static constexpr std::size_t maxBlocks = 40;

    // `sampleRate` is the rate the listener plays at (its WAV header's).
    MonitorListener(std::uint64_t id, std::string channelId, int sampleRate);

    std::uint64_t id() const { return listenerId; }
    const std::string& channelId() const { return channel; }
    int sampleRate() const { return rate; }

    // Capture thread. A block at another rate than the listener's is not queued: it marks the
    // rate changed and wakes the taker, whose stream cannot go on. After close, nothing.
    void deliver(const std::int16_t* samples, std::size_t count, int blockRate);

    // Waits up to `timeout` for blocks and appends every queued one to `blocks` (reserve it to
    // maxBlocks once); returns early on a rate change or close. Hand them back with recycle.
    std::size_t take(std::vector<Block>& blocks, std::chrono::milliseconds timeout);
    void recycle(std::vector<Block>& blocks) { queue.recycle(blocks); }

    bool rateChanged() const { return changedRate.load(); }
    // Blocks lost because the listener did not keep up.
    std::uint64_t dropped() const { return droppedBlocks.load(); }
    // Refuses later blocks and ends the taker's wait (the listener was removed).
    void close() { queue.close(); }

private:
    const std::uint64_t listenerId;
    const std::string channel;
    const int rate;
    BlockQueue<std::int16_t> queue;
    std::atomic<bool> changedRate{false};
    std::atomic<std::uint64_t> droppedBlocks{0};
};
