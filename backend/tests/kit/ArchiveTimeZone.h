#pragma once
#include "kit/TempDir.h"

#include <cstdint>
#include <optional>
#include <string>

namespace kit {

// Sets TZ and re-reads it (tzset) for the life of the object, then restores the old zone.
// Use it only while no other thread of the test converts local times.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const std::string& zone);
    ~ScopedTimeZone();
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

    // Whether the zone's data is installed (/usr/share/zoneinfo/<zone>).
    static bool available(const std::string& zone);

private:
    std::optional<ScopedEnv> env;
};

// Local time minus UTC at an instant in the process's zone, as the C library's tm_gmtoff
// gives it: an offset worked out independently of the archive's own calendar arithmetic.
std::int32_t systemUtcOffset(std::int64_t t);

// The EU rule of Central European Time, coded by hand: +1 h, and +2 h from 01:00 UTC on the
// last Sunday of March to 01:00 UTC on the last Sunday of October.
std::int32_t centralEuropeanOffset(std::int64_t t);

// Seconds since 1970 of a UTC date-time written "YYYY-MM-DDTHH:MM:SS".
std::int64_t utcInstant(const std::string& text);

} // namespace kit
