#pragma once
#include <cstdint>
#include <memory>

// Local calendar fields of an instant, with the zone's offset (local minus UTC) in force then.
struct LocalDateTime {
    int year = 1970;
    int month = 1; // 1 to 12
    int day = 1;   // 1 to 31
    int hour = 0;  // 0 to 23
    int minute = 0;
    int second = 0;
    int microsecond = 0;
    int utcOffsetSeconds = 0;
};

// Milliseconds as clock ticks.
std::int64_t ticksOf(std::int64_t milliseconds);

// now minus reference; a reference in the future (the clock went back) is first pulled back
// to now, so a backward clock step never blocks a throttle.
std::int64_t elapsedSince(std::int64_t& reference, std::int64_t now);

// The engine's wall clock: "now" for segment names, throttles and time stamps, and the local
// breakdown of an instant. Instants are 100-ns ticks since 1970 (UTC). Waits never use it;
// they run on the steady clock. Shared by every thread of the engine; implementations must
// be thread-safe.
class Clock {
public:
    static constexpr std::int64_t ticksPerSecond = 10000000;

    virtual ~Clock() = default;
    virtual std::int64_t nowTicks() const = 0;
    // The machine's time zone with the daylight-saving rule in force at that instant.
    virtual LocalDateTime toLocal(std::int64_t ticks) const = 0;

    // The system clock and the process's time zone (TZ).
    static std::shared_ptr<const Clock> system();

protected:
    // The calendar fields of an instant in a zone that is utcOffsetSeconds ahead of UTC.
    static LocalDateTime fieldsAt(std::int64_t ticks, int utcOffsetSeconds);
};
