#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

// What a full queue does with one more item: the oldest goes (the newest audio or event
// matters most), or the newest is refused (what is queued must stay whole).
enum class OverflowPolicy { DropOldest, RefuseNewest };

// A queue of at most `limit` items between producers that never wait and one consumer that
// waits with a time-out. The slots are a ring made once by the constructor: neither push nor
// the takes allocate (moving an item in or out is all they do), so a real-time thread may
// push. After close nothing more is queued; what is queued stays for the consumer to take.
// Every operation may be called from any thread; the lock is held only for moves.
template <typename T>
class BoundedQueue {
public:
    enum class Pushed { Queued, DroppedOldest, Refused, Closed };

    // limit is at least 1.
    BoundedQueue(std::size_t limit, OverflowPolicy policy)
        : slots(limit > 0 ? limit : 1)
        , policy(policy)
    {
    }
    BoundedQueue(const BoundedQueue&) = delete;
    BoundedQueue& operator=(const BoundedQueue&) = delete;

    // Makes the ring `limit` slots long (at least 1), for an owner that learns the size it
    // needs only after the queue was made. Before the producers and the consumer use it:
    // what was queued goes.
    void reshape(std::size_t limit)
    {
        std::lock_guard<std::mutex> lock(mutex);
        slots = std::vector<T>(limit > 0 ? limit : 1);
        head = 0;
        count = 0;
    }

    // Queues the item and wakes the consumer. When an item does not stay (the oldest was
    // dropped for it, or it was refused or came after close) it goes into *leftOver when
    // given, so its owner can reuse it.
    Pushed push(T item, T* leftOver = nullptr)
    {
        Pushed result = Pushed::Queued;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (closed) {
                giveBack(std::move(item), leftOver);
                return Pushed::Closed;
            }
            if (count == slots.size()) {
                if (policy == OverflowPolicy::RefuseNewest) {
                    giveBack(std::move(item), leftOver);
                    return Pushed::Refused;
                }
                giveBack(std::move(slots[head]), leftOver);
                head = (head + 1) % slots.size();
                --count;
                result = Pushed::DroppedOldest;
            }
            slots[(head + count) % slots.size()] = std::move(item);
            ++count;
            if (paced && 2 * count < slots.size())
                return result; // a paced consumer comes at its time
        }
        ready.notify_one();
        return result;
    }

    // Calls `add` with the newest queued item and returns what it returns, all under the
    // queue's lock, so a producer can add to an item the consumer has not taken yet; 0
    // (without calling it) when nothing is queued or the queue is closed.
    template <typename Add>
    std::size_t addToNewest(Add&& add)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (closed || count == 0)
            return 0;
        return add(slots[(head + count - 1) % slots.size()]);
    }

    // Waits until an item is queued, the queue is closed, wake is called or the time-out
    // passes; then takes the oldest item into `out`. False when nothing was taken.
    template <typename Rep, typename Period>
    bool takeOne(T& out, std::chrono::duration<Rep, Period> timeout)
    {
        std::unique_lock<std::mutex> lock(mutex);
        waitLocked(lock, timeout);
        if (count == 0)
            return false;
        out = popLocked();
        return true;
    }

    // The same wait, then every queued item, oldest first, appended to `out` (reserve it to
    // the limit once and the take allocates nothing). Returns how many were taken.
    template <typename Rep, typename Period>
    std::size_t takeAll(std::vector<T>& out, std::chrono::duration<Rep, Period> timeout)
    {
        std::unique_lock<std::mutex> lock(mutex);
        waitLocked(lock, timeout);
        return drainLocked(out);
    }

    // Waits the whole interval, cut short only when the queue is half full, closed or woken
    // (the pushes in between do not wake the consumer), then takes every queued item as
    // takeAll does. A trickle of small items costs the consumer one wake per interval.
    template <typename Rep, typename Period>
    std::size_t takeAllPaced(std::vector<T>& out, std::chrono::duration<Rep, Period> interval)
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (wakeups == seenWakeups) {
            paced = true;
            ready.wait_for(lock, interval, [&] { return 2 * count >= slots.size() || closed || wakeups != seenWakeups; });
            paced = false;
        }
        seenWakeups = wakeups;
        return drainLocked(out);
    }

    // Every queued item without waiting (the last take after a stop).
    std::size_t drain(std::vector<T>& out)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return drainLocked(out);
    }

    // Ends the current and the next wait early, for a consumer that has something else to
    // look at (a switch that changed).
    void wake()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++wakeups;
        }
        ready.notify_all();
    }

    // Refuses every later push and wakes the consumer; the queued items stay.
    void close()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            closed = true;
        }
        ready.notify_all();
    }

    bool isClosed() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return closed;
    }

    std::size_t size() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return count;
    }

    std::size_t limit() const { return slots.size(); }

    // Copies of the queued items, oldest first (for a status that lists them).
    std::vector<T> snapshot() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<T> items;
        items.reserve(count);
        for (std::size_t i = 0; i < count; ++i)
            items.push_back(slots[(head + i) % slots.size()]);
        return items;
    }

private:
    static void giveBack(T&& item, T* leftOver)
    {
        if (leftOver)
            *leftOver = std::move(item);
    }

    template <typename Rep, typename Period>
    void waitLocked(std::unique_lock<std::mutex>& lock, std::chrono::duration<Rep, Period> timeout)
    {
        if (wakeups != seenWakeups) {
            seenWakeups = wakeups;
            return;
        }
        ready.wait_for(lock, timeout, [&] { return count > 0 || closed || wakeups != seenWakeups; });
        seenWakeups = wakeups;
    }

    T popLocked()
    {
        T item = std::move(slots[head]);
        head = (head + 1) % slots.size();
        --count;
        return item;
    }

    std::size_t drainLocked(std::vector<T>& out)
    {
        const std::size_t taken = count;
        while (count > 0)
            out.push_back(popLocked());
        return taken;
    }

    mutable std::mutex mutex;
    std::condition_variable ready;
    std::vector<T> slots;
    const OverflowPolicy policy;
    std::size_t head = 0;
    std::size_t count = 0;
    bool closed = false;
    std::uint64_t wakeups = 0;
    std::uint64_t seenWakeups = 0; // the consumer's; one consumer waits at a time
    bool paced = false;            // the consumer is in takeAllPaced's wait
};
