#include "core/LogRateLimit.h"

LogRateLimit::LogRateLimit(std::chrono::milliseconds interval)
    : interval(interval)
{
}

bool LogRateLimit::admit(std::size_t& suppressed)
{
    std::lock_guard<std::mutex> lock(mutex);
    const auto now = std::chrono::steady_clock::now();
    if (logged && now - last < interval) {
        ++held;
        return false;
    }
    logged = true;
    last = now;
    suppressed = held;
    held = 0;
    return true;
}
