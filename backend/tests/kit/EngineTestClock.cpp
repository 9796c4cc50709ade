/*
 * Shifts the system clock by an atomic offset, which one thread can set while others read the
 * time.
 */
#include "kit/EngineTestClock.h"

#include <ctime>

EngineTestClock::EngineTestClock(int utcOffsetSeconds)
    : utcOffset(utcOffsetSeconds)
{
}

std::int64_t EngineTestClock::nowTicks() const
{
    return Clock::system()->nowTicks() + offset.load();
}

std::shared_ptr<EngineTestClock> EngineTestClock::inProcessZone()
{
    auto clock = std::make_shared<EngineTestClock>();
    // Set before the clock is handed out, so this plain flag needs no lock.
    clock->processZone = true;
    return clock;
}

LocalDateTime EngineTestClock::toLocal(std::int64_t ticks) const
{
    return processZone ? Clock::system()->toLocal(ticks) : fieldsAt(ticks, utcOffset);
}

void EngineTestClock::jumpTo(std::int64_t ticks)
{
    // With the system at 1000, jumping to 5000 stores 4000; when the system reaches 1010 the clock
    // reads 5010.
    offset = ticks - Clock::system()->nowTicks();
}

std::int64_t EngineTestClock::utcTicks(int year, int month, int day, int hour, int minute, int second)
{
    std::tm tm{};
    // std::tm counts years from 1900 and months from 0, so March 2024 becomes 124 and 2.
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    return static_cast<std::int64_t>(timegm(&tm)) * ticksPerSecond;
}
