/*
 * Converts between local clock fields and epoch seconds, using only calendar arithmetic and an
 * offset function supplied by the caller. Text is checked into fields, the fields become a naive
 * instant (local time read as UTC), and the offsets around it are tried to find the real instants
 * it can mean. The way back adds the offset and splits the sum into fields. Segment start times
 * use the same path, but carry the end of one segment to the next to settle a repeated hour, so
 * their names must come in ascending order. Nothing is kept between calls.
 */
#include "archive/ArchiveLocalTime.h"

#include "archive/ArchiveNames.h"
#include "core/ArchiveLayout.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace {

// Instants beyond about 270,000 years are clamped (and NaN read as 0) before they are
// turned into whole seconds: the conversion of such a double to an integer is undefined,
// and the years they give would not fit the fields.
constexpr double maxSeconds = 8.64e15;

// Rounds down rather than towards zero, so -0.5 becomes -1 and the fraction callers split off
// stays at or above 0.
std::int64_t wholeSeconds(double t)
{
    if (std::isnan(t))
        return 0;
    return static_cast<std::int64_t>(std::floor(std::clamp(t, -maxSeconds, maxSeconds)));
}

// Division rounding towards minus infinity, for a positive divisor.
std::int64_t floorDiv(std::int64_t a, std::int64_t b)
{
    const std::int64_t q = a / b;
    // C++ division truncates: -1 / 86400 is 0 with remainder -1, and the correction gives -1, the
    // day before the epoch.
    return a % b < 0 ? q - 1 : q;
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// The caller must have checked that both characters exist and are digits.
int twoDigits(const std::string& s, size_t at)
{
    return (s[at] - '0') * 10 + (s[at + 1] - '0');
}

bool isLeapYear(std::int64_t year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// The fields read as if they were UTC; not checked (hour 24 runs into the next day).
double localFieldsToEpoch(const LocalTimeFields& f)
{
    return static_cast<double>(daysFromCivil(f.year, f.month, f.day) * 86400 + std::int64_t(f.hour) * 3600
                               + std::int64_t(f.minute) * 60)
        + f.second;
}

// The instants whose local time is the naive instant (local time read as UTC): none inside
// a forward clock change, two inside a backward one, ascending.
std::vector<std::int64_t> localToUtcCandidates(std::int64_t naive, const UtcOffsetFn& fn)
{
    std::vector<std::int64_t> out;
    // The offsets a day before and a day after cover both sides of a nearby change. A candidate
    // counts only if its own offset is the one used to make it. When clocks go from +3600 to +7200
    // at 02:00, 02:30 fails with both offsets; when they go back over that hour, both hold and the
    // candidates lie 3,600 seconds apart.
    for (const std::int32_t offset : {fn(naive - 86400), fn(naive + 86400)}) {
        const std::int64_t candidate = naive - offset;
        // On an ordinary day both offsets are equal and give the same candidate, which must be
        // kept once or it would look like a repeated hour.
        if (fn(candidate) == offset && std::find(out.begin(), out.end(), candidate) == out.end())
            out.push_back(candidate);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Resolves a naive whole second: none means a forward change, so the offset of a day
// earlier is used; two are left to the caller's pick.
std::int64_t resolveNaive(std::int64_t naive, const UtcOffsetFn& fn,
                          const std::function<std::int64_t(const std::vector<std::int64_t>&)>& pick)
{
    const std::vector<std::int64_t> candidates = localToUtcCandidates(naive, fn);
    // The earlier offset moves a skipped time forward by the length of the gap: 02:30 read with
    // +3600 is 01:30 UTC, which the new offset of +7200 shows as 03:30.
    if (candidates.empty())
        return naive - fn(naive - 86400);
    if (candidates.size() == 1)
        return candidates.front();
    return pick(candidates);
}

} // namespace

// A month out of range has 0 days, so parseLocalTimestamp needs no month check of its own: every
// day from 1 up is then too large.
int daysInMonth(std::int64_t year, int month)
{
    static const int lengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12)
        return 0;
    return month == 2 && isLeapYear(year) ? 29 : lengths[month - 1];
}

// Eras of 400 years (146,097 days), each year taken to begin on 1 March so that the leap
// day falls at its end.
std::int64_t daysFromCivil(std::int64_t year, int month, int day)
{
    const std::int64_t y = year - (month <= 2 ? 1 : 0);
    const std::int64_t era = floorDiv(y, 400);
    const std::int64_t yoe = y - era * 400;
    // With March as month 0, (153 * m + 2) / 5 is the number of days before month m: April, m = 1,
    // gives 31, and January, m = 10, gives 306.
    const std::int64_t doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719,468 is the day count from 1 March of year 0 to 1 January 1970. For that date era is 4
    // and doe 135,080, so 584,388 + 135,080 - 719,468 is 0.
    return era * 146097 + doe - 719468;
}

// The inverse of daysFromCivil, with the same March-based eras.
CivilDate civilFromDays(std::int64_t days)
{
    const std::int64_t z = days + 719468;
    const std::int64_t era = floorDiv(z, 146097);
    const std::int64_t doe = z - era * 146097;
    // Taking out the leap days makes each year 365 days long before the division. The last term
    // matters on the final day of an era: 146,096 gives year 399, where without it the result
    // would be 400.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    CivilDate out;
    out.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    out.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // January and February close the March-based year, so they belong to the next calendar year.
    out.year = yoe + era * 400 + (out.month <= 2 ? 1 : 0);
    return out;
}

std::int64_t utcDayOf(std::int64_t seconds)
{
    return floorDiv(seconds, 86400);
}

// Accepts 19 characters, then optionally a dot and one to nine digits; the length limit also keeps
// fractionDigits well inside 64 bits. `out` is written only once every check has passed.
bool parseLocalTimestamp(const std::string& text, LocalTimeFields& out)
{
    if (text.size() < 19 || text.size() > 29)
        return false;
    // This must precede twoDigits, which does not check its characters.
    for (size_t at : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18})
        if (!isDigit(text[at]))
            return false;
    if (text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != ' ') || text[13] != ':'
        || text[16] != ':')
        return false;

    // The fraction is kept as an integer over a power of ten, which is the nearest double
    // to the decimal the text writes.
    std::int64_t fractionDigits = 0;
    double scale = 1.0;
    if (text.size() > 19) {
        if (text[19] != '.' || text.size() == 20)
            return false;
        for (size_t at = 20; at < text.size(); ++at) {
            if (!isDigit(text[at]))
                return false;
            // ".25" ends as 25 over a scale of 100.
            fractionDigits = fractionDigits * 10 + (text[at] - '0');
            scale *= 10.0;
        }
    }

    const int year = twoDigits(text, 0) * 100 + twoDigits(text, 2);
    const int month = twoDigits(text, 5);
    const int day = twoDigits(text, 8);
    const int hour = twoDigits(text, 11);
    const int minute = twoDigits(text, 14);
    const int second = twoDigits(text, 17);
    if (year < 1971 || year > 2200 || day < 1 || day > daysInMonth(year, month) || minute > 59 || second > 59)
        return false;
    // 24:00:00 is accepted as the end of a day, and localFieldsToEpoch carries it to the next
    // midnight.
    if (hour > 24 || (hour == 24 && (minute != 0 || second != 0 || fractionDigits != 0)))
        return false;

    out.year = year;
    out.month = month;
    out.day = day;
    out.hour = hour;
    out.minute = minute;
    out.second = second + static_cast<double>(fractionDigits) / scale;
    return true;
}

// `latest` matters only in a repeated hour, where it takes the second instant instead of the
// first. planExportSpan asks for it when the end would otherwise not come after the start.
double localToEpoch(const UtcOffsetFn& fn, const LocalTimeFields& fields, bool latest)
{
    const double naive = localFieldsToEpoch(fields);
    const std::int64_t whole = wholeSeconds(naive);
    // The search for instants works in whole seconds, so the fraction is set aside here and added
    // back to the result.
    const double fraction = std::isfinite(naive) ? naive - std::floor(naive) : 0.0;
    const std::int64_t instant = resolveNaive(whole, fn, [latest](const std::vector<std::int64_t>& c) {
        return latest ? c.back() : c.front();
    });
    return static_cast<double>(instant) + fraction;
}

LocalTimeParts epochToLocalFields(double t, const UtcOffsetFn& fn)
{
    std::int64_t s = wholeSeconds(t);
    std::int64_t ms = std::isfinite(t) ? static_cast<std::int64_t>(std::round(1000.0 * (t - std::floor(t)))) : 0;
    // Rounding can fill up the second: 1.9996 gives s = 1 and ms = 1000, which becomes 2 and 0.
    // The carry comes before the offset lookup so that it can also move minute, hour and date.
    if (ms >= 1000) {
        s += 1;
        ms -= 1000;
    }
    const std::int64_t local = s + fn(s);
    const std::int64_t days = utcDayOf(local);
    // As the day was rounded down, r lies between 0 and 86,399 even for times before 1970.
    const std::int64_t r = local - days * 86400;
    const CivilDate date = civilFromDays(days);

    LocalTimeParts out;
    out.year = static_cast<int>(date.year);
    out.month = date.month;
    out.day = date.day;
    out.hour = static_cast<int>(r / 3600);
    out.minute = static_cast<int>(r % 3600 / 60);
    out.second = static_cast<int>(r % 60);
    out.millisecond = static_cast<int>(ms);
    return out;
}

// The date is left out when `t` falls on the same local day as `ref`, so a message shows it only
// where the day differs.
std::string formatLocalTime(double t, double ref, const UtcOffsetFn& fn)
{
    const LocalTimeParts a = epochToLocalFields(t, fn);
    const LocalTimeParts b = epochToLocalFields(ref, fn);
    char buf[64];
    if (a.year == b.year && a.month == b.month && a.day == b.day)
        std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", a.hour, a.minute, a.second);
    else
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", a.year, a.month, a.day, a.hour, a.minute,
                      a.second);
    return buf;
}

// NaN and negative lengths read as 0:00:00. Hours are not folded into days: 90,000 seconds is
// 25:00:00.
std::string formatDuration(double seconds)
{
    // Ties to even without relying on the floating-point rounding mode.
    const double v = std::isnan(seconds) ? 0.0 : std::clamp(seconds, 0.0, maxSeconds);
    double whole = std::floor(v);
    const double rest = v - whole;
    // 2.5 stays at 2, while 3.5 goes up to 4.
    if (rest > 0.5 || (rest == 0.5 && std::fmod(whole, 2.0) != 0.0))
        whole += 1.0;
    const long long total = static_cast<long long>(whole);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", total / 3600, total % 3600 / 60, total % 60);
    return buf;
}

std::string formatSeconds(double seconds)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f s", seconds);
    return buf;
}

// The name is checked by parseSegmentName, but the time is taken from its characters 0-1, 3-4 and
// 6-7; the combined text is then parsed so that the folder's date is checked as well. False leaves
// `out` unchanged.
bool segmentStartText(const std::string& date, const std::string& name, LocalTimeFields& out)
{
    int hour = 0;
    int minute = 0;
    int second = 0;
    if (!parseSegmentName(name, hour, minute, second))
        return false;
    const std::string text = date + "T" + name.substr(0, 2) + ":" + name.substr(3, 2) + ":" + name.substr(6, 2);
    return parseLocalTimestamp(text, out);
}

std::vector<double> segmentStartTimes(const std::vector<std::pair<std::string, std::string>>& entries,
                                      const UtcOffsetFn& fn)
{
    std::vector<double> starts;
    starts.reserve(entries.size());
    // So low a value lets the first segment take the earlier instant of a repeated hour.
    double previousEnd = -1e300;
    for (const auto& [date, name] : entries) {
        LocalTimeFields fields;
        if (!segmentStartText(date, name, fields)) {
            // NaN holds the place of an unreadable name, so results keep the indexes of `entries`;
            // previousEnd stays that of the last readable one.
            starts.push_back(std::numeric_limits<double>::quiet_NaN());
            continue;
        }
        const std::int64_t naive = wholeSeconds(localFieldsToEpoch(fields));
        // The two seconds allow a segment to start slightly before the nominal end of the one
        // before. With candidates 1000 and 4600 and a previous end of 3000, the bound of 2998
        // passes over 1000 and picks 4600.
        const double notBefore = previousEnd - 2.0;
        const std::int64_t start = resolveNaive(naive, fn, [notBefore](const std::vector<std::int64_t>& c) {
            for (const std::int64_t candidate : c)
                if (static_cast<double>(candidate) >= notBefore)
                    return candidate;
            // When even the later instant is before the bound, it is still the closest to it.
            return c.back();
        });
        starts.push_back(static_cast<double>(start));
        previousEnd = static_cast<double>(start) + nominalSegmentSeconds(name);
    }
    return starts;
}
