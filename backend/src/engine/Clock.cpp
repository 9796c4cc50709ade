/*
 * Turns the system's time into 100-ns ticks and ticks into calendar fields. The system clock asks
 * the C library only for the zone's offset at an instant, and one shared routine then computes the
 * fields from ticks and offset, so any clock with its own offset splits an instant the same way.
 */
#include "engine/Clock.h"

#include <chrono>
#include <ctime>

namespace {

// Floor division, so instants before 1970 still get a fraction in [0, 1 s).
std::int64_t floorSeconds(std::int64_t ticks)
{
    // Division truncates toward zero: tick -1 gives 0 with remainder -1, so second -1, while
    // exactly -10000000 has no remainder and stays at -1.
    return ticks / Clock::ticksPerSecond - (ticks % Clock::ticksPerSecond < 0 ? 1 : 0);
}

class SystemClock : public Clock {
public:
    std::int64_t nowTicks() const override
    {
        using namespace std::chrono;
        return duration_cast<duration<std::int64_t, std::ratio<1, ticksPerSecond>>>(
                   system_clock::now().time_since_epoch())
            .count();
    }

    LocalDateTime toLocal(std::int64_t ticks) const override
    {
        // The zone's offset at that instant, daylight saving included.
        const std::time_t t = static_cast<std::time_t>(floorSeconds(ticks));
        std::tm tm{};
        localtime_r(&t, &tm);
        return fieldsAt(ticks, static_cast<int>(tm.tm_gmtoff));
    }
};

} // namespace

std::shared_ptr<const Clock> Clock::system()
{
    static const auto clock = std::make_shared<const SystemClock>();
    return clock;
}

LocalDateTime Clock::fieldsAt(std::int64_t ticks, int utcOffsetSeconds)
{
    const std::int64_t seconds = floorSeconds(ticks);
    // Shifting the seconds by the offset first lets the UTC breakdown yield local fields without
    // consulting the process's zone.
    const std::time_t t = static_cast<std::time_t>(seconds + utcOffsetSeconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    LocalDateTime local;
    local.year = tm.tm_year + 1900;
    local.month = tm.tm_mon + 1;
    local.day = tm.tm_mday;
    local.hour = tm.tm_hour;
    local.minute = tm.tm_min;
    local.second = tm.tm_sec;
    local.microsecond = static_cast<int>((ticks - seconds * ticksPerSecond) / 10);
    local.utcOffsetSeconds = utcOffsetSeconds;
    return local;
}

std::int64_t ticksOf(std::int64_t milliseconds)
{
    return milliseconds * (Clock::ticksPerSecond / 1000);
}

std::int64_t elapsedSince(std::int64_t& reference, std::int64_t now)
{
    // This writes to the caller's variable, so later calls count from the new reference.
    if (now < reference)
        reference = now;
    return now - reference;
}
