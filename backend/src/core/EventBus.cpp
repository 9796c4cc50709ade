#include "core/EventBus.h"

#include <chrono>

void EventBus::Sub::push(std::string text)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (closed)
            return;
        if (queue.size() >= maxQueued)
            queue.pop_front();
        queue.push_back(std::move(text));
    }
    cv.notify_one();
}

std::optional<std::string> EventBus::Sub::next()
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait_until(lock, deadline, [this] { return !queue.empty() || closed; });
    if (!queue.empty()) {
        std::string text = std::move(queue.front());
        queue.pop_front();
        return text;
    }
    if (closed)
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
    if (count.load(std::memory_order_relaxed) == 0)
        return;
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& sub : subscribers)
        sub->push(text);
}

void EventBus::closeAll()
{
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& sub : subscribers) {
        {
            std::lock_guard<std::mutex> subLock(sub->mutex);
            sub->closed = true;
        }
        sub->cv.notify_all();
    }
    subscribers.clear();
    count.store(0);
}
