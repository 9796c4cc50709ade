#pragma once
#include "engine/Clock.h"

#include <atomic>
#include <cstdint>
#include <memory>

// A clock for engine tests: real time moved by a settable offset, and a local time with a
// fixed offset from UTC (no daylight saving), so segment names do not depend on the
// machine's time zone; or, made by inProcessZone, the local time of the process's zone (TZ)
// with its daylight-saving rules. Any thread.
class EngineTestClock : public Clock {
public:
    explicit EngineTestClock(int utcOffsetSeconds = 0);
    static std::shared_ptr<EngineTestClock> inProcessZone();

    std::int64_t nowTicks() const override;
    LocalDateTime toLocal(std::int64_t ticks) const override;

    // From now on the clock reads `ticks` and runs on at real speed.
    void jumpTo(std::int64_t ticks);
    // The instant of a UTC calendar time.
    static std::int64_t utcTicks(int year, int month, int day, int hour, int minute, int second);

private:
    const int utcOffset;
    bool processZone = false;
    std::atomic<std::int64_t> offset{0};
};
