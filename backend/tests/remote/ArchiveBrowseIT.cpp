// The archive browsing routes over real HTTP on 127.0.0.1: days and segments of a generated
// archive, and the server's folder browser.
#include "core/TextUtil.h"
#include "kit/ArchiveFixture.h"
#include "kit/LogCapture.h"
#include "kit/MediaArchiveServer.h"
#include "kit/TempDir.h"
#include "platform/MountPoints.h"

#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

namespace {

namespace fs = std::filesystem;
using kit::ArchiveFixture;

// Parses a reply that should be a JSON array. Text that does not parse, or whose top level is
// something else, makes the library throw and gives null, so callers can ASSERT on the result and
// print the body.
Poco::JSON::Array::Ptr jsonArray(const HttpReply& reply)
{
    try {
        return Poco::JSON::Parser().parse(reply.body).extract<Poco::JSON::Array::Ptr>();
    } catch (...) {
        return nullptr;
    }
}

// Collects the elements themselves, or the named member of each object when a member is given. A
// null array gives an empty list, so a bad reply shows up as a failed comparison instead of a
// crash.
std::vector<std::string> texts(const Poco::JSON::Array::Ptr& array, const std::string& member = "")
{
    std::vector<std::string> out;
    for (size_t i = 0; array && i < array->size(); ++i)
        out.push_back(member.empty() ? array->getElement<std::string>(static_cast<unsigned>(i))
                                     : array->getObject(static_cast<unsigned>(i))->getValue<std::string>(member));
    return out;
}

class SegmentListingIT : public ::testing::Test {
protected:
    // Two channels let the tests see whether an answer comes from the right one. This member has
    // to stay above root, which is taken from its archive.
    kit::MediaArchiveServer web{R"({"ch1": {"enabled": false}, "other": {"enabled": false}})"};
    std::string root = web.archive.channelRoot("ch1");
};

TEST_F(SegmentListingIT, DaysNewestFirstWithTheirCounts)
{
    // The days are created out of order, so newest first must come from the listing. The empty
    // folder of 2026-03-29 still appears, with a count of 0.
    ArchiveFixture::addMixedDay(root, "2026-03-28");
    ArchiveFixture::addHours(root, "2026-03-30", "mp3", {0, 1, 2}, 10);
    ArchiveFixture::makeFolder(root + "/2026-03-29");
    const HttpReply reply = web.client.get("/api/segments/dates?channel=ch1");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("Content-Type"), "application/json");
    EXPECT_EQ(reply.body, R"([{"date":"2026-03-30","segmentCount":3},{"date":"2026-03-29","segmentCount":0},)"
                          R"({"date":"2026-03-28","segmentCount":5}])");
}

TEST_F(SegmentListingIT, SegmentsOfADayWithTheirFields)
{
    const std::vector<std::string> names = ArchiveFixture::addMixedDay(root, "2026-03-28");
    const HttpReply reply = web.client.get("/api/segments/list?channel=ch1&date=2026-03-28");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("Content-Type"), "application/json");
    const auto list = jsonArray(reply);
    ASSERT_TRUE(list) << reply.body;
    std::vector<std::string> files;
    // The listing gives full paths. Comparing their file names with the names returned by the
    // fixture checks both the set and the order of the segments.
    for (const std::string& path : texts(list, "path"))
        files.push_back(fs::path(path).filename().string());
    EXPECT_EQ(files, names);
    // The keys of each object in sorted order, as the web UI reads them.
    const std::string ts = root + "/2026-03-28/10-00-00.ts";
    // The object is searched as raw text because parsing would hide the order of its keys, the
    // number formats and any additional member.
    EXPECT_NE(reply.body.find(R"({"date":"2026-03-28","durationSeconds":3600,"format":"ts","isVideo":true,"path":")"
                              + ts + R"(","segment":"2026-03-28/10-00-00.ts","sizeBytes":3000,"time":"10-00-00"})"),
              std::string::npos)
        << reply.body;
    // The second entry, 11-30-00, stands for the segments without video.
    const auto mp3 = list->getObject(1);
    EXPECT_EQ(mp3->getValue<std::string>("format"), "mp3");
    EXPECT_EQ(mp3->getValue<std::string>("time"), "11-30-00");
    EXPECT_EQ(mp3->getValue<std::int64_t>("sizeBytes"), 500);
    EXPECT_FALSE(mp3->getValue<bool>("isVideo"));
}

// The length comes from the audio in the file, not from the name: a segment that stopped
// early is as short as its audio, and one whose content cannot be read says 0.
TEST_F(SegmentListingIT, EachSegmentSaysHowLongItsAudioIs)
{
    // One segment to create, with the length that the listing must report for it.
    struct Case {
        std::string time;
        std::string format; // empty: bytes that are no audio
        std::string ext;
        double seconds;
        double tolerance;
    };
    // PCM lengths are exact to the millisecond. Compressed audio comes in whole frames, about 26
    // ms each for MP3 at 44100 Hz, and may be padded, hence 0.1 s. The two rows without audio have
    // tolerance 0, so only an exact 0 passes.
    const std::vector<Case> cases = {
        {"10-00-00", "pcm16", "wav", 3.5, 0.001},
        {"10-05-00", "float", "wav", 2.25, 0.001},
        {"11-00-00", "mp3", "mp3", 3.5, 0.1},
        {"12-00-00", "mp2", "mp2", 2.0, 0.1},
        {"13-00-00", "ogg", "ogg", 3.0, 0.1},
        {"14-00-00", "", "mp3", 0, 0},
        {"15-00-00", "", "wav", 0, 0},
    };
    for (const Case& c : cases) {
        // Rows without a format become files of 5000 bytes with an audio extension, the others
        // real recordings of the given length.
        if (c.format.empty())
            ArchiveFixture::addSegment(root, "2026-04-01", c.time + "." + c.ext, 5000);
        else
            ArchiveFixture::addRecording(root + "/2026-04-01", c.time + "." + c.ext, c.format, c.seconds, 44100, 2);
    }
    const auto list = jsonArray(web.client.get("/api/segments/list?channel=ch1&date=2026-04-01"));
    ASSERT_TRUE(list);
    // Keyed by time, which is different in each row, so this test does not depend on the order of
    // the listing.
    std::map<std::string, double> durations;
    for (unsigned i = 0; i < list->size(); ++i)
        durations[list->getObject(i)->getValue<std::string>("time")] = list->getObject(i)->getValue<double>("durationSeconds");
    for (const Case& c : cases) {
        // This check must come first: operator[] would insert 0 for a segment that was not listed,
        // and the rows expecting 0 would then pass.
        ASSERT_TRUE(durations.count(c.time)) << c.time;
        EXPECT_NEAR(durations[c.time], c.seconds, c.tolerance) << c.time << "." << c.ext;
    }
}

// Links that stay inside the channel's root are listed; a linked day or segment whose real
// place lies outside it is not named at all (the media routes refuse it as well).
TEST_F(SegmentListingIT, ListingsFollowNoLinkOutOfTheRoot)
{
    kit::TempDir outside;
    ArchiveFixture::addHours(outside.path(), "2026-03-29", "mp3", {0, 1}, 10);
    const std::string foreign = ArchiveFixture::addFile(outside.path(), "secret.mp3", 10);
    ArchiveFixture::addHours(root, "2026-03-30", "mp3", {0, 1}, 10);
    // The four links cover both levels and both directions: a day and a segment that lead out,
    // then a day and a segment that stay inside.
    ArchiveFixture::makeSymlink(outside.path() + "/2026-03-29", root + "/2026-03-29");
    ArchiveFixture::makeSymlink(foreign, root + "/2026-03-30/02-00-00.mp3");
    ArchiveFixture::makeSymlink(root + "/2026-03-30", root + "/2026-03-31"); // stays inside
    ArchiveFixture::makeSymlink(root + "/2026-03-30/00-00-00.mp3", root + "/2026-03-30/03-00-00.mp3");

    // 2026-03-30 counts 3: its two files and the inner link 03-00-00, but not 02-00-00, which
    // leads out. 2026-03-31 is a link to that day and so has the same count. The linked day
    // 2026-03-29 is missing altogether.
    EXPECT_EQ(web.client.get("/api/segments/dates?channel=ch1").body,
              R"([{"date":"2026-03-31","segmentCount":3},{"date":"2026-03-30","segmentCount":3}])");
    EXPECT_EQ(texts(jsonArray(web.client.get("/api/segments/list?channel=ch1&date=2026-03-30")), "time"),
              (std::vector<std::string>{"03-00-00", "01-00-00", "00-00-00"}));
    // Asking for the outside day by its name gets no further than the list of dates does.
    EXPECT_EQ(web.client.get("/api/segments/list?channel=ch1&date=2026-03-29").body, "[]");
    // Without a date the segments of all days are listed, so this path through the listing needs
    // the same check: three entries for each of the two days.
    const auto all = texts(jsonArray(web.client.get("/api/segments/list?channel=ch1")), "date");
    EXPECT_EQ(all, (std::vector<std::string>{"2026-03-31", "2026-03-31", "2026-03-31", "2026-03-30", "2026-03-30",
                                             "2026-03-30"}));
}

TEST_F(SegmentListingIT, AllDaysStopAtAHundred)
{
    // Six days of 20 segments make 120, more than the limit.
    for (int day = 1; day <= 6; ++day)
        ArchiveFixture::addHours(root, "2026-03-0" + std::to_string(day), "wav", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11,
                                                                                   12, 13, 14, 15, 16, 17, 18, 19},
                                 1, false);
    const auto list = jsonArray(web.client.get("/api/segments/list?channel=ch1"));
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 100u);
    EXPECT_EQ(list->getObject(0)->getValue<std::string>("date"), "2026-03-06");
    EXPECT_EQ(list->getObject(0)->getValue<std::string>("time"), "19-00-00");
    // With the newest first, 100 entries cover five whole days, from 2026-03-06 back to
    // 2026-03-02. The last entry is therefore the earliest hour of 2026-03-02, and the 20 segments
    // of 2026-03-01 are dropped.
    EXPECT_EQ(list->getObject(99)->getValue<std::string>("date"), "2026-03-02");
    EXPECT_EQ(list->getObject(99)->getValue<std::string>("time"), "00-00-00");
}

TEST_F(SegmentListingIT, QueryParametersAndAnswersWithoutAnArchive)
{
    // The channels hold different numbers of segments, one in ch1 and two in the other, so the
    // number of entries tells which channel answered.
    ArchiveFixture::addHours(root, "2026-03-28", "mp3", {5}, 10);
    ArchiveFixture::addHours(web.archive.channelRoot("other"), "2026-03-28", "mp3", {6, 7}, 10);
    kit::LogCapture api({"Api"});
    struct Case {
        std::string target;
        size_t entries;
    };
    // Each request is answered with status 200 and an array, even if the channel is unknown or the
    // query cannot be decoded. In the row with encoded slashes, following the date as a path would
    // reach the two segments of the other channel, so 0 entries shows that it is not followed.
    const std::vector<Case> cases = {
        {"/api/segments/dates", 0},
        {"/api/segments/dates?channel=", 0},
        {"/api/segments/dates?channel=nosuch", 0},
        {"/api/segments/dates?channel=other&channel=ch1", 1}, // the last occurrence wins
        {"/api/segments/dates?Channel=ch1", 0},               // names are compared exactly
        {"/api/segments/dates?channel=%zz", 0},
        {"/api/segments/list?channel=ch1", 1},
        {"/api/segments/list?channel=other", 2},
        {"/api/segments/list?channel=ch1&date=2026-03-27", 0},
        {"/api/segments/list?channel=ch1&date=..%2f..%2fother%2f2026-03-28", 0}, // read as a plain name
        {"/api/segments/list?channel=ch1&date=2026-03-28&date=", 1},
        {"/api/segments/list?date=2026-03-28", 0},
        {"/api/segments/list?channel=ch1&date=%zz", 0},
    };
    for (const Case& c : cases) {
        const HttpReply reply = web.client.get(c.target);
        EXPECT_EQ(reply.status, 200) << c.target;
        const auto list = jsonArray(reply);
        ASSERT_TRUE(list) << c.target << ": " << reply.body;
        EXPECT_EQ(list->size(), c.entries) << c.target;
    }
    // One warning for each of the two targets with the broken escape %zz. Unknown channels and
    // empty values are not warned about in this way.
    EXPECT_EQ(api.count("Bad query string on /api/segments/"), 2u);
}

TEST(SegmentListingNoArchiveIT, WithoutSettingsEveryListIsEmpty)
{
    WebTestServer::Options options;
    options.withEngine = false;
    options.withSettings = false;
    WebTestServer server(options);
    HttpTestClient client(server.port());
    // Both routes have to answer with an empty array rather than an error when there are no
    // settings to find a channel in.
    for (const std::string target : {"/api/segments/dates?channel=ch1", "/api/segments/list?channel=ch1"}) {
        const HttpReply reply = client.get(target);
        EXPECT_EQ(reply.status, 200) << target;
        EXPECT_EQ(reply.body, "[]") << target;
    }
}

class FolderBrowserIT : public ::testing::Test {
protected:
    kit::MediaArchiveServer web;
    std::string tree = web.archive.scratch("tree");

    // Sends the path through the browse route, checks the status and content type and returns the
    // parsed body. The status is an expectation only, so the test goes on after a mismatch, and
    // callers check the result for null before using it.
    Poco::JSON::Object::Ptr browse(const std::string& path, int status = 200) const
    {
        const HttpReply reply = web.getPath("/api/browse/dir", path);
        EXPECT_EQ(reply.status, status) << path;
        EXPECT_EQ(reply.header("Content-Type"), "application/json") << path;
        return reply.json();
    }
};

TEST_F(FolderBrowserIT, AFolderListsItsVisibleSubfoldersInByteOrder)
{
    // In UTF-8 the first bytes are Z 0x5A, _ 0x5F, a 0x61 and Ä 0xC3. Byte order thus puts "Zeta"
    // before "alpha" and "Ärger" last, whatever the locale. The name with a leading dot is left
    // out.
    for (const std::string name : {"alpha", "Zeta", "beta gamma", ".hidden", "_under", "Ärger"})
        ArchiveFixture::makeFolder(tree + "/" + name);
    ArchiveFixture::addFile(tree, "file.wav", 10);
    // A link to a folder is listed like a folder. The one without a target cannot be examined, so
    // it is skipped with a log line and does not fail the whole listing.
    ArchiveFixture::makeSymlink(tree + "/alpha", tree + "/linked");
    ArchiveFixture::makeSymlink(tree + "/nothing", tree + "/dangling");
    kit::LogCapture api({"Api"});

    const auto answer = browse(tree);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->getValue<std::string>("current"), tree + "/");
    EXPECT_EQ(answer->getValue<std::string>("parent"), web.archive.scratch(""));
    EXPECT_EQ(texts(answer->getArray("dirs")),
              (std::vector<std::string> {"Zeta", "_under", "alpha", "beta gamma", "linked", "Ärger"}));
    EXPECT_FALSE(answer->has("error"));
    EXPECT_EQ(api.count("Skipping unreadable directory entry: "), 1u) << "the dangling link";

    // Another spelling of the same folder answers its folder form.
    const auto again = browse(tree + "/alpha/../");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->getValue<std::string>("current"), tree + "/");
    EXPECT_EQ(browse(tree + "/alpha")->getValue<std::string>("parent"), tree + "/");
}

TEST_F(FolderBrowserIT, TheRootHasNoParent)
{
    const auto answer = browse("/");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->getValue<std::string>("current"), "/");
    // An empty parent marks the top. As a path, the empty text asks for the list of storage mount
    // points.
    EXPECT_EQ(answer->getValue<std::string>("parent"), "");
    const std::vector<std::string> dirs = texts(answer->getArray("dirs"));
    EXPECT_NE(std::find(dirs.begin(), dirs.end(), "tmp"), dirs.end());
    EXPECT_TRUE(std::is_sorted(dirs.begin(), dirs.end()));
}

TEST_F(FolderBrowserIT, WithoutAPathTheStorageMountPointsAreListed)
{
    const auto answer = browse("");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->getValue<std::string>("current"), "");
    EXPECT_EQ(answer->getValue<std::string>("parent"), "");
    const std::vector<std::string> roots = texts(answer->getArray("dirs"));
    ASSERT_FALSE(roots.empty());
    EXPECT_NE(std::find(roots.begin(), roots.end(), "/"), roots.end());
    // The mount table is read here as well, so the test holds on machines with different mounts
    // and needs no fixed list.
    const auto mounts = platform::readMountPoints();
    for (const std::string& root : roots) {
        EXPECT_EQ(root.back(), '/') << root;
        // The listed roots end in a slash but the lookup takes the path without it, so it is cut
        // off. "/" is kept whole, as cutting would leave an empty path.
        EXPECT_NE(platform::storageKindOf(mounts, root == "/" ? root : root.substr(0, root.size() - 1)),
                  platform::FileSystemKind::Kernel)
            << root;
        // A folder can appear several times in the mount table when something is mounted over it,
        // but it may be offered only once.
        EXPECT_EQ(std::count(roots.begin(), roots.end(), root), 1) << root;
    }
    // Kernel file systems hold no recordings and are kept out of the list.
    for (const std::string kernel : {"/proc/", "/sys/", "/dev/", "/dev/pts/"})
        EXPECT_EQ(std::find(roots.begin(), roots.end(), kernel), roots.end()) << kernel;
    // The same answer for an unreadable query.
    const HttpReply bad = web.client.get("/api/browse/dir?path=%zz");
    EXPECT_EQ(bad.status, 200);
    ASSERT_TRUE(bad.json());
    EXPECT_EQ(texts(bad.json()->getArray("dirs")), roots);
}

TEST_F(FolderBrowserIT, OnlyLocalStorageCanBeBrowsed)
{
    ArchiveFixture::makeFolder(tree);
    // This link has a path on local storage but a target in /proc, so the refusal must depend on
    // the resolved place.
    ArchiveFixture::makeSymlink("/proc", tree + "/proc-link");
    kit::LogCapture api({"Api"});
    // The list mixes kernel file systems, relative paths, a double leading slash, and share and
    // drive spellings with backslashes. "/proc/nothing/below" does not exist but still gets 403,
    // so the kind of storage is decided before existence.
    const std::vector<std::string> refused = {"/proc", "/proc/self", "/sys", "/sys/fs", "/dev", "/proc/nothing/below",
                                              "relative", "tmp", ".", "//tmp", "\\\\server\\share", "C:\\Users",
                                              tree + "/proc-link"};
    for (const std::string& path : refused) {
        const HttpReply reply = web.getPath("/api/browse/dir", path);
        EXPECT_EQ(reply.status, 403) << path;
        EXPECT_EQ(reply.header("Content-Type"), "application/json") << path;
        EXPECT_EQ(reply.errorText(), "Only local drives can be browsed") << path;
        // The log holds the escaped form of the path, so the same escaping is applied here. The
        // closing quote keeps "/proc" from matching the line for "/proc/self".
        EXPECT_EQ(api.count("Refusing to browse non-local path '" + escapeForLog(path) + "'"), 1u) << path;
    }
}

TEST_F(FolderBrowserIT, AFileOrAMissingFolderIsNotFound)
{
    const std::string file = ArchiveFixture::addFile(tree, "file.wav", 10);
    // A file, a missing folder, one with missing parents and a path below a file all get the same
    // answer.
    for (const std::string& path : {file, tree + "/missing", tree + "/missing/deeper/", file + "/below"}) {
        // Not found is reported with status 200, the default that browse expects, and an error
        // member. That is the only member, so the client gets no current, parent or dirs with it.
        const auto answer = browse(path);
        ASSERT_TRUE(answer) << path;
        EXPECT_EQ(answer->getValue<std::string>("error"), "Directory not found") << path;
        EXPECT_EQ(answer->size(), 1u) << path;
    }
}

} // namespace
