#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

// One piece of a byte stream, shared by every FIFO it was pushed to; never changed after
// the push.
using StreamChunk = std::shared_ptr<const std::vector<uint8_t>>;

// Bounded hand-over queue of chunks between a stream reader's thread and one consumer
// (the receiver's input thread reads bytes, the video recorder and previews pop whole
// chunks). A consumer that falls behind loses its oldest chunks; the producer never waits.
// Every operation may be called from any thread.
class StreamFifo {
public:
    static constexpr uint64_t kDefaultCapacity = 33554432; // 32 MiB
    static constexpr uint64_t kSubscriberCapacity = 8388608; // 8 MiB

    // A capacity of 0 means kDefaultCapacity.
    explicit StreamFifo(uint64_t capacity = 0);
    // Closes and wakes every waiter; a waiter must still be gone before the FIFO is freed.
    ~StreamFifo();

    StreamFifo(const StreamFifo&) = delete;
    StreamFifo& operator=(const StreamFifo&) = delete;

    // Appends the chunk, then drops the oldest chunks while more than the capacity is held
    // and more than one chunk is queued (the newest always stays; a dropped chunk's
    // beginsAnew passes to the next). Null or empty chunks, and every chunk while closed, are
    // ignored. `beginsAnew`: the chunk begins the bytes of a new connection of the source.
    void push(StreamChunk chunk, bool beginsAnew = false);
    // Copies up to n bytes across chunk boundaries, waiting up to `wait` while empty.
    // 0 after the wait, at once when closed and empty, after wakeReader, and for a null
    // buffer or n = 0. A read never goes on into a chunk that begins anew; one that starts
    // with such a chunk sets *beginsAnew (when given).
    uint64_t read(uint8_t* buffer, uint64_t n, bool* beginsAnew = nullptr,
                  std::chrono::milliseconds wait = std::chrono::milliseconds(200));
    // Ends the byte reader's wait, or its next one when it is not waiting (a receiver that
    // stops); the FIFO stays open.
    void wakeReader();
    // Removes the front chunk whole, waiting up to waitMs while empty; null after the wait,
    // or at once when closed and empty (queued chunks still come first).
    StreamChunk popChunk(int32_t waitMs);
    // Drops everything queued and wakes the waiters; closed stays as it is.
    void clear();
    // Stops accepting chunks and wakes the waiters; queued chunks stay readable.
    void close();
    // Open and empty again (a reader that starts anew); wakes nobody.
    void reset();
    uint64_t bufferedBytes() const;

    const uint64_t capacity;
    // Tested by consumers between calls without the lock.
    std::atomic<bool> closed{false};

private:
    void dropFront(); // with the lock held

    mutable std::mutex mutex;
    std::condition_variable wake;
    std::deque<StreamChunk> chunks;
    std::deque<bool> anew; // beside chunks: the chunk begins a new connection
    uint64_t buffered = 0;    // unread bytes of all queued chunks
    uint64_t frontOffset = 0; // bytes of the front chunk that read() has taken
    bool readerWoken = false; // wakeReader was called; the next read returns 0 at once
};
