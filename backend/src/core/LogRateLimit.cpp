/*
 * Counts lines against a limit per interval and hands the number held back to the next line let
 * through.
 */
#include "core/LogRateLimit.h"

LogRateLimit::LogRateLimit(std::chrono::milliseconds interval, std::size_t linesPerInterval)
    : interval(interval)
    , linesPerInterval(linesPerInterval)
{
}

bool LogRateLimit::admit(std::size_t& suppressed)
{
    std::lock_guard<std::mutex> lock(mutex);
    const auto now = std::chrono::steady_clock::now();
    // With one line per 10 s, lines at 0, 3, 7 and 12 s pass at 0 and at 12, the latter with
    // suppressed = 2.
    if (!started || now - windowStart >= interval) {
        started = true;
        windowStart = now;
        inWindow = 0;
    }
    if (inWindow >= linesPerInterval) {
        ++held;
        return false;
    }
    ++inWindow;
    suppressed = held;
    held = 0;
    return true;
}
