#include "core/LogRateLimit.h"

#include "core/Log.h"

LogRateLimit::LogRateLimit(std::chrono::milliseconds interval, std::size_t linesPerInterval)
    : interval(interval)
    , linesPerInterval(linesPerInterval)
{
}

bool LogRateLimit::admit(std::size_t& suppressed)
{
    std::lock_guard<std::mutex> lock(mutex);
    const auto now = std::chrono::steady_clock::now();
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

void LogRateLimit::warn(Poco::Logger& logger, const std::string& text)
{
    std::size_t suppressed = 0;
    if (admit(suppressed))
        LOG_WARNING(logger, text + (suppressed ? " (" + std::to_string(suppressed) + " more held back before)" : ""));
}

LogRateLimit& httpWarnings()
{
    static LogRateLimit limit(std::chrono::seconds(1), 3);
    return limit;
}
