// The archive's naming rules on a real folder: which name a segment gets, and that a taken
// name is never handed out again.
#include "engine/SegmentPath.h"

#include "core/ArchiveLayout.h"
#include "engine/SegmentWriterFactory.h"

#include "kit/EngineTestClock.h"
#include "kit/LogCapture.h"
#include "kit/TempDir.h"

#include <Poco/File.h>
#include <Poco/Path.h>
#include <gtest/gtest.h>

#include <cstdio>

namespace {

constexpr std::int64_t second = Clock::ticksPerSecond;

TEST(SegmentPathTest, RolloverIsDueOnANewLocalHourOrAfterAnHour)
{
    const EngineTestClock clock(3600);
    const std::int64_t start = EngineTestClock::utcTicks(2026, 3, 29, 13, 0, 0); // 14:00 local
    struct Case {
        const char* what;
        int segmentHour;
        std::int64_t now;
        bool due;
    };
    const Case cases[] = {
        {"same hour, a minute later", 14, start + 60 * second, false},
        {"last tick of the hour", 14, start + 3600 * second - 1, false},
        {"next hour", 14, start + 3600 * second, true},
        {"hour went back by the clock", 14, start - 60 * second, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(needsHourRollover(c.segmentHour, 3600, start, c.now, clock.toLocal(c.now)), c.due);
    }
    // The local hour comes round again (the clock was set back): an hour is the most a
    // segment runs.
    LocalDateTime again = clock.toLocal(start);
    EXPECT_FALSE(needsHourRollover(14, 3600, start, start + 3599 * second, again));
    EXPECT_TRUE(needsHourRollover(14, 3600, start, start + 3600 * second, again));
    // The end of summer time: 02:xx comes twice under two offsets. A segment that started at
    // 02:40 in summer time ends at the change, 20 minutes later, when the hour's number stays.
    LocalDateTime summerTwo = clock.toLocal(start);
    summerTwo.hour = 2;
    summerTwo.utcOffsetSeconds = 7200;
    LocalDateTime winterTwo = summerTwo;
    winterTwo.utcOffsetSeconds = 3600;
    const std::int64_t summer = start - 20 * 60 * second;
    EXPECT_FALSE(needsHourRollover(2, 7200, summer, start - 1, summerTwo));
    EXPECT_TRUE(needsHourRollover(2, 7200, summer, start, winterTwo));
}

TEST(SegmentPathTest, ElapsedSincePullsAReferenceFromTheFutureBack)
{
    std::int64_t reference = 100 * second;
    EXPECT_EQ(elapsedSince(reference, 103 * second), 3 * second);
    EXPECT_EQ(reference, 100 * second);
    EXPECT_EQ(elapsedSince(reference, 40 * second), 0);
    EXPECT_EQ(reference, 40 * second);
    EXPECT_EQ(elapsedSince(reference, 41 * second), second);
}

class SegmentNamesIT : public ::testing::Test {
protected:
    std::string at(const std::string& day, const std::string& name) const { return dir.path() + "/" + day + "/" + name; }
    void take(const std::string& path) const { kit::writeFile(path, "taken"); }

    kit::TempDir dir;
    const EngineTestClock clock{0};
    kit::LogCapture log{{"AudioEngine"}};
    Poco::Logger& logger = Poco::Logger::get("AudioEngine");
};

TEST_F(SegmentNamesIT, AFreeNameIsTheStartTimeOrTheHour)
{
    const std::int64_t start = EngineTestClock::utcTicks(2026, 3, 29, 15, 0, 0) + second / 2;
    SegmentNameResult r = segmentFilePath(dir.path(), clock, start, false, "wav");
    EXPECT_EQ(r.path, at("2026-03-29", "15-00-00.wav"));
    EXPECT_EQ(r.takenPath, "");
    r = segmentFilePath(dir.path(), clock, start + 7 * second, true, "mp3");
    EXPECT_EQ(r.path, at("2026-03-29", "15-00-00.mp3"));
    // The root may end in a slash.
    EXPECT_EQ(segmentFilePath(dir.path() + "/", clock, start, false, "ogg").path, at("2026-03-29", "15-00-00.ogg"));
}

// What the writer side names is what the archive's readers list and the web port serves.
TEST_F(SegmentNamesIT, EveryFormatNamesASegmentTheArchiveKnows)
{
    const std::int64_t start = EngineTestClock::utcTicks(2026, 3, 29, 23, 59, 59);
    for (const char* format : {"pcm16", "pcm24", "mp3", "mp2", "ogg", "", "unknown"}) {
        SCOPED_TRACE(format);
        const std::string extension = createSegmentWriter(format).extension;
        const Poco::Path path(segmentFilePath(dir.path(), clock, start, false, extension).path);
        EXPECT_EQ(archiveFileNameKind(path.getFileName()), ArchiveFileName::Segment);
        EXPECT_EQ(archiveFileNameKind(Poco::Path(waveformPathOf(path.toString())).getFileName()),
                  ArchiveFileName::SideFile);
        EXPECT_TRUE(isDateFolderName(path[path.depth() - 1]));
    }
}

TEST_F(SegmentNamesIT, ATakenNameGivesTheNextFreeSecondAndAWarning)
{
    const std::int64_t start = EngineTestClock::utcTicks(2026, 10, 25, 2, 0, 0);
    take(at("2026-10-25", "02-00-00.wav"));
    take(at("2026-10-25", "02-00-01.wav"));
    Poco::File(at("2026-10-25", "02-00-02.wav")).createDirectories(); // a folder takes a name too
    take(at("2026-10-25", "02-00-03.mp3"));                          // another extension does not

    EXPECT_EQ(buildSegmentPath(logger, dir.path(), "ch1", clock, start, true, "wav"), at("2026-10-25", "02-00-03.wav"));
    EXPECT_EQ(log.countExact(Poco::Message::PRIO_WARNING,
                             "Channel ch1: segment '" + at("2026-10-25", "02-00-00.wav")
                                 + "' already exists -- the local clock has been here before (the end of daylight "
                                   "saving time, or a clock correction). Recording continues in '"
                                 + at("2026-10-25", "02-00-03.wav") + "' instead of overwriting it."),
              1u);
    EXPECT_EQ(kit::readFile(at("2026-10-25", "02-00-00.wav")), "taken");

    // A taken hour name continues from the start instant, not from the hour.
    const SegmentNameResult r = segmentFilePath(dir.path(), clock, start + 90 * second, true, "wav");
    EXPECT_EQ(r.takenPath, at("2026-10-25", "02-00-00.wav"));
    EXPECT_EQ(r.path, at("2026-10-25", "02-01-30.wav"));
}

TEST_F(SegmentNamesIT, TheSearchCrossesMidnightIntoTheNextDateFolder)
{
    const std::int64_t start = EngineTestClock::utcTicks(2026, 12, 31, 23, 59, 59);
    take(at("2026-12-31", "23-59-59.wav"));
    const SegmentNameResult r = segmentFilePath(dir.path(), clock, start, false, "wav");
    EXPECT_EQ(r.path, at("2027-01-01", "00-00-00.wav"));
    EXPECT_EQ(r.takenPath, at("2026-12-31", "23-59-59.wav"));
}

TEST_F(SegmentNamesIT, AnHourOfTakenNamesOpensNothing)
{
    const std::int64_t start = EngineTestClock::utcTicks(2026, 5, 1, 10, 0, 0);
    for (int i = 0; i < 3600; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "10-%02d-%02d.wav", i / 60, i % 60);
        take(at("2026-05-01", name));
    }
    EXPECT_EQ(buildSegmentPath(logger, dir.path(), "ch1", clock, start, true, "wav"), "");
    EXPECT_EQ(log.countExact(Poco::Message::PRIO_ERROR,
                             "Channel ch1: no free segment name within an hour of '" + at("2026-05-01", "10-00-00.wav")
                                 + "' -- not recording rather than overwriting a file"),
              1u);
    // One second later the search reaches the next hour's first name.
    EXPECT_EQ(segmentFilePath(dir.path(), clock, start + second, false, "wav").path, at("2026-05-01", "11-00-00.wav"));
}

} // namespace
