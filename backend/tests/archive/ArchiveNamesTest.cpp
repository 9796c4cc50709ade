// What the archive's readers make of its names: nominal lengths and date folders.
#include "archive/ArchiveNames.h"
#include "core/ArchiveLayout.h"

#include <gtest/gtest.h>

namespace {

// Turns names into numbers: a segment's start time into the seconds left until the next full hour,
// and a date folder into a day count from 1970-01-01. 10-30-00 is 1800 s into its hour, which
// leaves 1800. Text that does not read as a time counts as a full hour, 3600, and the hour itself
// is not range-checked, so 99-30-00 still gives 1800.
TEST(ArchiveNamesTest, NominalLengthRunsToTheNextFullHour)
{
    const std::pair<const char*, double> cases[] = {
        {"10-30-00", 1800}, {"10-00-00", 3600}, {"10-59-59", 1},    {"99-30-00", 1800}, {"00-00-01", 3599},
        {"10-60-00", 3600}, {"10-30-60", 3600}, {"10:30:00", 3600}, {"10-30-0", 3600},  {"10-30-000", 3600},
        {"1a-30-00", 3600}, {"10-3a-00", 3600}, {"", 3600},         {"-1-30-00", 3600},
    };
    for (const auto& [name, seconds] : cases)
        EXPECT_EQ(nominalSegmentSeconds(name), seconds) << name;
}

// Drops the folders and the last extension, then applies the rule for nominal lengths: 10-45-00 is
// 2700 s into the hour, so 900 remain.
TEST(ArchiveNamesTest, DurationImpliedByNameReadsTheBaseNameOfAPosixPath)
{
    EXPECT_EQ(durationImpliedByName("/srv/rec/ch1/2024-05-01/10-30-00.ts"), 1800);
    EXPECT_EQ(durationImpliedByName("10-45-00"), 900);
    EXPECT_EQ(durationImpliedByName("/srv/rec/ch1/2024-05-01/10-45-00.wav.dat"), 3600) << "base name 10-45-00.wav";
    EXPECT_EQ(durationImpliedByName("/srv/rec/notes.txt"), 3600);
    EXPECT_EQ(durationImpliedByName(""), 3600);
    // A backslash is an ordinary byte of a name here, not a separator.
    EXPECT_EQ(durationImpliedByName("D:\\rec\\ch1\\2024-05-01\\10-30-00.ts"), 3600);
}

// Form and validity are separate answers: 2100-02-29 has the right form but is no date, since 2100
// is not a leap year, while 2000 is.
TEST(ArchiveNamesTest, DateFoldersHaveTheirFormAndARealCalendarDate)
{
    struct Case {
        const char* name;
        bool form;
        bool valid;
    };
    const Case cases[] = {
        {"2026-05-01", true, true},  {"2024-02-29", true, true},   {"2000-02-29", true, true},
        {"2026-02-29", true, false}, {"2100-02-29", true, false},  {"2026-02-30", true, false},
        {"2026-04-31", true, false}, {"2026-13-01", true, false},  {"2026-00-10", true, false},
        {"2026-05-00", true, false}, {"0000-01-01", true, true},   {"2026-5-01", false, false},
        {"2026-05-01x", false, false}, {"2026_05_01", false, false}, {"2026-05-0a", false, false},
        {"misc", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isDateFolderName(c.name), c.form);
        std::int64_t days = -1;
        EXPECT_EQ(dateFolderDays(c.name, days), c.valid);
    }
    std::int64_t days = 0;
    ASSERT_TRUE(dateFolderDays("1970-01-01", days));
    EXPECT_EQ(days, 0);
    ASSERT_TRUE(dateFolderDays("2026-06-10", days));
    // 56 years of 365 days plus 14 leap days make 20454, January to May add 151, and nine more
    // days reach 20614.
    EXPECT_EQ(days, 20614);
    ASSERT_TRUE(dateFolderDays("1969-12-31", days));
    // A day before 1970 is a valid result, so -1 is no error mark; only the returned bool tells
    // whether the name was a date.
    EXPECT_EQ(days, -1);
}

} // namespace
