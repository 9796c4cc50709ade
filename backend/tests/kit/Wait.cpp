/*
 * Makes a test wait: for a condition, up to a deadline on the steady clock, or past the next top
 * of a local hour.
 */
#include "kit/Wait.h"

#include <ctime>
#include <thread>

namespace kit {

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
               std::chrono::milliseconds step)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Checked before the clock, so the condition runs at least once and again after the last
    // sleep.
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(step);
    }
    return true;
}

void waitClearOfHourTop(std::chrono::seconds span)
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // At 12:59:50 this is 10; a span of 30 s then sleeps 11 s, to 13:00:01.
    const long left = 3600L - (local.tm_min * 60L + local.tm_sec);
    if (left < span.count())
        std::this_thread::sleep_for(std::chrono::seconds(left + 1));
}

} // namespace kit
