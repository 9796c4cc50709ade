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
// Any thread; the producers never wait for the consumer.
//
// Two forms:
// - blocks as they come (push): a block per push, at most `limit` queued, the overflow policy
//   deciding which goes when full; the pool keeps at most twice the limit (what is queued
//   plus what the consumer holds);
// - gathered (gather): the pool is the whole store, `limit` buffers of `blockCapacity`
//   elements made by prefill, and a push fills the newest queued block before it takes a new
//   buffer, so a source that hands over a few frames at a time costs a block per capacity,
//   not one per call. What does not find a free buffer is refused: the queued blocks and
//   those the consumer still holds never exceed limit × blockCapacity elements, which for
//   audio is a bound in time.
template <typename Element>
class BlockQueue {
public:
    using Block = std::vector<Element>;
    using Pushed = typename BoundedQueue<Block>::Pushed;

    // Blocks as they come.
    BlockQueue(std::size_t limit, OverflowPolicy policy)
        : queue(limit, policy)
        , poolLimit(2 * queue.limit() + 2)
    {
        pool.reserve(poolLimit);
    }

    // Gathered into blocks of `blockCapacity` elements; prefill makes the buffers.
    BlockQueue(std::size_t limit, std::size_t blockCapacity)
        : queue(limit, OverflowPolicy::RefuseNewest)
        , poolLimit(queue.limit())
        , capacity(std::max<std::size_t>(blockCapacity, 1))
    {
        pool.reserve(poolLimit);
    }

    // Gathered form: from now on `limit` blocks of `blockCapacity` elements (the size in
    // time an owner knows only once its source is open). Before the producer and the
    // consumer use the queue: what was queued and pooled goes; prefill makes the buffers.
    void reshape(std::size_t limit, std::size_t blockCapacity)
    {
        queue.reshape(limit);
        std::lock_guard<std::mutex> lock(poolMutex);
        poolLimit = queue.limit();
        capacity = std::max<std::size_t>(blockCapacity, 1);
        pool.clear();
        pool.shrink_to_fit();
        pool.reserve(poolLimit);
    }

    // Fills the pool with `buffers` buffers of `capacity` elements, so that even the first
    // blocks find one (called before the producer starts). Gathered: `capacity` is at least
    // the block capacity, and the pool takes at most `limit` buffers.
    void prefill(std::size_t buffers, std::size_t bufferCapacity)
    {
        std::lock_guard<std::mutex> lock(poolMutex);
        while (pool.size() < std::min(buffers, poolLimit)) {
            pool.emplace_back();
            pool.back().reserve(std::max(bufferCapacity, capacity));
        }
    }

    // Copies `count` elements into a pooled buffer and queues it. When another block did not
    // stay for it (the oldest dropped, or this one refused), its element count goes into
    // *droppedElements when given.
    Pushed push(const Element* data, std::size_t count, std::size_t* droppedElements = nullptr)
    {
        Block block = takeBuffer();
        block.assign(data, data + count);
        Block leftOver;
        const Pushed pushed = queue.push(std::move(block), &leftOver);
        if (droppedElements)
            *droppedElements = pushed == Pushed::Queued ? 0 : leftOver.size();
        if (leftOver.capacity() > 0)
            recycle(std::move(leftOver)); // the dropped oldest, or this one refused
        return pushed;
    }

    // Gathered form: copies `count` elements into the newest queued block while it has room,
    // the rest into free buffers of the pool, each element `widen` times in a row (a mono
    // card's frames as stereo: 2). Returns how many of the `count` elements were queued;
    // the rest found no free buffer (or the queue is closed) and is refused. Never
    // allocates. With a widening, the block capacity is a multiple of it.
    std::size_t gather(const Element* data, std::size_t count, std::size_t widen = 1)
    {
        widen = std::max<std::size_t>(widen, 1);
        // Up to `room` elements of the block's, from data[from] on; how many of data's.
        const auto fill = [&](Block& block, std::size_t from, std::size_t room) {
            const std::size_t n = std::min(room / widen, count - from);
            if (widen == 1) {
                block.insert(block.end(), data + from, data + from + n);
                return n;
            }
            for (std::size_t i = from; i < from + n; ++i)
                block.insert(block.end(), widen, data[i]);
            return n;
        };
        std::size_t queued = queue.addToNewest([&](Block& newest) {
            return fill(newest, 0, std::min(capacity, newest.capacity()) - std::min(capacity, newest.size()));
        });
        while (queued < count) {
            Block block = takeBuffer();
            if (block.capacity() == 0)
                break; // every buffer is queued or held by the consumer
            const std::size_t n = fill(block, queued, std::min(capacity, block.capacity()));
            Block leftOver;
            if (n == 0 || queue.push(std::move(block), &leftOver) != Pushed::Queued) {
                recycle(n == 0 ? std::move(block) : std::move(leftOver));
                break;
            }
            queued += n;
        }
        return queued;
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
    std::size_t poolLimit;
    std::size_t capacity = 0; // gathered form: the elements of one block
    mutable std::mutex poolMutex;
    std::vector<Block> pool;
};
