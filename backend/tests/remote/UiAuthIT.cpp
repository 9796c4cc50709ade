// The password file of the UI login: what load accepts, what setPassword writes, and what a
// failed write leaves behind.
#include "kit/LogCapture.h"
#include "kit/TempDir.h"
#include "remote/UiAuth.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

namespace {

// Runs the login state and its session table on real files in a temporary folder. The password
// tests load or set a record of the form pbkdf2$iterations$salt$hash and then look at the answers,
// the log and the file. load comes first, because it gives the path that setPassword writes to.
// The session tests play restarts by opening the same file with new objects, and move time by hand
// through clocks passed to the table. A session belongs to the password it was opened under, so a
// change of password ends it.
const std::string kSalt = "0123456789abcdef0123456789abcdef";
// PBKDF2-HMAC-SHA-256 of "secret" with kSalt, computed independently.
const std::string kHash200k = "67f06acd5ce4751a0b99d325570ba0d81eb03296bfc59b8d4c0e12a5a03a5809";
// The same password and salt with half the iterations: it matches only if the count is taken from
// the record.
const std::string kHash100k = "42fbc32a79f4b4c0afcc167cd29bbec835bd8580f8ca83776abe04a70b7f6664";

// gtest builds this anew for each test, so no file or login state carries over. folder must stay
// declared before path, which is initialised from it.
class UiAuthIT : public ::testing::Test {
protected:
    kit::TempDir folder;
    std::string path = folder.file("ui_password.dat");
    kit::LogCapture log{{"UiAuth"}};
    UiAuth auth;

    // Loads into the same auth object again, so one test can follow how a new file replaces the
    // state of the previous one.
    void loadRecord(const std::string& content)
    {
        folder.write("ui_password.dat", content);
        auth.load(path);
    }
};

TEST_F(UiAuthIT, LoadAcceptsWhatTheFileFormatAllows)
{
    struct Case {
        std::string content;
        bool accepted;
    };
    const std::string record = "pbkdf2$200000$" + kSalt + "$" + kHash200k;
    // Whitespace after the record is accepted, but a line break before it is not. Zero iterations
    // and an empty salt are refused even though the shape is right.
    const std::vector<Case> cases = {
        {record, true},
        {record + "\r\n", true},
        {record + " \t\n\n", true},
        {"pbkdf2$100000$" + kSalt + "$" + kHash100k, true},
        {"\n" + record, false},
        {"pbkdf2$0$" + kSalt + "$" + kHash200k, false},
        {"pbkdf2$200000$$" + kHash200k, false},
        {"not a record", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        // The log keeps growing over the rows, so each row compares with the count from before its
        // own load.
        const size_t warningsBefore = log.count("ui_password.dat is malformed");
        loadRecord(c.content);
        // The first refused row follows an accepted one on the same object, so a malformed file
        // must also drop the password loaded before it.
        EXPECT_EQ(auth.passwords().hasPassword(), c.accepted);
        EXPECT_EQ(auth.passwords().checkPassword("secret"), c.accepted);
        EXPECT_FALSE(auth.passwords().checkPassword("Secret"));
        EXPECT_EQ(log.count("ui_password.dat is malformed"), warningsBefore + (c.accepted ? 0 : 1));
    }
}

TEST_F(UiAuthIT, MissingOrEmptyFileMeansNoPasswordWithoutWarning)
{
    auth.load(path);
    EXPECT_FALSE(auth.passwords().hasPassword());
    // A file holding nothing but a line end counts as empty, not as malformed.
    loadRecord("\r\n");
    EXPECT_FALSE(auth.passwords().hasPassword());
    // No password set is not the same as an empty password: the empty text must not log anyone in.
    EXPECT_FALSE(auth.passwords().checkPassword(""));
    EXPECT_EQ(log.count("malformed"), 0u);
    EXPECT_TRUE(log.contains("No UI password set -- network access is REFUSED"));
}

TEST_F(UiAuthIT, UpperCaseStoredHashNeverMatches)
{
    std::string upper = kHash200k;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The record is well formed and therefore counts as a password, but the hash is compared with
    // its case, so nothing can match it.
    loadRecord("pbkdf2$200000$" + kSalt + "$" + upper);
    EXPECT_TRUE(auth.passwords().hasPassword());
    EXPECT_FALSE(auth.passwords().checkPassword("secret"));
}

TEST_F(UiAuthIT, SetPasswordWritesOneRecordWithMode0600)
{
    auth.load(path);
    ASSERT_TRUE(auth.setPassword("correct horse"));
    const std::string record = kit::readFileOrEmpty(path);
    // 14 characters up to the second $, 32 of salt, one $ and 64 of hash make 111, so no line end
    // is written.
    ASSERT_EQ(record.size(), 111u);
    int iterations = 0;
    std::string salt;
    std::string hash;
    ASSERT_TRUE(PasswordStore::parseRecord(record, iterations, salt, hash));
    EXPECT_EQ(record.substr(0, 14), "pbkdf2$200000$");
    EXPECT_EQ(iterations, 200000);
    EXPECT_EQ(salt.size(), 32u);
    EXPECT_EQ(hash, PasswordStore::pbkdf2Hex("correct horse", salt, 200000));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
    EXPECT_TRUE(auth.passwords().checkPassword("correct horse"));
    // Trailing whitespace is dropped from the file, never from a password that was typed.
    EXPECT_FALSE(auth.passwords().checkPassword("correct horse "));

    // The record survives a restart.
    auth.load(path);
    EXPECT_TRUE(auth.passwords().checkPassword("correct horse"));
}

TEST_F(UiAuthIT, PasswordChangesEndEverySession)
{
    auth.load(path);
    ASSERT_TRUE(auth.setPassword("one"));
    auth.sessions().add("token-a");
    // Shows that the session existed, so its absence below comes from the change of password.
    ASSERT_TRUE(auth.sessions().has("token-a"));
    ASSERT_TRUE(auth.setPassword("two"));
    EXPECT_FALSE(auth.sessions().has("token-a"));
    auth.sessions().add("token-b");
    ASSERT_TRUE(auth.setPassword(""));
    EXPECT_FALSE(auth.sessions().has("token-b"));
}

TEST_F(UiAuthIT, ClearingDeletesTheFileAndAMissingFileIsFine)
{
    auth.load(path);
    ASSERT_TRUE(auth.setPassword("x"));
    ASSERT_TRUE(std::filesystem::exists(path));
    ASSERT_TRUE(auth.setPassword(""));
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(auth.passwords().hasPassword());
    // The file is already gone here; clearing again still reports success.
    EXPECT_TRUE(auth.setPassword(""));
    EXPECT_TRUE(log.contains("UI password cleared -- login disabled"));
}

TEST_F(UiAuthIT, FailedPersistKeepsTheNewPasswordInMemoryOnly)
{
    // A path below a regular file cannot be created, even by root.
    const std::string blocker = folder.write("plain-file", "x");
    auth.load(blocker + "/ui_password.dat");
    // false speaks of the file alone. The new password is in force at once, but would not outlast
    // the process.
    EXPECT_FALSE(auth.setPassword("pw"));
    EXPECT_TRUE(auth.passwords().hasPassword());
    EXPECT_TRUE(auth.passwords().checkPassword("pw"));
    EXPECT_FALSE(log.contains("UI password set -- remote access now requires login"));
    EXPECT_TRUE(log.contains("persisting password failed: ") || log.contains("cannot open "));
}

TEST_F(UiAuthIT, NoPathMeansNothingCanBePersisted)
{
    // With an empty path a careless write would land in the working folder, so the test moves into
    // an empty one and looks there afterwards.
    kit::TempDir cwd;
    const std::string before = std::filesystem::current_path();
    std::filesystem::current_path(cwd.path());
    auth.load("");
    EXPECT_FALSE(auth.setPassword("pw"));
    auth.sessions().add("a-token"); // kept in memory alone
    EXPECT_TRUE(auth.sessions().has("a-token"));
    // The checks above are EXPECT and not ASSERT, so a failed one still reaches this line and the
    // working folder is put back before cwd is removed.
    std::filesystem::current_path(before);
    EXPECT_TRUE(std::filesystem::is_empty(cwd.path())) << "no file of the sessions in the working folder";
}

} // namespace

namespace {

constexpr std::int64_t kHourNs = 3600LL * 1'000'000'000;

// Sessions kept in a file across a restart: the table of the next run has a monotonic clock
// of its own (a reboot starts it again), and only the wall clock carries the limits over.
TEST_F(UiAuthIT, SessionsOutliveARestartWithTheirLimitsOnTheWallClock)
{
    const std::string file = folder.file("ui_sessions.dat");
    // In nanoseconds this is 7.2e18, still below the 64-bit limit of about 9.2e18; a much larger
    // start would overflow.
    std::int64_t wall = 2'000'000 * kHourNs;
    // Each call stands for one run of the program: a new table on the same file. Its first clock
    // is the given start plus wall, so both clocks advance together but differ by another offset
    // in each run. wall is captured by reference and must outlive the tables.
    const auto run = [&](std::int64_t monotonicStart) {
        auto monotonic = std::make_shared<std::int64_t>(monotonicStart);
        auto table = std::make_unique<SessionTable>([monotonic, &wall] { return *monotonic + wall; },
                                                    SessionTable::Limits{}, [&wall] { return wall; });
        table->open(file, "tag-1");
        return table;
    };
    const std::int64_t login = wall;
    {
        auto first = run(5 * kHourNs);
        first->add("busy");
        first->add("quiet");
        first->add("logged-out");
        first->end("logged-out");
    }
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string stored = kit::readFile(file);
    for (const char* token : {"busy", "quiet"})
        EXPECT_EQ(stored.find(token), std::string::npos) << "tokens are kept only as their digests";
    EXPECT_FALSE(std::filesystem::exists(file + ".tmp"));

    // 11 h stays below the idle limit of 12 h. Asking for "busy" counts as a use and renews it;
    // "quiet" is left out here, because asking would renew it too.
    wall += 11 * kHourNs;
    {
        auto second = run(0);
        EXPECT_TRUE(second->has("busy")) << "within 12 h of its last use";
        EXPECT_FALSE(second->has("logged-out")) << "a logout is kept too";
        EXPECT_FALSE(second->has("never-issued"));
    }
    // Now 12 h and 1 ns after the login: just too long for "quiet", while "busy" was used 1 h and
    // 1 ns ago.
    wall += kHourNs + 1;
    {
        auto third = run(7 * kHourNs);
        EXPECT_FALSE(third->has("quiet")) << "12 h idle across the restart";
        EXPECT_TRUE(third->has("busy"));
    }
    // Steps of 11 h keep the session from going idle. They end at 166 h and 1 ns after the login,
    // since one more would pass 168 h.
    while (wall + 11 * kHourNs < login + 168 * kHourNs) {
        wall += 11 * kHourNs;
        ASSERT_TRUE(run(wall % (3 * kHourNs))->has("busy")) << (wall - login) / kHourNs << " h after the login";
    }
    // The last use was under 2 h ago, so the idle limit cannot be what ends the session here.
    wall = login + 168 * kHourNs;
    EXPECT_FALSE(run(0)->has("busy")) << "7 days after the login, however busy";

    // Sessions opened under another password are none; ending them all empties the file.
    {
        auto first = run(0);
        // The table stays open while another reads the file, so add must write at once and not
        // wait for the destructor.
        first->add("fresh");
        EXPECT_TRUE(run(0)->has("fresh"));
        auto other = std::make_unique<SessionTable>([&wall] { return wall; }, SessionTable::Limits{}, [&wall] { return wall; });
        other->open(file, "tag-2");
        EXPECT_FALSE(other->has("fresh"));
        EXPECT_FALSE(run(0)->has("fresh")) << "opening under another password dropped them from the file";
    }
}

// A file that was damaged, cut short or written by hand gives no session and no failure;
// the lines that still read are kept.
TEST_F(UiAuthIT, ADamagedSessionsFileGivesNoSession)
{
    const std::string file = folder.file("ui_sessions.dat");
    std::int64_t wall = 1000 * kHourNs;
    const auto clock = [&wall] { return wall; };
    SessionTable writer(clock, SessionTable::Limits{}, clock);
    writer.open(file, "tag");
    writer.add("kept");
    // Read while the writer is still open, as the sound content from which the damaged ones are
    // made.
    const std::string good = kit::readFile(file);
    // In turn: empty, a foreign line, the first line without its end, the sound file with bad
    // lines added, and three zero bytes. The last needs its length given, as the text would
    // otherwise end at the first zero.
    for (const std::string& content : {std::string(), std::string("garbage\n"), good.substr(0, good.find('\n')),
                                       good + "not a line\n" + std::string(64, 'f') + " x y\n", std::string("\0\0\0", 3)}) {
        SCOPED_TRACE(content);
        kit::writeFile(file, content);
        SessionTable reader(clock, SessionTable::Limits{}, clock);
        reader.open(file, "tag");
        // Among these contents just the one with added lines is longer than the sound file. A new,
        // longer row would have to hold the good line as well.
        EXPECT_EQ(reader.has("kept"), content.size() > good.size()) << "only the file with the good line keeps it";
    }
}

// The login state keeps its sessions beside the password file: a restart keeps a session, a
// password changed outside the program (the file replaced by hand) ends it, and so does one
// set through the program.
TEST_F(UiAuthIT, ARestartKeepsTheSessionsOfThePasswordInForce)
{
    auth.load(path);
    ASSERT_TRUE(auth.setPassword("one"));
    auth.sessions().add("screen");
    {
        // A new object knows nothing but what the files hold, which is what a restart leaves.
        UiAuth restarted;
        restarted.load(path);
        EXPECT_TRUE(restarted.sessions().has("screen"));
    }
    // A valid record for "secret", so the password in force is no longer the "one" that "screen"
    // was opened under.
    folder.write("ui_password.dat", "pbkdf2$200000$" + kSalt + "$" + kHash200k);
    {
        UiAuth restarted;
        restarted.load(path);
        EXPECT_FALSE(restarted.sessions().has("screen")) << "another password's session";
        restarted.sessions().add("screen-2");
        ASSERT_TRUE(restarted.setPassword("two"));
    }
    // Reads the files once more, to see that the end of "screen-2" reached the disk and not just
    // the memory of the object before.
    UiAuth restarted;
    restarted.load(path);
    EXPECT_FALSE(restarted.sessions().has("screen-2"));
}

} // namespace
