/*
 * Hands each published text to the queues of the current subscribers under the bus's mutex, while
 * readers wait on their own queue outside it; count mirrors the set's size so that publish can
 * skip the lock.
 */
#include "core/EventBus.h"

#include <chrono>

void EventBus::Sub::push(std::string text)
{
    queue.push(std::move(text));
}

std::optional<std::string> EventBus::Sub::next()
{
    std::string text;
    if (queue.takeOne(text, std::chrono::milliseconds(1500)))
        return text;
    if (queue.isClosed())
        return std::nullopt;
    return std::string();
}

std::shared_ptr<EventBus::Sub> EventBus::subscribe()
{
    auto sub = std::make_shared<Sub>();
    std::lock_guard<std::mutex> lock(mutex);
    subscribers.insert(sub);
    count.store(subscribers.size());
    return sub;
}

void EventBus::unsubscribe(const std::shared_ptr<Sub>& sub)
{
    std::lock_guard<std::mutex> lock(mutex);
    subscribers.erase(sub);
    count.store(subscribers.size());
}

void EventBus::publish(const std::string& text)
{
    // Moves before the text is queued, so a reader that holds an event finds the count already
    // past it.
    published.fetch_add(1, std::memory_order_acq_rel);
    if (count.load(std::memory_order_relaxed) == 0)
        return;
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& sub : subscribers)
        sub->push(text);
}

void EventBus::closeAll()
{
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& sub : subscribers)
        sub->queue.close();
    subscribers.clear();
    count.store(0);
}
