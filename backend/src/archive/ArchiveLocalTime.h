#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

// Conversions between the archive's local wall-clock names and instants (seconds since
// 1970-01-01 00:00:00 UTC, as doubles). Pure functions: the time zone enters only through
// the UtcOffsetFn a caller passes in, so any thread may call them at once.

// Local time minus UTC, in seconds, at an instant given in whole seconds since 1970. Must
// tolerate calls from several threads; calling an empty one is a programming error.
using UtcOffsetFn = std::function<std::int32_t(std::int64_t)>;

// A local date-time as parsed; the second carries the fraction.
struct LocalTimeFields {
    int year = 1970;
    int month = 1; // 1 to 12
    int day = 1;
    int hour = 0;
    int minute = 0;
    double second = 0.0;
};

// A local date-time computed from an instant, to the millisecond.
struct LocalTimeParts {
    int year = 1970;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int millisecond = 0;
};

struct CivilDate {
    std::int64_t year = 1970;
    int month = 1;
    int day = 1;
};

// Proleptic Gregorian calendar, exact for days before 1970 too.
int daysInMonth(std::int64_t year, int month); // 0 for a month outside 1..12
std::int64_t daysFromCivil(std::int64_t year, int month, int day);
CivilDate civilFromDays(std::int64_t days);
// The day number (days since 1970-01-01) of the UTC date of an instant in whole seconds.
std::int64_t utcDayOf(std::int64_t seconds);

// Strict grammar of the local date-times the web UI sends: YYYY-MM-DDTHH:MM:SS (a space may
// stand for the T), optionally "." and 1 to 9 digits; years 1971 to 2200; 24:00:00 only as
// the following midnight. `out` is only meaningful when the result is true.
bool parseLocalTimestamp(const std::string& text, LocalTimeFields& out);

// A local time as an instant: the earliest reading, or the latest when `latest` is set; a
// local time that does not exist is read with the offset in force a day earlier.
double localToEpoch(const UtcOffsetFn& fn, const LocalTimeFields& fields, bool latest);

// The local breakdown of an instant, milliseconds rounded half away from zero.
LocalTimeParts epochToLocalFields(double t, const UtcOffsetFn& fn);

// "HH:MM:SS" when t falls on ref's local date, else "YYYY-MM-DD HH:MM:SS".
std::string formatLocalTime(double t, double ref, const UtcOffsetFn& fn);

// "H:MM:SS" of the seconds rounded to a whole second (ties to even); negative gives 0:00:00;
// the hours do not wrap.
std::string formatDuration(double seconds);

// "S.SS s": a length shorter than formatDuration can show, to the hundredth of a second.
std::string formatSeconds(double seconds);

// The local start of a segment from its date folder (YYYY-MM-DD) and its name (HH-MM-SS).
bool segmentStartText(const std::string& date, const std::string& name, LocalTimeFields& out);

// Start instants of segments given as (date folder, name) in ascending order, NaN where a
// name cannot be read. In the repeated hour of a backward clock change a segment takes the
// first reading that does not start before the previous segment's nominal end (less 2 s),
// so a day recorded across the change gets increasing instants.
std::vector<double> segmentStartTimes(const std::vector<std::pair<std::string, std::string>>& entries,
                                      const UtcOffsetFn& fn);
