#pragma once
#include <chrono>
#include <cstdint>

namespace platform {

// Milliseconds of the steady clock: for watchdogs and guards that must not follow changes
// of the wall clock.
inline std::int64_t steadyMillis()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Nanoseconds of the steady clock, for the same purposes at a finer grain.
inline std::int64_t steadyNanos()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace platform
