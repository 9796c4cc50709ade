// The archive index over generated archives of real folders and files: what counts as a
// day and a segment, the order of the lists, the limit, the root of each channel, and what
// a broken entry costs.
#include "archive/ArchiveManager.h"
#include "kit/ArchiveFixture.h"
#include "kit/LogCapture.h"

#include <gtest/gtest.h>

using kit::ArchiveFixture;

namespace {

// Joins name and extension as the index reports them, so the extension appears in lower case even
// where the file on disk has capitals.
std::vector<std::string> fileNames(const std::vector<SegmentEntry>& entries)
{
    std::vector<std::string> names;
    for (const SegmentEntry& e : entries)
        names.push_back(e.name + "." + e.ext);
    return names;
}

// Member order matters: the log capture starts before the manager exists, and the archive must be
// built before the manager and the root path that are initialised from it.
class ArchiveIndexIT : public ::testing::Test {
protected:
    kit::LogCapture log{{"ArchiveManager"}};
    ArchiveFixture archive;
    ArchiveManager manager{archive.settingsPtr()};
    std::string root = archive.channelRoot("ch1");
};

// A missing root is no error, so the log has to stay empty as well. The queries cover the dates,
// all days (an empty date) and one day, and two of them are repeated with a plain file in the
// root's place.
TEST_F(ArchiveIndexIT, AChannelWithoutARootHasNothingAndSaysNothing)
{
    EXPECT_TRUE(manager.listSegmentDates("ch1").empty());
    EXPECT_TRUE(manager.listSegments("ch1", "", 100).empty());
    EXPECT_TRUE(manager.listSegments("ch1", "2026-05-01", 100).empty());
    ArchiveFixture::addFile(archive.archiveDir(), "ch1", 10); // a file where the root would be
    EXPECT_TRUE(manager.listSegmentDates("ch1").empty());
    EXPECT_TRUE(manager.listSegments("ch1", "", 100).empty());
    EXPECT_TRUE(log.lines().empty());
}

// Days are ordered by descending folder name, not by calendar: "misc" comes first because letters
// sort after digits. An empty day is still listed, with a count of 0.
TEST_F(ArchiveIndexIT, DatesComeNewestFirstWithTheirMediaCounts)
{
    ArchiveFixture::addMixedDay(root, "2026-05-02"); // five media entries among other names
    ArchiveFixture::addHours(root, "2026-05-01", "mp3", {0, 1, 2}, 10);
    ArchiveFixture::addHours(root, "2026-04-30", "ts", {23}, 10, false);
    ArchiveFixture::makeFolder(root + "/2026-05-03"); // an empty day
    ArchiveFixture::addHours(root, "misc", "wav", {8}, 10); // any folder counts as a day
    ArchiveFixture::addFile(root, "2026-05-04", 10);        // a file is not a day
    ArchiveFixture::addFile(root, "10-00-00.wav", 10);      // nor counted outside a day

    const std::vector<SegmentDateCount> dates = manager.listSegmentDates("ch1");
    std::vector<std::pair<std::string, std::int64_t>> got;
    for (const SegmentDateCount& d : dates)
        got.emplace_back(d.date, d.count);
    const std::vector<std::pair<std::string, std::int64_t>> expected = {
        {"misc", 1}, {"2026-05-03", 0}, {"2026-05-02", 5}, {"2026-05-01", 3}, {"2026-04-30", 1}};
    EXPECT_EQ(got, expected);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(ArchiveIndexIT, ADayListsItsSegmentsNewestFirstWithSizesFlagsAndExtensions)
{
    const std::vector<std::string> expected = ArchiveFixture::addMixedDay(root, "2026-05-02");
    ArchiveFixture::addHours(root, "2026-05-01", "wav", {23}, 10);

    const std::vector<SegmentEntry> entries = manager.listSegments("ch1", "2026-05-02", 100);
    // Two entries share the time 10-00-00; the descending order of the whole file name puts .wav
    // before .ts.
    EXPECT_EQ(fileNames(entries), std::vector<std::string>({"12-00-00.ogg", "11-30-00.mp3", "10-00-00.wav",
                                                            "10-00-00.ts", "09-00-00.wav"}));
    // The loops below index the expected names by entry, so a different size has to end the test
    // here.
    ASSERT_EQ(entries.size(), expected.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(expected[i]);
        EXPECT_EQ(entries[i].path, root + "/2026-05-02/" + expected[i]) << "the name keeps its case in the path";
        EXPECT_EQ(entries[i].date, "2026-05-02");
    }
    struct Expect {
        std::int64_t size;
        bool video;
    };
    // The first element is a placeholder that keeps the indexes equal to those of the entries. The
    // third shows that an empty file is still a segment, with size 0.
    const Expect details[] = {{-1, false}, {500, false}, {0, false}, {3000, true}, {1000, false}};
    for (size_t i = 1; i < entries.size(); ++i) { // [0] is a folder named like a segment
        EXPECT_EQ(entries[i].sizeBytes, details[i].size) << expected[i];
        EXPECT_EQ(entries[i].isVideo, details[i].video) << expected[i];
    }
    EXPECT_EQ(entries[1].name, "11-30-00");
    EXPECT_EQ(entries[1].ext, "mp3") << "lower case; the path keeps .MP3";
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(ArchiveIndexIT, AllDatesAreWalkedNewestFirstAndTheLimitStopsTheWalk)
{
    // Makes 60 names ten minutes apart, from 00-00-00 (i = 0) to 09-50-00 (i = 59), so an index
    // converts directly to a time.
    auto fillDay = [&](const std::string& date) {
        for (int i = 0; i < 60; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "%02d-%02d-00.wav", i / 6, i % 6 * 10);
            ArchiveFixture::addSegment(root, date, name, 10);
        }
    };
    fillDay("2026-05-02");
    fillDay("2026-05-01");
    // An older day that would log a warning if the walk reached it.
    ArchiveFixture::makeSymlink(root + "/nowhere", root + "/2026-04-30/10-00-00.wav");

    const std::vector<SegmentEntry> entries = manager.listSegments("ch1", "", 100);
    // The newer day supplies entries 0 to 59 and the older one the remaining 40, i = 59 down to
    // 20. The last is therefore 20 / 6 = 3 hours and 20 % 6 * 10 = 20 minutes.
    ASSERT_EQ(entries.size(), 100u);
    EXPECT_EQ(entries.front().date, "2026-05-02");
    EXPECT_EQ(entries.front().name, "09-50-00");
    EXPECT_EQ(entries[59].name, "00-00-00");
    EXPECT_EQ(entries[60].date, "2026-05-01");
    EXPECT_EQ(entries[60].name, "09-50-00");
    EXPECT_EQ(entries.back().date, "2026-05-01");
    EXPECT_EQ(entries.back().name, "03-20-00") << "the 40 latest of the older day";
    EXPECT_TRUE(log.lines().empty()) << "the day past the limit was not read";

    // The limit also holds inside a day and at 0, and one far above the number of files returns
    // just what exists.
    EXPECT_EQ(manager.listSegments("ch1", "", 1).size(), 1u);
    EXPECT_TRUE(manager.listSegments("ch1", "", 0).empty());
    EXPECT_EQ(manager.listSegments("ch1", "2026-05-01", 100000).size(), 60u);
}

TEST_F(ArchiveIndexIT, ADateNeverLeadsOutOfTheChannelRoot)
{
    ArchiveFixture::addHours(root, "2026-05-01", "wav", {10}, 10);
    ArchiveFixture::addHours(archive.archiveDir(), "other", "wav", {10}, 10); // beside the root
    // The neighbouring folder exists and holds a segment, so an empty answer means that the date
    // was not followed as a path, rather than that its target was missing.
    EXPECT_TRUE(manager.listSegments("ch1", "../other", 100).empty());
    EXPECT_TRUE(manager.listSegments("ch1", "..", 100).empty());
    EXPECT_TRUE(manager.listSegments("ch1", "2026-05-01/../../other", 100).empty());

    // The date passes through the folder-name encoding, which holds no "/".
    ArchiveFixture::addHours(root, "~2E~2E~2Fother", "wav", {11}, 10);
    // In the encoding "." becomes ~2E and "/" becomes ~2F, so the same request now names a folder
    // inside the root. Its segment is at hour 11, the neighbour's at hour 10, which tells the two
    // apart.
    const std::vector<SegmentEntry> entries = manager.listSegments("ch1", "../other", 100);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].date, "~2E~2E~2Fother");
    EXPECT_EQ(entries[0].path, root + "/~2E~2E~2Fother/11-00-00.wav");
}

TEST_F(ArchiveIndexIT, EachChannelIsListedFromItsOwnRoot)
{
    const std::string own = archive.scratch("elsewhere/studio");
    // The recording path ends in a slash here, while the expected paths below have a single one
    // before the date.
    archive.configure(R"({"ch1": {}, "Studio 1": {"recordingPath": ")" + own + R"(/"}, "ch 2": {}})");
    ArchiveManager reconfigured(archive.settingsPtr());
    ArchiveFixture::addHours(own, "2026-05-01", "wav", {10}, 10);
    ArchiveFixture::addHours(archive.channelRoot("ch 2"), "2026-05-02", "wav", {11}, 10);
    // This folder is where the channel would be without a recording path. Reading it would add a
    // second date and fail the size check.
    ArchiveFixture::addHours(archive.channelRoot("Studio 1"), "2026-05-03", "wav", {12}, 10); // not its root

    const std::vector<SegmentDateCount> studio = reconfigured.listSegmentDates("Studio 1");
    ASSERT_EQ(studio.size(), 1u);
    EXPECT_EQ(studio[0].date, "2026-05-01");
    const std::vector<SegmentEntry> studioFiles = reconfigured.listSegments("Studio 1", "", 100);
    ASSERT_EQ(studioFiles.size(), 1u);
    EXPECT_EQ(studioFiles[0].path, own + "/2026-05-01/10-00-00.wav") << "no sub-folder for a recording path";

    const std::vector<SegmentEntry> second = reconfigured.listSegments("ch 2", "", 100);
    ASSERT_EQ(second.size(), 1u);
    // The space in "ch 2" is encoded as ~20, which gives "ch~202" with the digit that follows.
    EXPECT_EQ(second[0].path, archive.archiveDir() + "/ch~202/2026-05-02/11-00-00.wav");
    EXPECT_EQ(reconfigured.listSegmentDates("unknown").size(), 0u);
}

TEST_F(ArchiveIndexIT, AnEntryThatCannotBeReadCostsOnlyTheRestOfItsDay)
{
    ArchiveFixture::addHours(root, "2026-05-02", "wav", {9, 11}, 10);
    // The link sits between the two good segments in time. Reading newest first, 11 is kept, 10
    // fails and 09 is not reached, while the walk goes on with the next day.
    ArchiveFixture::makeSymlink(root + "/2026-05-02/gone.wav", root + "/2026-05-02/10-00-00.wav");
    ArchiveFixture::addHours(root, "2026-05-01", "wav", {8}, 10);

    const std::vector<SegmentEntry> entries = manager.listSegments("ch1", "", 100);
    EXPECT_EQ(fileNames(entries), std::vector<std::string>({"11-00-00.wav", "08-00-00.wav"}))
        << "09-00-00 sorts after the dangling link and is skipped with it";
    EXPECT_EQ(log.count("Listing segments in 2026-05-02 failed: ", Poco::Message::PRIO_WARNING), 1u);
    EXPECT_EQ(manager.listSegmentDates("ch1").at(0).count, 3) << "counting looks at names only";
}

TEST_F(ArchiveIndexIT, AnUnreadableRootEntryEndsTheListingWithAnError)
{
    ArchiveFixture::addHours(root, "2026-05-01", "wav", {8}, 10);
    // The link points to itself, so following it can never end at a file or folder.
    ArchiveFixture::makeSymlink("loop", root + "/loop"); // stat fails: too many levels of links

    EXPECT_TRUE(manager.listSegments("ch1", "", 100).empty()) << "the days are chosen before any is read";
    EXPECT_EQ(log.count("listSegments failed for ch1: ", Poco::Message::PRIO_ERROR), 1u);
    // A directory is read in no particular order, so the good day may come before or after the
    // link; 0 and 1 are both correct.
    EXPECT_LE(manager.listSegmentDates("ch1").size(), 1u) << "the dates met before the link";
    EXPECT_EQ(log.count("listSegmentDates failed for ch1: ", Poco::Message::PRIO_ERROR), 1u);
    EXPECT_EQ(manager.listSegments("ch1", "2026-05-01", 100).size(), 1u) << "one date does not list the root";
}

TEST_F(ArchiveIndexIT, NamesFromDiskAreEscapedInTheLog)
{
    const std::string day = "bad\nday";
    // The line break is in the folder name, and the dangling link forces a warning that contains
    // it.
    ArchiveFixture::makeSymlink("gone.wav", root + "/" + day + "/10-00-00.wav");
    EXPECT_TRUE(manager.listSegments("ch1", "", 100).empty());
    // The doubled backslash stands for a literal backslash and "n" in the logged text. The loop
    // below then checks all captured lines, so a raw line break elsewhere in a message is found
    // too.
    ASSERT_EQ(log.count("Listing segments in bad\\nday failed: "), 1u);
    for (const kit::LoggedLine& line : log.lines())
        EXPECT_EQ(line.text.find('\n'), std::string::npos) << line.text;
}

} // namespace
