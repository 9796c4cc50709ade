#pragma once
#include "core/BoundedQueue.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <vector>

// A BoundedQueue of sample blocks that owns the blocks' buffers: the producer copies into a
// buffer taken from the pool, the consumer hands each block back once it is done with it,
// and a dropped or refused block goes straight back. Once the pool holds buffers as large as
// the blocks that come, a push allocates nothing, which is what an audio callback needs.
// The pool keeps at most twice the limit (what is queued plus what the consumer holds).
// Any thread; the producers never wait for the consumer.
template <typename Element>
class BlockQueue {
public:
    using Block = std::vector<Element>;
    using Pushed = typename BoundedQueue<Block>::Pushed;

    BlockQueue(std::size_t limit, OverflowPolicy policy)
        : queue(limit, policy)
        , poolLimit(2 * queue.limit() + 2)
    {
        pool.reserve(poolLimit);
    }

    // Fills the pool with `buffers` buffers of `capacity` elements, so that even the first
    // blocks find one (called before the producer starts).
    void prefill(std::size_t buffers, std::size_t capacity)
    {
        std::lock_guard<std::mutex> lock(poolMutex);
        while (pool.size() < std::min(buffers, poolLimit)) {
            pool.emplace_back();
            pool.back().reserve(capacity);
        }
    }

    // Copies `count` elements into a pooled buffer and queues it.
    Pushed push(const Element* data, std::size_t count)
    {
        Block block = takeBuffer();
        block.assign(data, data + count);
        Block leftOver;
        const Pushed pushed = queue.push(std::move(block), &leftOver);
        if (leftOver.capacity() > 0)
            recycle(std::move(leftOver)); // the dropped oldest, or this one refused
        return pushed;
    }

    // BoundedQueue's takes, for the one consumer.
    template <typename Rep, typename Period>
    std::size_t takeAll(std::vector<Block>& out, std::chrono::duration<Rep, Period> timeout)
    {
        return queue.takeAll(out, timeout);
    }
    template <typename Rep, typename Period>
    std::size_t takeAllPaced(std::vector<Block>& out, std::chrono::duration<Rep, Period> interval)
    {
        return queue.takeAllPaced(out, interval);
    }
    std::size_t drain(std::vector<Block>& out) { return queue.drain(out); }

    // Gives taken blocks back to the pool; `blocks` is left empty.
    void recycle(std::vector<Block>& blocks)
    {
        std::lock_guard<std::mutex> lock(poolMutex);
        for (Block& block : blocks)
            keepLocked(std::move(block));
        blocks.clear();
    }
    void recycle(Block&& block)
    {
        std::lock_guard<std::mutex> lock(poolMutex);
        keepLocked(std::move(block));
    }

    void wake() { queue.wake(); }
    void close() { queue.close(); }
    std::size_t size() const { return queue.size(); }
    std::size_t limit() const { return queue.limit(); }
    std::size_t pooled() const
    {
        std::lock_guard<std::mutex> lock(poolMutex);
        return pool.size();
    }

private:
    Block takeBuffer()
    {
        std::lock_guard<std::mutex> lock(poolMutex);
        if (pool.empty())
            return Block();
        Block block = std::move(pool.back());
        pool.pop_back();
        return block;
    }

    void keepLocked(Block&& block)
    {
        if (block.capacity() == 0 || pool.size() >= poolLimit)
            return; // an empty buffer is worth nothing; past the limit it is freed
        block.clear();
        pool.push_back(std::move(block));
    }

    BoundedQueue<Block> queue;
    const std::size_t poolLimit;
    mutable std::mutex poolMutex;
    std::vector<Block> pool;
};
