// Local wall-clock time against instants: the timestamp grammar, the calendar, clock
// changes in both directions (a hand-coded EU rule and the real Europe/Berlin zone), the
// texts of the export plan, and the start instants of real recorded days.
#include "archive/ArchiveLocalTime.h"
#include "archive/ArchiveManager.h"
#include "kit/ArchiveFixture.h"
#include "kit/ArchiveTimeZone.h"
#include "kit/Prerequisite.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ctime>

namespace {

using kit::utcInstant;

// Three rules for the offset from UTC at an instant: a constant zero that keeps clock changes out
// of the parsing and calendar tests, a coded rule that needs no installed zone data, and the zone
// in force in the process.
const UtcOffsetFn utc = [](std::int64_t) { return 0; };
const UtcOffsetFn euRule = kit::centralEuropeanOffset;
const UtcOffsetFn systemZone = kit::systemUtcOffset;

// LocalTimeFields and LocalTimeParts share these members.
template <class Fields>
void expectSameDateAndMinute(const Fields& got, const Fields& expected)
{
    // Seconds are left to the callers, because one type holds them as a fraction and the other
    // splits off the milliseconds.
    EXPECT_EQ(got.year, expected.year);
    EXPECT_EQ(got.month, expected.month);
    EXPECT_EQ(got.day, expected.day);
    EXPECT_EQ(got.hour, expected.hour);
    EXPECT_EQ(got.minute, expected.minute);
}

// Uses EXPECT because ASSERT needs a function that returns void. After a failed parse the test
// therefore goes on with whatever fields are there.
LocalTimeFields parsed(const std::string& text)
{
    LocalTimeFields f;
    EXPECT_TRUE(parseLocalTimestamp(text, f)) << text;
    return f;
}

TEST(ArchiveLocalTimeTest, TimestampGrammarAcceptsExactlyTheUiForms)
{
    struct Accepted {
        const char* text;
        LocalTimeFields fields;
    };
    // The table touches the limits of the grammar: both separators, up to nine fraction digits,
    // the first and last year (1971 and 2200), and hour 24 with zero minutes and seconds. 2000 is
    // a leap year because it is divisible by 400.
    const Accepted accepted[] = {
        {"2026-05-01T10:20:30", {2026, 5, 1, 10, 20, 30.0}},
        {"2026-05-01 10:20:30.250", {2026, 5, 1, 10, 20, 30.25}},
        {"2026-05-01T10:20:30.5", {2026, 5, 1, 10, 20, 30.5}},
        {"2026-05-01T10:20:30.123456789", {2026, 5, 1, 10, 20, 30.123456789}},
        {"2024-02-29T24:00:00", {2024, 2, 29, 24, 0, 0.0}},
        {"2024-02-29T24:00:00.000", {2024, 2, 29, 24, 0, 0.0}},
        {"2028-02-29T12:00:00", {2028, 2, 29, 12, 0, 0.0}},
        {"2000-02-29T00:00:00", {2000, 2, 29, 0, 0, 0.0}},
        {"1971-01-01T00:00:00", {1971, 1, 1, 0, 0, 0.0}},
        {"2200-12-31T23:59:59", {2200, 12, 31, 23, 59, 59.0}},
    };
    for (const Accepted& a : accepted) {
        SCOPED_TRACE(a.text);
        LocalTimeFields f;
        ASSERT_TRUE(parseLocalTimestamp(a.text, f));
        expectSameDateAndMinute(f, a.fields);
        EXPECT_DOUBLE_EQ(f.second, a.fields.second);
    }
    // Parsing leaves the hour at 24, as the table shows; the conversion to an instant turns it
    // into the next day, here across a leap day into March.
    EXPECT_EQ(localToEpoch(utc, parsed("2024-02-29T24:00:00"), false), utcInstant("2024-03-01T00:00:00"))
        << "hour 24 is the following midnight";

    // Near misses of the accepted forms. "+1" has the right length but a sign where a digit
    // belongs, 2100 is no leap year although divisible by 4, and hour 24 fails with as little as
    // half a second after midnight.
    const char* rejected[] = {
        "",
        "2026-05-01T10:20",
        "2026-05-01T10:20:30.",
        "2026-05-01T10:20:30Z",
        "2026-05-01T10:20:30 ",
        "2026-05-01T10:20:30,5",
        "2026-05-01T10:20:30.12a",
        "2026-05-01T10:20:30.1234567890", // ten fraction digits: 30 characters
        "2026-05-01t10:20:30",
        "2026/05/01T10:20:30",
        " 2026-05-01T10:20:30",
        "2026-05-01T+1:20:30",
        "2026-02-29T10:00:00",
        "2100-02-29T10:00:00",
        "1970-06-01T10:00:00",
        "2201-01-01T00:00:00",
        "2026-13-01T00:00:00",
        "2026-00-01T00:00:00",
        "2026-04-31T00:00:00",
        "2026-05-00T00:00:00",
        "2026-05-01T24:00:01",
        "2026-05-01T24:00:00.5",
        "2026-05-01T24:01:00",
        "2026-05-01T25:00:00",
        "2026-05-01T10:60:00",
        "2026-05-01T10:00:60",
    };
    for (const char* text : rejected) {
        LocalTimeFields f;
        EXPECT_FALSE(parseLocalTimestamp(text, f)) << "'" << text << "'";
    }
}

TEST(ArchiveLocalTimeTest, CalendarRoundTripsAgainstTheCLibrary)
{
    // 100000 days either way reach from 1696 to 2243, so the range includes century years without
    // a leap day as well as 2000, which has one. ASSERT stops at the first wrong day instead of
    // reporting thousands.
    for (std::int64_t day = -100000; day <= 100000; ++day) {
        const std::time_t t = static_cast<std::time_t>(day * 86400);
        std::tm tm {};
        ASSERT_TRUE(::gmtime_r(&t, &tm));
        const CivilDate d = civilFromDays(day);
        ASSERT_EQ(d.year, tm.tm_year + 1900) << day;
        ASSERT_EQ(d.month, tm.tm_mon + 1) << day;
        ASSERT_EQ(d.day, tm.tm_mday) << day;
        ASSERT_EQ(daysFromCivil(d.year, d.month, d.day), day);
    }
    // 1600 lies before the loop's range and, like 2000, is a century year with a leap day.
    EXPECT_EQ(daysFromCivil(1600, 2, 29), -135081);
    // 1 January 2000 is day 10957; 31 days of January and 29 of February make 11017.
    EXPECT_EQ(daysFromCivil(2000, 3, 1), 11017);
    // Division has to round down: -1 / 86400 in integer arithmetic gives 0, which is the wrong
    // day.
    EXPECT_EQ(utcDayOf(-1), -1) << "an instant before 1970 belongs to the day before";
    EXPECT_EQ(utcDayOf(86399), 0);
    // A quarter of a second is exact in binary, so plain equality works here.
    EXPECT_EQ(localToEpoch(utc, {2026, 6, 10, 12, 30, 15.25}, false), utcInstant("2026-06-10T12:30:15") + 0.25);
}

// Europe/Berlin in 2026: forward on 29 March at 01:00 UTC (02:00 local becomes 03:00),
// back on 25 October at 01:00 UTC (03:00 local becomes 02:00 again).
struct Resolution {
    // One local time and the instants it can mean: no candidate when the clock skipped it, two
    // when the clock showed it twice, otherwise one.
    const char* local;
    std::vector<const char*> candidates; // UTC, ascending
    // The result expected when localToEpoch is called with false; the field below is the result
    // with true. Both are also given for skipped times, which have no candidate to take them from.
    const char* earliest;                // UTC
    const char* latest;
};

const std::vector<Resolution>& berlinTransitions()
{
    // The rows sit on both sides of each change, to the second. In spring the skipped 02:00:00 and
    // the real 03:00:00 share one instant, 01:00 UTC, because the first is read with +1 h and the
    // second with +2 h.
    static const std::vector<Resolution> table = {
        {"2026-01-15T12:00:00", {"2026-01-15T11:00:00"}, "2026-01-15T11:00:00", "2026-01-15T11:00:00"},
        {"2026-07-01T12:00:00", {"2026-07-01T10:00:00"}, "2026-07-01T10:00:00", "2026-07-01T10:00:00"},
        {"2026-03-29T01:59:59", {"2026-03-29T00:59:59"}, "2026-03-29T00:59:59", "2026-03-29T00:59:59"},
        // The missing hour is read with the offset of the day before (+1 h): 02:30 becomes
        // the instant shown as 03:30.
        {"2026-03-29T02:00:00", {}, "2026-03-29T01:00:00", "2026-03-29T01:00:00"},
        {"2026-03-29T02:30:00", {}, "2026-03-29T01:30:00", "2026-03-29T01:30:00"},
        {"2026-03-29T02:59:59", {}, "2026-03-29T01:59:59", "2026-03-29T01:59:59"},
        {"2026-03-29T03:00:00", {"2026-03-29T01:00:00"}, "2026-03-29T01:00:00", "2026-03-29T01:00:00"},
        {"2026-10-25T01:59:59", {"2026-10-24T23:59:59"}, "2026-10-24T23:59:59", "2026-10-24T23:59:59"},
        // The repeated hour: two readings, an hour apart.
        {"2026-10-25T02:00:00", {"2026-10-25T00:00:00", "2026-10-25T01:00:00"}, "2026-10-25T00:00:00",
         "2026-10-25T01:00:00"},
        {"2026-10-25T02:30:00", {"2026-10-25T00:30:00", "2026-10-25T01:30:00"}, "2026-10-25T00:30:00",
         "2026-10-25T01:30:00"},
        {"2026-10-25T02:59:59", {"2026-10-25T00:59:59", "2026-10-25T01:59:59"}, "2026-10-25T00:59:59",
         "2026-10-25T01:59:59"},
        {"2026-10-25T03:00:00", {"2026-10-25T02:00:00"}, "2026-10-25T02:00:00", "2026-10-25T02:00:00"},
    };
    return table;
}

// Takes the offset rule as a parameter, so the coded rule and the system's zone have to pass
// identical checks.
void expectBerlinResolutions(const UtcOffsetFn& fn)
{
    for (const Resolution& r : berlinTransitions()) {
        SCOPED_TRACE(r.local);
        const LocalTimeFields f = parsed(r.local);
        const double earliest = localToEpoch(fn, f, false);
        const double latest = localToEpoch(fn, f, true);
        EXPECT_EQ(earliest, utcInstant(r.earliest));
        EXPECT_EQ(latest, utcInstant(r.latest));
        // Where real readings exist, the results must be the first and the last of them, which
        // also checks the table against itself.
        if (!r.candidates.empty()) {
            EXPECT_EQ(earliest, utcInstant(r.candidates.front()));
            EXPECT_EQ(latest, utcInstant(r.candidates.back()));
        }
        // The two results differ by an hour in the repeated hour alone; for a skipped time both
        // choices give the same instant.
        EXPECT_EQ(latest - earliest, r.candidates.size() == 2 ? 3600.0 : 0.0);
        // Converting back exposes a skipped time: 02:30 on 29 March resolves to 01:30 UTC, which
        // reads as 03:30. Both readings of a repeated time come back at hour 2.
        EXPECT_EQ(epochToLocalFields(earliest, fn).hour != f.hour, r.candidates.empty())
            << "only a time the clock skipped reads back at another hour";
    }
    // The fraction of a second rides along.
    EXPECT_DOUBLE_EQ(localToEpoch(fn, parsed("2026-10-25T02:30:00.250"), true),
                     utcInstant("2026-10-25T01:30:00") + 0.25);
    // The instant a missing local time resolves to is shown an hour later.
    const LocalTimeParts shown = epochToLocalFields(localToEpoch(fn, parsed("2026-03-29T02:30:00"), false), fn);
    EXPECT_EQ(shown.hour, 3);
    EXPECT_EQ(shown.minute, 30);
}

TEST(ArchiveLocalTimeTest, ClockChangesResolveWithAHandCodedEuRule)
{
    expectBerlinResolutions(euRule);
}

TEST(ArchiveLocalTimeTest, ClockChangesResolveInTheRealBerlinZone)
{
    if (!kit::ScopedTimeZone::available("Europe/Berlin"))
        KIT_MISSING_PREREQUISITE("tzdata for Europe/Berlin is not installed");
    // The systemZone rule depends on the zone in force, so this object has to live until the last
    // check.
    kit::ScopedTimeZone zone("Europe/Berlin");
    // The zone really is in force, and agrees with the hand-coded rule all year.
    const std::int64_t from = utcInstant("2026-01-01T00:00:00");
    // Half-hour steps over 366 days run one day into the next year, so the turn of the year is
    // compared too.
    for (std::int64_t t = from; t < from + 366 * 86400; t += 1800)
        ASSERT_EQ(systemZone(t), euRule(t)) << t;
    // The steps above could miss a change that is off by a few seconds, so the seconds around both
    // changes are compared one by one.
    for (const char* edge : {"2026-03-29T01:00:00", "2026-10-25T01:00:00"})
        for (std::int64_t t = utcInstant(edge) - 3; t <= utcInstant(edge) + 3; ++t)
            ASSERT_EQ(systemZone(t), euRule(t)) << t;
    expectBerlinResolutions(systemZone);
}

TEST(ArchiveLocalTimeTest, InstantsBreakDownWithRoundedMillisecondsAndCarry)
{
    struct Case {
        double t;
        // Points to one of the rules at the top of the file, which outlive the table.
        const UtcOffsetFn* fn;
        LocalTimeParts parts;
    };
    const double noon = static_cast<double>(utcInstant("2026-06-10T12:00:00"));
    // Rounding comes before the split into fields: 0.99951 s is 1000 ms and carries into the
    // second, and 59.9996 s carries on into the minute. Before 1970 the milliseconds still count
    // forwards, so -0.5 is 500 ms after 23:59:59, while -0.0004 rounds to 1970 itself. The two
    // instants of 25 October give the same fields, so fields alone cannot tell the two passes
    // apart.
    const Case cases[] = {
        {noon + 0.75, &utc, {2026, 6, 10, 12, 0, 0, 750}},
        {noon + 0.99951, &utc, {2026, 6, 10, 12, 0, 1, 0}}, // rounds to 1000 ms: the second carries
        {noon + 0.99949, &utc, {2026, 6, 10, 12, 0, 0, 999}},
        {noon + 59.9996, &utc, {2026, 6, 10, 12, 1, 0, 0}},
        {-0.5, &utc, {1969, 12, 31, 23, 59, 59, 500}},
        {-0.0004, &utc, {1970, 1, 1, 0, 0, 0, 0}},
        {noon, &euRule, {2026, 6, 10, 14, 0, 0, 0}},
        {static_cast<double>(utcInstant("2026-10-25T00:30:00")), &euRule, {2026, 10, 25, 2, 30, 0, 0}},
        {static_cast<double>(utcInstant("2026-10-25T01:30:00")), &euRule, {2026, 10, 25, 2, 30, 0, 0}},
        {static_cast<double>(utcInstant("2026-12-31T23:30:00")), &euRule, {2027, 1, 1, 0, 30, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::fixed << c.t);
        const LocalTimeParts p = epochToLocalFields(c.t, *c.fn);
        expectSameDateAndMinute(p, c.parts);
        EXPECT_EQ(p.second, c.parts.second);
        EXPECT_EQ(p.millisecond, c.parts.millisecond);
    }
    // Instants no clock shows still give fields instead of undefined behaviour.
    for (double odd : {std::nan(""), 1e300, -1e300, HUGE_VAL}) {
        // No date is correct for these values, so just the ranges of the fields are checked.
        // Casting them straight to an integer would be undefined.
        const LocalTimeParts p = epochToLocalFields(odd, utc);
        EXPECT_GE(p.millisecond, 0);
        EXPECT_LT(p.millisecond, 1000);
        EXPECT_GE(p.month, 1);
    }
}

TEST(ArchiveLocalTimeTest, PlanTextsShowTheDateOnlyWhenItDiffersAndRoundDurationsToEven)
{
    // The reference is 12:00 local time on 10 June, as the summer offset is two hours. Dates are
    // compared in local time: 22:00 UTC is still 10 June in UTC but already midnight of the 11th
    // on the clock, so the date is shown.
    const double ref = static_cast<double>(utcInstant("2026-06-10T10:00:00"));
    EXPECT_EQ(formatLocalTime(static_cast<double>(utcInstant("2026-06-10T21:59:59")) + 0.4, ref, euRule), "23:59:59");
    EXPECT_EQ(formatLocalTime(static_cast<double>(utcInstant("2026-06-10T22:00:00")), ref, euRule),
              "2026-06-11 00:00:00");
    EXPECT_EQ(formatLocalTime(static_cast<double>(utcInstant("2026-06-09T21:00:00")), ref, euRule),
              "2026-06-09 23:00:00");

    // Halves go to the even second: 0.5 gives 0, while 1.5 and 2.5 both give 2. Rounding precedes
    // the split, so 59.5 becomes a full minute. Negative and NaN durations show as zero, and hours
    // run past 24 and 99 without wrapping.
    const std::pair<double, const char*> durations[] = {
        {1200.4, "0:20:00"}, {90000, "25:00:00"}, {-5, "0:00:00"},   {0.5, "0:00:00"},     {1.5, "0:00:02"},
        {2.5, "0:00:02"},    {59.5, "0:01:00"},   {3599.6, "1:00:00"}, {std::nan(""), "0:00:00"},
        {359999, "99:59:59"}, {360000, "100:00:00"},
    };
    for (const auto& [seconds, text] : durations)
        EXPECT_EQ(formatDuration(seconds), text) << seconds;
}

TEST(ArchiveLocalTimeTest, SegmentStartTextNeedsADateFolderAndAnHourName)
{
    LocalTimeFields f;
    ASSERT_TRUE(segmentStartText("2026-05-01", "10-20-30", f));
    EXPECT_EQ(localToEpoch(utc, f, false), utcInstant("2026-05-01T10:20:30"));
    // The pairs fail in the name's characters or length, in the folder's form, or in the calendar
    // and clock ranges: 30 February and minute 60 have the right shape but do not exist.
    for (const auto& [date, name] : std::vector<std::pair<const char*, const char*>>{
             {"2026-05-01", "10-20-3x"}, {"2026-05-01", "10:20:30"}, {"2026-05-01", "10-20-300"},
             {"2026-5-01", "10-20-30"}, {"2026-02-30", "10-00-00"}, {"misc", "10-00-00"}, {"2026-05-01", "10-60-00"}})
        EXPECT_FALSE(segmentStartText(date, name, f)) << date << " " << name;
}

// In the repeated hour a name has two readings, and the segment before it decides between them.
// The entries must therefore be given oldest first.
TEST(ArchiveLocalTimeTest, SegmentStartsInTheRepeatedHourFollowThePreviousNominalEnd)
{
    const std::string day = "2026-10-25";
    struct Case {
        std::vector<std::pair<std::string, std::string>> entries;
        std::vector<const char*> starts; // UTC, nullptr for NaN
    };
    // In the first case 02-00-00 starts at 00:00 UTC and nominally ends at 01:00. For 02-30-00 the
    // reading 00:30 lies before that end, so 01:30 is taken. The name "notes" gives NaN but keeps
    // its place, and the segment after it still resolves. In the fourth case 02-10-00 can mean
    // 00:10 or 01:10, both too early after 01:30, so the result goes back in time.
    const Case cases[] = {
        // Recorded across the change, with a restart during the second pass of 02:xx.
        {{{day, "01-00-00"}, {day, "02-00-00"}, {day, "02-30-00"}, {day, "03-00-00"}, {day, "notes"},
          {day, "04-00-00"}},
         {"2026-10-24T23:00:00", "2026-10-25T00:00:00", "2026-10-25T01:30:00", "2026-10-25T02:00:00", nullptr,
          "2026-10-25T03:00:00"}},
        // A listing that starts in the repeated hour takes the earlier reading.
        {{{day, "02-30-00"}}, {"2026-10-25T00:30:00"}},
        // 2 s of slack: a start a second before the previous nominal end still counts as following it.
        {{{day, "02-00-00"}, {day, "02-59-59"}}, {"2026-10-25T00:00:00", "2026-10-25T00:59:59"}},
        // Neither reading follows the previous nominal end: the later one.
        {{{day, "02-00-00"}, {day, "02-30-00"}, {day, "02-10-00"}},
         {"2026-10-25T00:00:00", "2026-10-25T01:30:00", "2026-10-25T01:10:00"}},
        // A name in the missing spring hour is read with the winter offset.
        {{{"2026-03-29", "02-30-00"}}, {"2026-03-29T01:30:00"}},
    };
    for (const Case& c : cases) {
        // The starts come back in the order of the entries, one for each, so the two lists can be
        // compared by index.
        const std::vector<double> starts = segmentStartTimes(c.entries, euRule);
        ASSERT_EQ(starts.size(), c.starts.size());
        for (size_t i = 0; i < starts.size(); ++i) {
            SCOPED_TRACE(c.entries[i].first + " " + c.entries[i].second);
            if (c.starts[i])
                EXPECT_EQ(starts[i], utcInstant(c.starts[i]));
            else
                EXPECT_TRUE(std::isnan(starts[i]));
        }
    }
}

// Real day folders recorded across both changes, listed by the archive index and resolved
// in the real zone: every segment gets its own, increasing start instant.
TEST(ArchiveLocalTimeIT, StartInstantsOfRecordedDaysAcrossBothClockChanges)
{
    if (!kit::ScopedTimeZone::available("Europe/Berlin"))
        KIT_MISSING_PREREQUISITE("tzdata for Europe/Berlin is not installed");
    kit::ScopedTimeZone zone("Europe/Berlin");
    kit::ArchiveFixture archive;
    const std::string root = archive.channelRoot("ch1");
    std::vector<int> springHours;
    // Hour 2 is left out because the clock did not show it that day, which leaves 23 segments.
    for (int h = 0; h < 24; ++h)
        if (h != 2)
            springHours.push_back(h);
    kit::ArchiveFixture::addHours(root, "2026-03-29", "wav", springHours, 100);
    std::vector<int> allHours(24);
    for (int h = 0; h < 24; ++h)
        allHours[h] = h;
    kit::ArchiveFixture::addHours(root, "2026-10-25", "wav", allHours, 100);
    kit::ArchiveFixture::addSegment(root, "2026-10-25", "02-30-00.wav", 100); // restarted in the second 02:xx

    ArchiveManager manager(archive.settingsPtr());
    auto startsOf = [&](const std::string& date) {
        std::vector<SegmentEntry> entries = manager.listSegments("ch1", date, 100);
        // The index lists newest first, but resolving the repeated hour needs the preceding
        // segment, so the order is reversed.
        std::reverse(entries.begin(), entries.end());
        std::vector<std::pair<std::string, std::string>> names;
        for (const SegmentEntry& e : entries)
            names.emplace_back(e.date, e.name);
        return std::make_pair(names, segmentStartTimes(names, systemZone));
    };

    const auto [spring, springStarts] = startsOf("2026-03-29");
    ASSERT_EQ(spring.size(), 23u);
    // Local midnight is 23:00 UTC of the day before. The starts stay exactly an hour apart across
    // the change, as 03-00-00 was recorded one real hour after 01-00-00.
    for (size_t i = 0; i < spring.size(); ++i)
        EXPECT_EQ(springStarts[i], utcInstant("2026-03-28T23:00:00") + 3600.0 * static_cast<double>(i))
            << spring[i].second;

    const auto [autumn, autumnStarts] = startsOf("2026-10-25");
    ASSERT_EQ(autumn.size(), 25u);
    // Local midnight is 22:00 UTC here, under the summer offset. The restart at 02-30-00 belongs
    // to the second pass, so it comes 90 minutes after 02-00-00 and 30 minutes before 03-00-00.
    std::vector<double> expected = {static_cast<double>(utcInstant("2026-10-24T22:00:00")),
                                    static_cast<double>(utcInstant("2026-10-24T23:00:00")),
                                    static_cast<double>(utcInstant("2026-10-25T00:00:00")),
                                    static_cast<double>(utcInstant("2026-10-25T01:30:00"))};
    // From 03-00-00 on the winter offset applies: hour 3 is 02:00 UTC and hour 23 is 22:00 UTC.
    // Together with the four starts above this makes 25.
    for (int h = 3; h < 24; ++h)
        expected.push_back(static_cast<double>(utcInstant("2026-10-25T02:00:00")) + 3600.0 * (h - 3));
    // Whole seconds of this size are exact in a double, so the lists can be compared without a
    // tolerance.
    EXPECT_EQ(autumnStarts, expected);
    EXPECT_TRUE(std::is_sorted(autumnStarts.begin(), autumnStarts.end()));
}

} // namespace
