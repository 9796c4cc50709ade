#pragma once
#include "core/BoundedQueue.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

// Fans one-line JSON event texts out to every subscriber (the event-stream handlers, one
// per connected browser). Each subscriber has its own queue of at most 500 texts; a full
// queue drops its oldest text, so no producer ever waits for a reader.
// Locks: the bus's mutex and, inside it, one subscriber's queue at a time; a reader waits
// only on its own subscriber's queue.
class EventBus {
public:
    static constexpr size_t maxQueued = 500;

    // One subscriber, shared between the bus and its reader.
    class Sub {
    public:
        // Used by publish. Drops the oldest text at a full queue; discards the text when closed.
        void push(std::string text);
        // The oldest queued text; the empty string when 1.5 s passed with nothing queued;
        // no value once the subscriber is closed and drained.
        std::optional<std::string> next();

    private:
        friend class EventBus;
        BoundedQueue<std::string> queue{maxQueued, OverflowPolicy::DropOldest};
    };

    std::shared_ptr<Sub> subscribe();
    // Removes the subscriber if it is still in the set; it is not closed.
    void unsubscribe(const std::shared_ptr<Sub>& sub);
    // Returns at once without locking when nobody subscribes; never waits for a reader.
    void publish(const std::string& text);
    // Lock-free, for producers that skip building a text when nobody listens.
    size_t subscriberCount() const { return count.load(std::memory_order_relaxed); }
    // The texts published so far, listened to or not: a copy of state that events announce
    // (the engine's status snapshot) is older than the last event once this moved.
    std::uint64_t publishedCount() const { return published.load(std::memory_order_acquire); }
    // Closes every subscriber, wakes its reader and empties the set (shutdown).
    void closeAll();

private:
    std::mutex mutex;
    std::set<std::shared_ptr<Sub>> subscribers;
    std::atomic<size_t> count{0};
    std::atomic<std::uint64_t> published{0};
};
