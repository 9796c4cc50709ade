/*
 * Hands chunks from a producer to a consumer under one mutex. push appends and sheds old chunks;
 * read takes bytes, remembering its place in frontOffset, while popChunk takes whole chunks.
 * chunks and anew must always change together, and buffered must follow every removal. closed and
 * readerWoken are set under the lock, so a waiter cannot test them, miss the notification and then
 * sleep.
 */
#include "streams/StreamFifo.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

StreamFifo::StreamFifo(uint64_t capacityBytes)
    : capacity(capacityBytes == 0 ? kDefaultCapacity : capacityBytes)
{
}

StreamFifo::~StreamFifo()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        closed = true;
    }
    wake.notify_all();
}

void StreamFifo::dropFront()
{
    // Only the unread rest is subtracted, because read already took off the part before
    // frontOffset: of 1000 bytes with 300 read, 700 go.
    const uint64_t unread = chunks.front()->size() - frontOffset;
    buffered -= std::min(buffered, unread);
    frontOffset = 0;
    chunks.pop_front();
    const bool began = anew.front();
    anew.pop_front();
    if (began && !anew.empty())
        anew.front() = true;
}

void StreamFifo::push(StreamChunk chunk, bool beginsAnew)
{
    // The unlocked test of closed is only a quick way out; it is repeated under the lock because
    // close may come in between.
    if (!chunk || chunk->empty() || closed)
        return;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (closed)
            return;
        buffered += chunk->size();
        chunks.push_back(std::move(chunk));
        anew.push_back(beginsAnew);
        while (buffered > capacity && chunks.size() > 1)
            dropFront();
    }
    wake.notify_all();
}

uint64_t StreamFifo::read(uint8_t* buffer, uint64_t n, bool* beginsAnew, std::chrono::milliseconds wait)
{
    if (buffer == nullptr || n == 0)
        return 0;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::unique_lock<std::mutex> lock(mutex);
    while (chunks.empty()) {
        // The wake request is used up only when the queue is empty; with chunks queued it stays
        // pending for a later read.
        if (closed || std::exchange(readerWoken, false))
            return 0;
        // The queue is tested again after a time-out, since a push may arrive just as the wait
        // ends.
        if (wake.wait_until(lock, deadline) == std::cv_status::timeout && chunks.empty())
            return 0;
    }
    uint64_t copied = 0;
    while (copied < n && !chunks.empty()) {
        if (anew.front()) {
            if (copied > 0)
                break; // the next read begins with it
            // Cleared at the first byte, so a chunk read in several parts is announced once.
            // *beginsAnew is never set to false here; the caller must do that before the call.
            anew.front() = false;
            if (beginsAnew)
                *beginsAnew = true;
        }
        const auto& front = *chunks.front();
        const uint64_t take = std::min<uint64_t>(front.size() - frontOffset, n - copied);
        std::memcpy(buffer + copied, front.data() + frontOffset, take);
        copied += take;
        frontOffset += take;
        buffered -= std::min(buffered, take);
        if (frontOffset == front.size()) {
            chunks.pop_front();
            anew.pop_front();
            frontOffset = 0;
        }
    }
    return copied;
}

void StreamFifo::wakeReader()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        readerWoken = true;
    }
    wake.notify_all();
}

StreamChunk StreamFifo::popChunk(int32_t waitMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(waitMs, 0));
    std::unique_lock<std::mutex> lock(mutex);
    while (chunks.empty()) {
        if (closed)
            return nullptr;
        if (wake.wait_until(lock, deadline) == std::cv_status::timeout && chunks.empty())
            return nullptr;
    }
    StreamChunk chunk = std::move(chunks.front());
    chunks.pop_front();
    anew.pop_front();
    frontOffset = 0;
    buffered -= std::min<uint64_t>(buffered, chunk->size());
    return chunk;
}

// A waiter woken by this finds the queue empty and waits on until its own deadline, unless the
// FIFO is closed.
void StreamFifo::clear()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        chunks.clear();
        anew.clear();
        buffered = 0;
        frontOffset = 0;
    }
    wake.notify_all();
}

void StreamFifo::close()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        closed = true;
    }
    wake.notify_all();
}

void StreamFifo::reset()
{
    std::lock_guard<std::mutex> lock(mutex);
    closed = false;
    chunks.clear();
    anew.clear();
    buffered = 0;
    frontOffset = 0;
}

uint64_t StreamFifo::bufferedBytes() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return buffered;
}
