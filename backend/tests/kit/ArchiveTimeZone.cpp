/*
 * Switches the process to a named time zone and gives tests UTC offsets to compare. While a
 * ScopedTimeZone lives, systemUtcOffset answers by the C library's rules for that zone;
 * centralEuropeanOffset and utcInstant calculate in UTC and ignore TZ. The setting belongs to the
 * whole process, so other threads see it too.
 */
#include "kit/ArchiveTimeZone.h"

#include <ctime>
#include <filesystem>
#include <stdexcept>

namespace kit {

namespace {

// 01:00 UTC on the last Sunday of the month.
std::int64_t lastSundayAtOne(int year, int month)
{
    std::tm tm {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month; // the first of the next month ...
    tm.tm_mday = 1;
    tm.tm_hour = 1;
    std::time_t firstOfNext = ::timegm(&tm);
    std::time_t t = firstOfNext - 86400; // ... less a day is the last of this month
    std::tm day {};
    ::gmtime_r(&t, &day);
    // tm_wday counts from Sunday as 0, so it is the number of days to go back: 31 March 2026 is a
    // Tuesday (2), which gives 29 March.
    return static_cast<std::int64_t>(t) - std::int64_t(day.tm_wday) * 86400;
}

} // namespace

ScopedTimeZone::ScopedTimeZone(const std::string& zone)
{
    env.emplace("TZ", zone);
    ::tzset();
}

ScopedTimeZone::~ScopedTimeZone()
{
    env.reset();
    ::tzset();
}

bool ScopedTimeZone::available(const std::string& zone)
{
    std::error_code ec;
    return std::filesystem::is_regular_file("/usr/share/zoneinfo/" + zone, ec);
}

std::int32_t systemUtcOffset(std::int64_t t)
{
    const std::time_t when = static_cast<std::time_t>(t);
    std::tm local {};
    if (!::localtime_r(&when, &local))
        return 0;
    return static_cast<std::int32_t>(local.tm_gmtoff);
}

std::int32_t centralEuropeanOffset(std::int64_t t)
{
    const std::time_t when = static_cast<std::time_t>(t);
    std::tm utc {};
    ::gmtime_r(&when, &utc);
    const int year = utc.tm_year + 1900;
    return t >= lastSundayAtOne(year, 3) && t < lastSundayAtOne(year, 10) ? 7200 : 3600;
}

std::int64_t utcInstant(const std::string& text)
{
    std::tm tm {};
    if (!::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm))
        throw std::invalid_argument("not a UTC date-time: " + text);
    return static_cast<std::int64_t>(::timegm(&tm));
}

} // namespace kit
