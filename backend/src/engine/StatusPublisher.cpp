#include "engine/StatusPublisher.h"

#include "core/EventBus.h"

StatusPublisher::StatusPublisher(Read r, const EventBus* bus, std::chrono::milliseconds age)
    : read(std::move(r))
    , events(bus)
    , maxAge(age)
{
}

std::uint64_t StatusPublisher::changeCount() const
{
    return changes.load(std::memory_order_acquire) + (events ? events->publishedCount() : 0);
}

bool StatusPublisher::fresh(std::chrono::steady_clock::time_point now) const
{
    return latest && madeAfter == changeCount() && now - madeAt < maxAge;
}

std::shared_ptr<const StatusSnapshot> StatusPublisher::current()
{
    {
        std::lock_guard<std::mutex> lock(guard);
        if (fresh(std::chrono::steady_clock::now()))
            return latest;
    }
    std::unique_lock<std::mutex> maker(making, std::try_to_lock);
    if (!maker) {
        // Another reader makes it. Only the first snapshot, or one that must show a change
        // the engine made, is waited for; otherwise the last one is a pass old at most.
        {
            std::lock_guard<std::mutex> lock(guard);
            if (latest && madeAfter == changeCount())
                return latest;
        }
        maker.lock();
    }
    const std::uint64_t before = changeCount();
    {
        std::lock_guard<std::mutex> lock(guard);
        if (fresh(std::chrono::steady_clock::now()))
            return latest; // made by the reader that held `making` before this one
    }
    auto next = std::make_shared<StatusSnapshot>(read());
    std::lock_guard<std::mutex> lock(guard);
    const bool same = latest && latest->channels == next->channels && latest->stateProblem == next->stateProblem;
    if (!same) {
        next->version = latest ? latest->version + 1 : 1;
        latest = std::move(next);
    }
    madeAt = std::chrono::steady_clock::now();
    madeAfter = before;
    return latest;
}
