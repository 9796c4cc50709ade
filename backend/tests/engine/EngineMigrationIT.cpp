// The archive-layout migration on real folders.
#include "engine/MigrationResult.h"
#include "kit/LogCapture.h"
#include "kit/EngineTestEnv.h"

#include <Poco/File.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <unistd.h>

using Poco::Message;

namespace {

// Runs the archive-layout migration on real folders below env.root(). Each test first builds a
// folder tree with the helpers, then either calls moveDateFolders directly and checks the returned
// counts, or writes a settings file, makes an engine from it and calls migrateArchiveLayout. The
// outcome is read back from the disk and, in the engine tests, from the captured log, so both the
// moves and what is said about them are pinned. The fixture is built anew for each test, which
// keeps the folders and log lines of one out of another.
class EngineMigrationIT : public ::testing::Test {
protected:
    // Builds a path only; the folder exists once a test has called makeDir on it or below it.
    std::string rec(const std::string& name = "rec") const { return env.root() + "/" + name; }
    // Missing parents are made too, so one call can lay out archive, channel folder and date
    // folder.
    void makeDir(const std::string& path) const { Poco::File(path).createDirectories(); }
    // The parent folder must exist already: a stream that can't open its file raises nothing here,
    // and the test would fail later on a missing file.
    void makeFile(const std::string& path, const std::string& content = "audio") const
    {
        std::ofstream(path) << content;
    }
    bool exists(const std::string& path) const { return Poco::File(path).exists(); }
    // The file system lists names in no set order, so they are sorted by byte value before
    // comparing: '-' comes before '_', '_' before '~', and capitals before small letters. Expected
    // lists have to be written in that order.
    std::vector<std::string> entries(const std::string& dir) const
    {
        std::vector<std::string> names;
        Poco::File(dir).list(names);
        std::sort(names.begin(), names.end());
        return names;
    }

    EngineTestEnv env;
    kit::LogCapture log{{"AudioEngine"}};
};

TEST_F(EngineMigrationIT, DateFoldersMoveUpAndTheEmptyOldFolderGoes)
{
    makeDir(rec() + "/Studio_A/2026-05-01");
    // The id in the settings is "Studio A" with a space, while the folder on disk has an
    // underscore, so the test also covers finding the old folder from the id.
    makeFile(rec() + "/Studio_A/2026-05-01/14-00-00.wav", "first");
    // Left empty on purpose: a date folder without recordings moves and counts like a full one,
    // which makes the summary say 2.
    makeDir(rec() + "/Studio_A/2026-05-02");
    env.writeSettingsFile(R"({"channels":[{"id":"Studio A","recordingPath":")" + rec() + R"("}]})");
    auto engine = env.makeEngine();
    engine->migrateArchiveLayout();

    EXPECT_EQ(entries(rec()), (std::vector<std::string>{"2026-05-01", "2026-05-02"}));
    EXPECT_EQ(EngineTestEnv::readFile(rec() + "/2026-05-01/14-00-00.wav"), "first");
    EXPECT_EQ(log.countExact(Message::PRIO_INFORMATION,
                        "Channel Studio A: archive layout migrated in '" + rec()
                            + "' -- 2 date folder(s) moved up, 0 skipped, 0 non-date entr(y/ies) left where they "
                              "were; the empty old folder was removed"),
              1);
    // The summary is the sole line; folders that move without trouble get none of their own.
    EXPECT_EQ(log.lines().size(), 1u);
}

TEST_F(EngineMigrationIT, NothingIsOverwrittenAndOtherEntriesStay)
{
    const std::string old = rec() + "/ch1";
    makeDir(old + "/2026-05-01");
    makeFile(old + "/2026-05-01/10-00-00.wav", "old");
    makeDir(old + "/2026-05-02");
    makeDir(old + "/2026-05-03");
    makeDir(old + "/2026-05-04");
    makeFile(old + "/2026-05-05", "a date-named file moves too");
    makeFile(old + "/notes.txt");
    // Underscores in place of hyphens don't make a date name, so this counts as non-date and
    // stays.
    makeDir(old + "/2026_05_01");
    // Targets: a full folder, an empty folder and a dangling link; rename() would replace
    // the last two without a word.
    makeDir(rec() + "/2026-05-01");
    makeFile(rec() + "/2026-05-01/10-00-00.wav", "new");
    makeDir(rec() + "/2026-05-02");
    // The link's target doesn't exist, so a check that follows links would take the name as free.
    // The expected skip holds only if the link itself counts as an entry.
    ASSERT_EQ(::symlink((env.root() + "/nowhere").c_str(), (rec() + "/2026-05-03").c_str()), 0);

    const MigrationResult r = moveDateFolders(rec(), "ch1");
    // Seven entries in all: 05-04 and 05-05 move, 05-01 to 05-03 are skipped because their names
    // are taken, and notes.txt and 2026_05_01 are non-date.
    EXPECT_EQ(r.moved, 2u);
    EXPECT_EQ(r.skipped, 3u);
    EXPECT_EQ(r.nonDate, 2u);
    EXPECT_FALSE(r.oldFolderRemoved);
    EXPECT_FALSE(r.oldFolderAbsent);
    EXPECT_EQ(entries(old), (std::vector<std::string>{"2026-05-01", "2026-05-02", "2026-05-03", "2026_05_01",
                                                      "notes.txt"}));
    EXPECT_EQ(EngineTestEnv::readFile(rec() + "/2026-05-01/10-00-00.wav"), "new");
    EXPECT_EQ(EngineTestEnv::readFile(old + "/2026-05-01/10-00-00.wav"), "old");
    EXPECT_TRUE(exists(rec() + "/2026-05-04"));
    EXPECT_EQ(EngineTestEnv::readFile(rec() + "/2026-05-05"), "a date-named file moves too");
    // Sorted because the order of the messages isn't part of what is tested. Non-date entries are
    // counted but get no message.
    std::vector<std::string> messages = r.messages;
    std::sort(messages.begin(), messages.end());
    std::vector<std::string> expected;
    for (const char* date : {"2026-05-01", "2026-05-02", "2026-05-03"})
        expected.push_back("not moving '" + old + "/" + date + "': '" + rec() + "/" + date
                           + "' already exists -- merge it by hand, nothing was overwritten");
    EXPECT_EQ(messages, expected);
}

TEST_F(EngineMigrationIT, TheSummaryAndWarningsGoToTheLogPerChannel)
{
    // Two channels share one folder: a date in both moves for the first and is skipped for
    // the second. Channels without a folder or without an old layout say nothing.
    makeDir(rec() + "/a/2026-05-01");
    makeDir(rec() + "/b/2026-05-01");
    makeDir(rec() + "/b/2026-05-02");
    makeDir(rec("empty") + "/c");
    makeDir(rec("plain"));
    // Channel b's path ends in a slash yet means the same folder as a's, c is disabled but still
    // migrated, d has a folder with nothing old in it, and e has no path.
    env.writeSettingsFile(R"({"channels":[
        {"id":"a","recordingPath":")" + rec() + R"("},
        {"id":"b","recordingPath":")" + rec() + R"(/"},
        {"id":"c","recordingPath":")" + rec("empty") + R"(","enabled":false},
        {"id":"d","recordingPath":")" + rec("plain") + R"("},
        {"id":"e"}]})");
    auto engine = env.makeEngine();
    engine->migrateArchiveLayout();

    const auto lines = log.lines();
    // One line for a, a warning and a summary for b, one summary for c.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].text, "Channel a: archive layout migrated in '" + rec()
                                 + "' -- 1 date folder(s) moved up, 0 skipped, 0 non-date entr(y/ies) left where they "
                                   "were; the empty old folder was removed");
    EXPECT_EQ(lines[1].priority, Message::PRIO_WARNING);
    EXPECT_EQ(lines[1].text, "Channel b: not moving '" + rec() + "/b/2026-05-01': '" + rec()
                                 + "/2026-05-01' already exists -- merge it by hand, nothing was overwritten");
    EXPECT_EQ(lines[2].text, "Channel b: archive layout migrated in '" + rec()
                                 + "/' -- 1 date folder(s) moved up, 1 skipped, 0 non-date entr(y/ies) left where they "
                                   "were");
    EXPECT_EQ(lines[3].text, "Channel c: archive layout migrated in '" + rec("empty")
                                 + "' -- 0 date folder(s) moved up, 0 skipped, 0 non-date entr(y/ies) left where they "
                                   "were; the empty old folder was removed");
    // Nothing was moved out of it, but an old folder that is already empty is removed as well.
    EXPECT_FALSE(exists(rec("empty") + "/c"));
    // b survives because its skipped 2026-05-01 is still inside.
    EXPECT_EQ(entries(rec()), (std::vector<std::string>{"2026-05-01", "2026-05-02", "b"}));
}

// Channels whose ids earlier versions wrote with "_" for every other byte: their date folders
// move into the folders the ids name now, where no other channel claims the old folder and
// the old folder is no link; nothing is overwritten.
TEST_F(EngineMigrationIT, ChannelFoldersOfEarlierVersionsMoveToTheIdsOwnUnlessAnotherChannelClaimsThem)
{
    const std::string archive = env.dataFolder() + "/archive";
    makeDir(archive + "/Studio_A/2026-05-01");
    makeFile(archive + "/Studio_A/2026-05-01/14-00-00.wav", "studio");
    makeDir(archive + "/a_b/2026-05-01");   // the plain id a_b names it now
    makeDir(archive + "/x_y/2026-05-01");   // both x/y and x\y had it
    makeDir(archive + "/New_1/2026-05-01"); // the new folder holds that date already
    makeDir(archive + "/New_1/2026-05-02");
    makeDir(archive + "/New~201/2026-05-01");
    makeFile(archive + "/New~201/2026-05-01/10-00-00.wav", "new");
    makeDir(rec("outside") + "/2026-05-01");
    // The link leads to a real folder with a date folder in it, so there would be something to
    // move if the link were followed.
    ASSERT_EQ(::symlink(rec("outside").c_str(), (archive + "/Link_1").c_str()), 0);
    env.writeSettingsFile(R"({"channels":[{"id":"Studio A"},{"id":"a/b"},{"id":"a_b"},{"id":"x/y"},{"id":"x\\y"},
                                          {"id":"New 1"},{"id":"Link 1"}]})");
    auto engine = env.makeEngine();
    engine->migrateArchiveLayout();

    // Of the old folders just Studio_A is gone: New_1 keeps its skipped date, and the claimed
    // folders and the link are untouched.
    EXPECT_EQ(entries(archive), (std::vector<std::string>{"Link_1", "New_1", "New~201", "Studio~20A", "a_b", "x_y"}));
    EXPECT_EQ(EngineTestEnv::readFile(archive + "/Studio~20A/2026-05-01/14-00-00.wav"), "studio");
    EXPECT_EQ(entries(archive + "/a_b"), std::vector<std::string>{"2026-05-01"});
    EXPECT_EQ(entries(archive + "/x_y"), std::vector<std::string>{"2026-05-01"});
    EXPECT_EQ(entries(archive + "/New_1"), std::vector<std::string>{"2026-05-01"});
    EXPECT_EQ(entries(archive + "/New~201"), (std::vector<std::string>{"2026-05-01", "2026-05-02"}));
    EXPECT_EQ(EngineTestEnv::readFile(archive + "/New~201/2026-05-01/10-00-00.wav"), "new");
    EXPECT_EQ(entries(rec("outside")), std::vector<std::string>{"2026-05-01"});
    EXPECT_FALSE(exists(archive + "/Link~201"));

    const auto lines = log.lines();
    std::vector<std::string> texts;
    for (const auto& line : lines)
        texts.push_back(line.text);
    // The lines follow the channel order of the settings. The ids a/b, x/y and x\y are passed over
    // without a line, as their old folder is claimed by another channel.
    EXPECT_EQ(texts, (std::vector<std::string>{
                         "Channel Studio A: archive folder of earlier versions '" + archive + "/Studio_A' -- 1 date "
                             "folder(s) moved into '" + archive + "/Studio~20A', 0 skipped, 0 non-date entr(y/ies) "
                             "left where they were; the empty old folder was removed",
                         "Channel New 1: not moving '" + archive + "/New_1/2026-05-01': '" + archive
                             + "/New~201/2026-05-01' already exists -- merge it by hand, nothing was overwritten",
                         "Channel New 1: archive folder of earlier versions '" + archive + "/New_1' -- 1 date folder(s) "
                             "moved into '" + archive + "/New~201', 1 skipped, 0 non-date entr(y/ies) left where "
                             "they were",
                         "Channel Link 1: not migrating '" + archive + "/Link_1': it is a symbolic link, which is "
                             "never followed here",
                     }));
}

TEST_F(EngineMigrationIT, NothingToMigrateGivesTheInitialResult)
{
    // A plain file standing where the last case below looks for the old channel folder.
    makeFile(rec() + "-file");
    // In turn: no archive path, no folder name, an archive path that doesn't exist, and a file in
    // place of the folder. All four must read as an absent old folder, with nothing counted or
    // reported.
    for (const auto& [path, folder] : std::vector<std::pair<std::string, std::string>>{
             {"", "ch1"}, {rec(), ""}, {rec() + "/missing", "ch1"}, {env.root(), "rec-file"}}) {
        SCOPED_TRACE(path + " | " + folder);
        const MigrationResult r = moveDateFolders(path, folder);
        EXPECT_TRUE(r.oldFolderAbsent);
        EXPECT_EQ(r.moved + r.skipped + r.nonDate, 0u);
        EXPECT_TRUE(r.messages.empty());
    }
}

} // namespace
