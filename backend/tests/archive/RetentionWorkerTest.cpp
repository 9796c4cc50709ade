// The retention worker over generated archives: which date folders a pass deletes (and
// that nothing else goes), the events it publishes, the roots it refuses, the folder of a
// segment still being written, a folder that cannot be deleted, and its thread's start,
// interval and stop.
#include "archive/RetentionWorker.h"
#include "core/EventBus.h"
#include "kit/ArchiveFixture.h"
#include "kit/ArchiveTimeZone.h"
#include "kit/LogCapture.h"
#include "kit/Prerequisite.h"
#include "kit/Wait.h"

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

using kit::ArchiveFixture;
using kit::utcInstant;
using namespace std::chrono;
namespace fs = std::filesystem;

namespace {

// Every path below a folder, relative to it; links are listed, not followed.
std::set<std::string> tree(const std::string& folder)
{
    std::set<std::string> paths;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it)
        paths.insert(fs::relative(it->path(), folder).string());
    return paths;
}

std::string purgedEvent(const std::string& channelId, const std::string& date)
{
    return R"({"channelId":")" + channelId + R"(","date":")" + date + R"(","type":"retentionPurged"})";
}

bool exists(const std::string& path)
{
    return kit::fileExists(path);
}

class RetentionWorkerIT : public ::testing::Test {
protected:
    // Days since 1970 of the worker's clock, and the date that many days before it.
    std::int64_t today() const { return now / 86400; }
    std::string daysAgo(std::int64_t days) const { return ArchiveFixture::dateOfDay(today() - days); }

    // The events published so far; the bus delivers them at once, so the wait is short.
    std::vector<std::string> takeEvents(size_t n)
    {
        std::vector<std::string> got;
        while (got.size() < n) {
            std::optional<std::string> text = events->next();
            if (!text || text->empty())
                break;
            got.push_back(*text);
        }
        return got;
    }

    kit::LogCapture log{{"RetentionWorker"}};
    ArchiveFixture archive{R"({"ch1": {"retentionDays": 30}})"};
    EventBus bus;
    std::shared_ptr<EventBus::Sub> events = bus.subscribe();
    std::int64_t now = utcInstant("2026-06-10T12:00:00");
    RetentionWorker worker{archive.settingsPtr(), &bus, {}, [this] { return now; }};
    std::string root = archive.channelRoot("ch1");
};

TEST_F(RetentionWorkerIT, APassDeletesExactlyTheExpiredDateFoldersAndAnnouncesEach)
{
    // Expired (30 days before 2026-06-10 is the cutoff 2026-05-11).
    ArchiveFixture::addHours(root, "2026-05-10", "wav", {22, 23}, 100);
    ArchiveFixture::addFile(root + "/2026-05-10/sub", "keep-me-not.txt", 5);
    ArchiveFixture::addHours(root, "2025-12-31", "mp3", {0}, 100);
    // Not expired, or not date folders at all.
    ArchiveFixture::addHours(root, "2026-05-11", "wav", {0}, 100);
    ArchiveFixture::addHours(root, "2026-06-10", "wav", {11}, 100);
    for (const char* name : {"2026-5-01", "2026-02-30", "misc", "2020-01-01.bak", "20200101"})
        ArchiveFixture::addHours(root, name, "wav", {10}, 10);
    ArchiveFixture::addFile(root, "2020-01-02", 10); // a file named like a date
    ArchiveFixture::addHours(archive.archiveDir(), "2020-01-03", "wav", {10}, 10); // no channel root
    ArchiveFixture::addFile(archive.archiveDir(), "2020-01-04.wav", 10);
    const std::set<std::string> before = tree(archive.archiveDir());

    worker.runOnce();

    std::set<std::string> expected;
    for (const std::string& path : before)
        if (path.rfind("ch1/2026-05-10", 0) != 0 && path.rfind("ch1/2025-12-31", 0) != 0)
            expected.insert(path);
    EXPECT_EQ(tree(archive.archiveDir()), expected);
    EXPECT_EQ(takeEvents(3),
              std::vector<std::string>({purgedEvent("ch1", "2025-12-31"), purgedEvent("ch1", "2026-05-10")}));
    EXPECT_EQ(log.count("Purged expired archive date 2025-12-31 for channel ch1", Poco::Message::PRIO_INFORMATION), 1u);
    EXPECT_EQ(log.count("Purged expired archive date 2026-05-10 for channel ch1", Poco::Message::PRIO_INFORMATION), 1u);
    EXPECT_EQ(log.lines().size(), 2u) << "no warning and no error";

    // The root was visited twice (as configured and as a folder of the archive); the next
    // pass finds nothing left either.
    worker.runOnce();
    EXPECT_EQ(tree(archive.archiveDir()), expected);
    EXPECT_EQ(log.lines().size(), 2u);

    // Without a subscriber an event goes nowhere; the purge is only logged.
    bus.unsubscribe(events);
    ArchiveFixture::makeFolder(root + "/2026-01-01");
    worker.runOnce();
    EXPECT_FALSE(exists(root + "/2026-01-01"));
    events = bus.subscribe();
    EXPECT_EQ(events->next(), "");
}

TEST_F(RetentionWorkerIT, AChannelSetToRecordIntoTheDataFolderHasNothingPurgedThere)
{
    // As a hand-edited settings file may hold it: the folder of settings.json itself.
    const std::string data = archive.scratch("data");
    archive.configure(R"({"ch1": {"recordingPath": ")" + data + R"("}})");
    ArchiveFixture::addHours(data, "2020-01-01", "wav", {10}, 10);
    RetentionWorker own(archive.settingsPtr(), &bus, {}, [this] { return now; });
    own.runOnce();
    EXPECT_TRUE(exists(data + "/2020-01-01/10-00-00.wav"));
    EXPECT_EQ(log.count("Refusing to purge '" + data + "': '" + data + "' is the program's data folder",
                        Poco::Message::PRIO_ERROR),
              1u);
}

TEST_F(RetentionWorkerIT, TheCutoffIsTheUtcDateOfNowLessTheDays)
{
    struct Case {
        const char* clock; // UTC
        int days;
        const char* folder;
        bool deleted;
    };
    const Case cases[] = {
        {"2026-06-10T12:00:00", 30, "2026-05-10", true},
        {"2026-06-10T12:00:00", 30, "2026-05-11", false},
        {"2026-06-10T12:00:00", 1, "2026-06-08", true},
        {"2026-06-10T12:00:00", 1, "2026-06-09", false},
        {"2026-06-10T00:00:00", 1, "2026-06-08", true},
        {"2026-06-09T23:59:59", 1, "2026-06-08", false}, // local midnight plays no part
        {"2026-03-01T00:00:00", 1, "2026-02-28", false},
        {"2024-03-01T00:00:00", 1, "2024-02-28", true},   // 29 February lies between
        {"2026-06-10T12:00:00", 36500, "1926-07-04", true},
        {"2026-06-10T12:00:00", 36500, "1926-07-05", false},
        {"2026-06-10T12:00:00", 30, "0000-01-01", true},
        {"2026-06-10T12:00:00", 30, "9999-12-31", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.clock) + " " + std::to_string(c.days) + " " + c.folder);
        now = utcInstant(c.clock);
        ArchiveFixture::makeFolder(root + "/" + c.folder);
        worker.purgeChannel(root, c.days, "ch1");
        EXPECT_EQ(!exists(root + "/" + c.folder), c.deleted);
        fs::remove_all(root + "/" + c.folder);
    }
}

TEST_F(RetentionWorkerIT, RetentionDaysOutsideTheRangeAreClampedWithAWarning)
{
    struct Case {
        int given;
        int used;
    };
    const Case cases[] = {{0, 1},         {-5, 1}, {INT_MIN, 1},       {40000, 36500},
                          {INT_MAX, 36500}, {1, 1}, {36500, 36500}, {7, 7}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        log.clear();
        const std::string expired = root + "/" + daysAgo(c.used + 1);
        const std::string kept = root + "/" + daysAgo(c.used);
        ArchiveFixture::makeFolder(expired);
        ArchiveFixture::makeFolder(kept);
        worker.purgeChannel(root, c.given, "ch1");
        EXPECT_FALSE(exists(expired));
        EXPECT_TRUE(exists(kept));
        const std::string warning = "Channel ch1: retentionDays " + std::to_string(c.given) + " is out of range, using "
            + std::to_string(c.used)
            + " (a negative value would put the cutoff in the future and purge the entire archive)";
        EXPECT_EQ(log.count(warning, Poco::Message::PRIO_WARNING), c.given == c.used ? 0u : 1u);
        fs::remove_all(kept);
    }
}

TEST_F(RetentionWorkerIT, FoldersOutsideTheirChannelRootAreRefusedOnEveryPass)
{
    const std::string elsewhere = archive.scratch("elsewhere/studio");
    archive.configure(R"({"ch1": {}, "studio": {"recordingPath": ")" + elsewhere + R"("}})");
    RetentionWorker reconfigured(archive.settingsPtr(), &bus, {}, [this] { return now; });
    ArchiveFixture::makeFolder(elsewhere + "/2020-01-01");
    ArchiveFixture::addHours(archive.channelRoot("studio"), "2020-01-01", "wav", {10}, 10); // not its root
    ArchiveFixture::addHours(archive.archiveDir() + "/my folder", "2020-01-01", "wav", {10}, 10);

    reconfigured.runOnce();
    reconfigured.runOnce();

    EXPECT_FALSE(exists(elsewhere + "/2020-01-01")) << "the channel's own root is purged";
    EXPECT_TRUE(exists(archive.channelRoot("studio") + "/2020-01-01/10-00-00.wav"));
    EXPECT_TRUE(exists(archive.archiveDir() + "/my folder/2020-01-01/10-00-00.wav"));
    const std::string a = archive.archiveDir();
    EXPECT_EQ(log.count("Refusing to purge '" + a + "/studio': outside the archive root '" + elsewhere + "'",
                        Poco::Message::PRIO_ERROR),
              2u);
    EXPECT_EQ(log.count("Refusing to purge '" + a + "/my folder': outside the archive root '" + a + "/my~20folder'",
                        Poco::Message::PRIO_ERROR),
              2u);
    EXPECT_EQ(takeEvents(2), std::vector<std::string>({purgedEvent("studio", "2020-01-01")}));
}

TEST_F(RetentionWorkerIT, TheFileSystemRootIsNeverPurged)
{
    for (const fs::directory_entry& entry : fs::directory_iterator("/")) {
        const std::string name = entry.path().filename().string();
        if (name.size() == 10 && name[4] == '-' && name[7] == '-')
            GTEST_SKIP() << "/ holds a date-named entry; this test would put it at risk if it failed";
    }
    const std::string notUsable =
        "is not a usable archive root (it must be at least one directory below a drive root)";
    // Should the refusal ever break, a clock in 1999 keeps the damage to the folder below.
    now = utcInstant("1999-02-15T00:00:00");

    // A channel recording straight into "/".
    archive.configure(R"({"ch1": {"recordingPath": "/"}})");
    RetentionWorker rooted(archive.settingsPtr(), &bus, {}, [this] { return now; });
    rooted.runOnce();
    EXPECT_EQ(log.count("Refusing to purge '/': '/' " + notUsable, Poco::Message::PRIO_ERROR), 1u);
    rooted.purgeChannel("/srv", 30, "ch1");
    EXPECT_EQ(log.count("Refusing to purge '/srv': '/' " + notUsable, Poco::Message::PRIO_ERROR), 1u);

    // The archive folder set to "/": its folders would each pass as their own channel's
    // root, so the walk is refused as a whole. A date folder in /tmp shows it: /tmp would
    // be the root of a channel "tmp".
    const std::string probe = "/tmp/1999-01-01";
    if (exists(probe))
        GTEST_SKIP() << probe << " exists already";
    ArchiveFixture::makeFolder(probe);
    archive.configure(R"({"ch1": {}})", "", "/");
    RetentionWorker overRoot(archive.settingsPtr(), &bus, {}, [this] { return now; });
    log.clear();
    overRoot.runOnce();
    const bool survived = exists(probe);
    fs::remove_all(probe);
    EXPECT_TRUE(survived);
    EXPECT_EQ(log.count("Refusing to purge '/': '/' " + notUsable, Poco::Message::PRIO_ERROR), 1u);
    EXPECT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(events->next(), "");
}

TEST_F(RetentionWorkerIT, FoldersOfTheArchiveFolderPurgeUnderTheirChannelOrTheirOwnName)
{
    archive.configure(R"({"Studio 1": {"retentionDays": 7}, "ch1": {"retentionDays": 0}})");
    RetentionWorker reconfigured(archive.settingsPtr(), &bus, {}, [this] { return now; });
    const std::string studio = archive.channelRoot("Studio 1"); // <archive>/Studio~201
    // Its folder as earlier versions named it, whose dates the start-up moves over.
    const std::string earlier = archive.archiveDir() + "/Studio_1";
    ArchiveFixture::makeFolder(earlier + "/" + daysAgo(31));
    ArchiveFixture::makeFolder(studio + "/" + daysAgo(8));
    ArchiveFixture::makeFolder(studio + "/" + daysAgo(7));
    const std::string removed = archive.archiveDir() + "/oldchan"; // a channel no longer configured
    ArchiveFixture::makeFolder(removed + "/" + daysAgo(31));
    ArchiveFixture::makeFolder(removed + "/" + daysAgo(30));

    reconfigured.runOnce();

    EXPECT_FALSE(exists(studio + "/" + daysAgo(8)));
    EXPECT_TRUE(exists(studio + "/" + daysAgo(7)));
    EXPECT_FALSE(exists(removed + "/" + daysAgo(31)));
    EXPECT_TRUE(exists(removed + "/" + daysAgo(30)));
    EXPECT_TRUE(exists(earlier + "/" + daysAgo(31))) << "purged as an unconfigured channel's";
    const std::vector<std::string> got = takeEvents(3);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], purgedEvent("Studio 1", daysAgo(8))) << "configured channels go first";
    EXPECT_EQ(got[1], purgedEvent("oldchan", daysAgo(31)));
    EXPECT_EQ(log.count("retentionDays 0"), 0u) << "ch1 has no root, so it is skipped without a message";
}

TEST_F(RetentionWorkerIT, ARecordingPathIsItsOwnRootWithOrWithoutATrailingSlash)
{
    for (const char* suffix : {"", "/", "//"}) {
        SCOPED_TRACE(suffix);
        const std::string own = archive.scratch("rec/studio");
        archive.configure(R"({"studio": {"recordingPath": ")" + own + suffix + R"("}})");
        RetentionWorker reconfigured(archive.settingsPtr(), &bus, {}, [this] { return now; });
        ArchiveFixture::makeFolder(own + "/2020-01-01");
        reconfigured.runOnce();
        EXPECT_FALSE(exists(own + "/2020-01-01"));
        EXPECT_EQ(takeEvents(1), std::vector<std::string>({purgedEvent("studio", "2020-01-01")}));
    }
    EXPECT_EQ(log.count("Refusing"), 0u);
}

// A link is no date folder of the archive: neither it nor anything where it leads is purged.
TEST_F(RetentionWorkerIT, ADateNamedLinkIsNeverFollowed)
{
    const std::string outside = archive.scratch("outside");
    ArchiveFixture::addHours(outside, "2019-01-01", "wav", {10}, 10);
    ArchiveFixture::addFile(outside, "precious.txt", 10);
    ArchiveFixture::makeSymlink(outside, root + "/2020-01-01");

    worker.runOnce();

    EXPECT_TRUE(fs::is_symlink(root + "/2020-01-01"));
    EXPECT_TRUE(exists(outside + "/precious.txt"));
    EXPECT_TRUE(exists(outside + "/2019-01-01/10-00-00.wav"));
    EXPECT_EQ(takeEvents(1), std::vector<std::string>());
}

// A channel folder that is a link (planted by whoever owns the archive folder, or set as a
// channel's recording folder): the pass neither descends through it nor deletes anything
// where it leads, at start or on any later pass.
TEST_F(RetentionWorkerIT, AChannelFolderThatIsALinkIsNeverPurged)
{
    const std::string decoy = archive.scratch("decoy");
    ArchiveFixture::addHours(decoy, "2020-01-01", "wav", {10}, 10);
    ArchiveFixture::makeSymlink(decoy, archive.archiveDir() + "/evil");
    ArchiveFixture::makeSymlink(decoy, archive.scratch("linked-recording"));
    archive.configure(R"({"ch1": {}, "linked": {"recordingPath": ")" + archive.scratch("linked-recording") + R"("}})");
    RetentionWorker reconfigured(archive.settingsPtr(), &bus, {}, [this] { return now; });

    reconfigured.runOnce();
    reconfigured.runOnce();

    EXPECT_TRUE(exists(decoy + "/2020-01-01/10-00-00.wav"));
    EXPECT_EQ(takeEvents(1), std::vector<std::string>());
    EXPECT_EQ(log.count("linked-recording is a symbolic link", Poco::Message::PRIO_ERROR), 2u);
}

// The clock was set forward past the retention while a segment is still being written into
// a folder named after the old date: Linux would unlink the open file under its writer.
TEST_F(RetentionWorkerIT, AFolderWithAFileStillBeingWrittenIsKeptUntilTheFileIsClosed)
{
    // The root's parent is reached through a link (the channel folder itself never is): the
    // open file's real path must still match.
    ArchiveFixture::makeFolder(archive.scratch("parent/real"));
    const std::string real = archive.scratch("parent/real");
    ArchiveFixture::makeSymlink(archive.scratch("parent"), archive.scratch("link"));
    archive.configure(R"({"ch1": {"recordingPath": ")" + archive.scratch("link") + R"(/real"}})");
    RetentionWorker reconfigured(archive.settingsPtr(), &bus, {}, [this] { return now; });
    const std::string recorded = ArchiveFixture::addSegment(real, "2026-04-01", "10-00-00.wav", 100);
    ArchiveFixture::addSegment(real, "2026-04-02", "10-00-00.wav", 100);
    auto writer = std::make_unique<std::ofstream>(recorded, std::ios::binary | std::ios::app);
    ASSERT_TRUE(*writer);

    reconfigured.runOnce();

    EXPECT_TRUE(exists(recorded));
    EXPECT_FALSE(exists(real + "/2026-04-02"));
    EXPECT_EQ(takeEvents(2), std::vector<std::string>({purgedEvent("ch1", "2026-04-02")}));
    EXPECT_EQ(log.count("Keeping expired archive date 2026-04-01 for channel ch1 for now: ",
                        Poco::Message::PRIO_WARNING),
              1u);
    *writer << "more audio";
    writer->flush();
    EXPECT_EQ(fs::file_size(recorded), 110u);

    writer.reset();
    reconfigured.runOnce();
    EXPECT_FALSE(exists(real + "/2026-04-01"));
    EXPECT_EQ(takeEvents(1), std::vector<std::string>({purgedEvent("ch1", "2026-04-01")}));
}

// Binds a folder read-only over another for the life of the object.
class ReadOnlyBind {
public:
    ReadOnlyBind(const std::string& source, const std::string& target)
        : target(target)
    {
        ArchiveFixture::makeFolder(target);
        mounted = ::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
        readOnly = mounted
            && ::mount(nullptr, target.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    }
    ~ReadOnlyBind()
    {
        if (mounted)
            ::umount2(target.c_str(), MNT_DETACH);
    }
    bool ok() const { return readOnly; }

private:
    std::string target;
    bool mounted = false;
    bool readOnly = false;
};

TEST_F(RetentionWorkerIT, AFolderThatCannotBeDeletedIsLoggedAndTriedAgain)
{
    const std::string source = archive.scratch("ro-source");
    ArchiveFixture::addFile(source, "10-00-00.wav", 10);
    ReadOnlyBind bind(source, root + "/2020-01-01");
    if (!bind.ok())
        KIT_MISSING_PREREQUISITE("cannot bind-mount a folder read-only (needs CAP_SYS_ADMIN)");
    ArchiveFixture::makeFolder(root + "/2020-01-02");

    worker.runOnce();
    worker.runOnce();

    EXPECT_TRUE(exists(root + "/2020-01-01/10-00-00.wav"));
    EXPECT_FALSE(exists(root + "/2020-01-02"));
    // Two visits per pass: as a configured channel and as a folder of the archive folder.
    EXPECT_EQ(log.count("Failed to delete " + root + "/2020-01-01: ", Poco::Message::PRIO_ERROR), 4u);
    EXPECT_EQ(takeEvents(2), std::vector<std::string>({purgedEvent("ch1", "2020-01-02")}))
        << "no event for the folder that stayed";
}

TEST_F(RetentionWorkerIT, AFolderThatCannotBeListedEndsThatChannelsPurge)
{
    ArchiveFixture::addFile(root, "not-a-folder", 10);
    worker.purgeChannel(root + "/not-a-folder", 30, "ch1");
    EXPECT_EQ(log.count("Refusing to purge '" + root + "/not-a-folder': cannot open folder ",
                        Poco::Message::PRIO_ERROR),
              1u);
    worker.purgeChannel(archive.scratch("missing"), 30, "ch1");
    EXPECT_EQ(log.count("Refusing to purge '" + archive.scratch("missing") + "': outside the archive root",
                        Poco::Message::PRIO_ERROR),
              1u);
}

// The wait between passes is 900 s: a stop that ends it is told from one that sat it out by a
// bound that a starved machine's slow wake-up and join keep.
TEST_F(RetentionWorkerIT, StartPassesAtOnceAndStopEndsTheWait)
{
    ArchiveFixture::makeFolder(root + "/2020-01-01");
    RetentionWorker threaded(archive.settingsPtr(), &bus); // the real clock and the real 900 s wait
    threaded.start();
    threaded.start(); // no second thread
    ASSERT_TRUE(log.waitFor("Purged expired archive date 2020-01-01", 1, seconds(10)));

    auto began = steady_clock::now();
    threaded.stop();
    EXPECT_LT(steady_clock::now() - began, seconds(15));
    threaded.stop();
    EXPECT_EQ(log.count("Retention worker thread started", Poco::Message::PRIO_INFORMATION), 1u);
    EXPECT_EQ(log.count("Retention worker thread stopped", Poco::Message::PRIO_INFORMATION), 1u);

    // A new start begins with a new pass.
    ArchiveFixture::makeFolder(root + "/2020-01-02");
    threaded.start();
    ASSERT_TRUE(log.waitFor("Purged expired archive date 2020-01-02", 1, seconds(10)));
    began = steady_clock::now();
    threaded.stop();
    EXPECT_LT(steady_clock::now() - began, seconds(15));
    EXPECT_EQ(log.count("Retention worker thread started"), 2u);
}

TEST_F(RetentionWorkerIT, PassesFollowEachOtherAfterTheInterval)
{
    RetentionWorker threaded(archive.settingsPtr(), &bus, RetentionTimings{milliseconds(50)}, [this] { return now; });
    threaded.start();
    for (int i = 1; i <= 3; ++i) {
        const std::string date = "2020-01-0" + std::to_string(i);
        ArchiveFixture::makeFolder(root + "/" + date);
        EXPECT_TRUE(log.waitFor("Purged expired archive date " + date, 1, seconds(5))) << date;
    }
    // The destructor stops the thread.
}

TEST(RetentionWorkerSlow, WaitsTheFullIntervalBetweenPasses)
{
    EXPECT_EQ(RetentionTimings{}.passInterval, seconds(900));
    kit::LogCapture log{{"RetentionWorker"}};
    ArchiveFixture archive;
    EventBus bus;
    const std::string root = archive.channelRoot("ch1");
    ArchiveFixture::makeFolder(root + "/2020-01-01");
    RetentionWorker worker(archive.settingsPtr(), &bus);
    worker.start();
    // A pass visits the channel twice (as configured, then as a folder of the archive folder):
    // the new date folder comes once the whole pass has ended, not after its first purge.
    ASSERT_TRUE(kit::waitUntil([&] { return worker.passesDone() == 1; }, seconds(10)));
    EXPECT_FALSE(exists(root + "/2020-01-01"));
    EXPECT_EQ(log.count("Purged expired archive date 2020-01-01"), 1u);
    ArchiveFixture::makeFolder(root + "/2020-01-02");
    std::this_thread::sleep_for(seconds(5));
    EXPECT_EQ(worker.passesDone(), 1u) << "a second pass within 5 s of the first";
    EXPECT_TRUE(exists(root + "/2020-01-02"));
    // The stop cuts the 900 s wait short; a busy machine adds only the time the threads wait
    // for a processor.
    const auto began = steady_clock::now();
    worker.stop();
    EXPECT_LT(steady_clock::now() - began, seconds(5)) << "the stop waited for the interval";
}

} // namespace
