// Every file route refuses paths outside the archive roots, however the path is spelled.
#include "kit/ArchiveFixture.h"
#include "kit/LogCapture.h"
#include "kit/MediaArchiveServer.h"

#include <gtest/gtest.h>

namespace {

using kit::ArchiveFixture;

const std::string kDay = "2026-03-29";

// A route that serves files, with the exact body of its 404 answer.
struct Route {
    std::string path;
    std::string refusal;
};
// The media and waveform routes word their refusals differently, so the text is kept for each
// route. A new file route belongs in this list to be covered by the tests below.
const std::vector<Route> kFileRoutes = {
    {"/api/audio/segment", "Audio file not found"},
    {"/api/video/segment", "Audio file not found"},
    {"/api/media/segment", "Audio file not found"},
    {"/api/audio/waveform", "File not found"},
    {"/api/waveform", "File not found"},
};

class ArchiveContainmentIT : public ::testing::Test {
protected:
    // This has to be the first member: the ones below ask its archive for folders and create files
    // there while the fixture is being built.
    kit::MediaArchiveServer web;
    std::string archive = web.archive.archiveDir();
    std::string root = web.archive.channelRoot("ch1");
    std::string segment = ArchiveFixture::addSegment(root, kDay, "10-00-00.mp3", 100);
    std::string secret = ArchiveFixture::addFile(web.archive.scratch("outside"), "secret.mp3", 100);

    void SetUp() override
    {
        // The outside file gets a side file too, so that a waveform route that let the path
        // through would find data beside it.
        ArchiveFixture::addFile(web.archive.scratch("outside"), "secret.mp3.dat", 24);
        ArchiveFixture::addFile(web.archive.scratch("archive2"), "x.mp3", 10); // shares the root's prefix
        // This has the name of a proper segment, so a name check alone would not keep it out.
        ArchiveFixture::addFile(web.archive.scratch("outside"), "10-00-00.mp3", 10);
        // The two links test containment at both levels: the last part of the path, and a folder
        // on the way to it.
        ArchiveFixture::makeSymlink(secret, root + "/" + kDay + "/link.mp3");
        ArchiveFixture::makeSymlink(web.archive.scratch("outside"), root + "/escape");
    }

    // Every route refuses the raw query (given as sent, already encoded).
    void expectRefused(const std::string& query) const
    {
        // Checking the exact text as well as the status keeps the answer for an outside file equal
        // to the one for a missing file, so it does not tell whether the file exists.
        for (const Route& route : kFileRoutes) {
            const HttpReply reply = web.client.get(route.path + "?" + query);
            EXPECT_EQ(reply.status, 404) << route.path << "?" << query;
            EXPECT_EQ(reply.body, route.refusal) << route.path << "?" << query;
        }
    }
};

TEST_F(ArchiveContainmentIT, PathsOutsideTheRootsAreRefused)
{
    const std::string outside = web.archive.scratch("outside");
    // The query strings are sent raw, so the encoded ones reach the server as written. "%252e"
    // decodes once to "%2e", which is an ordinary name and not a dot. "%5c" becomes a backslash,
    // which on Linux is a character of a name and no separator, so those paths lead nowhere.
    const std::vector<std::string> queries = {
        "path=" + secret,
        "path=/etc/passwd",
        "path=" + root + "/../../outside/secret.mp3",
        "path=" + root + "/" + kDay + "/../../../outside/secret.mp3",
        "path=" + root + "/" + kDay + "/link.mp3",         // a link inside that leads out
        "path=" + root + "/escape/secret.mp3",             // through a linked folder
        "path=" + web.archive.scratch("archive2/x.mp3"),   // the root's name as a prefix
        "path=" + root + "%2f..%2f..%2foutside%2fsecret.mp3",
        "path=" + root + "/%2e%2e/%2e%2e/outside/secret.mp3",
        "path=" + root + "/%2E%2E/%2E%2E/outside/secret.mp3",
        "path=" + root + "/%252e%252e/%252e%252e/outside/secret.mp3", // decoded once: no such name
        "path=%2fetc%2fpasswd",
        "path=" + root + "/" + kDay + "/10-00-00.mp3%00/../../../../outside/secret.mp3",
        "path=" + segment + "%00.txt", // no name holds a NUL byte
        "path=" + root + "/" + kDay + "/..%5c..%5c..%5coutside%5csecret.mp3",
        "path=" + root + "\\..\\..\\outside\\secret.mp3",
        "path=" + segment + "&path=" + secret, // the last occurrence wins
        "path=outside/secret.mp3",            // relative to the service's folder
        "path=" + root,                       // a folder, not a file
        "path=" + archive,
        "path=" + root + "/" + kDay,
    };
    for (const std::string& query : queries)
        expectRefused(query);
}

TEST_F(ArchiveContainmentIT, FilesInsideARootThatAreNoSegmentsAreRefused)
{
    const std::string day = root + "/" + kDay;
    // These lie in a proper date folder, so only their names can be the reason for the refusal.
    // "a.MP3" shows that the upper-case extension is not taken for "mp3".
    for (const char* name : {"noextension", "notes.txt", "a.MP3", "10-00-00.mp3.tmp", "settings.json", "secret.key"})
        ArchiveFixture::addFile(day, name, 10);
    ArchiveFixture::addFile(root + "/odd.ts", "plain", 10);
    // This and the next file have a valid segment name but the wrong depth: a segment must lie
    // directly in a date folder of the channel's root.
    ArchiveFixture::addFile(root, "10-00-00.mp3", 10);                 // beside the date folders
    ArchiveFixture::addFile(root + "/" + kDay + "/sub", "10-00-00.mp3", 10); // below a date folder
    ArchiveFixture::addFile(archive, "settings.json", 10);
    const std::vector<std::string> queries = {
        day + "/noextension", day + "/notes.txt", day + "/a.MP3", day + "/10-00-00.mp3.tmp", day + "/settings.json",
        day + "/secret.key", root + "/odd.ts/plain", root + "/10-00-00.mp3", day + "/sub/10-00-00.mp3",
        archive + "/settings.json",
    };
    for (const std::string& path : queries)
        expectRefused("path=" + path);
    // A side file is no segment, and the waveform route serves it only for its segment.
    const std::string side = ArchiveFixture::addFile(day, "10-00-00.mp3.dat", 24);
    EXPECT_EQ(web.getPath("/api/media/segment", side).status, 404);
    EXPECT_EQ(web.getPath("/api/waveform", side).status, 404);
    // The same route succeeds for the segment itself, so the refusal just above is due to the side
    // file being asked for by its own path.
    EXPECT_EQ(web.getPath("/api/waveform", segment).status, 200);
}

TEST_F(ArchiveContainmentIT, TheSameFileSpelledOtherwiseInsideIsServed)
{
    // The spellings differ by "." parts, doubled slashes and encoded slashes, and all resolve to
    // the one segment. In the last row an outside path comes first and the segment second. It is
    // served because the last occurrence counts, the reverse of the refused query in the test
    // above.
    for (const std::string& query : {
             "path=" + segment,
             "path=" + root + "/./" + kDay + "/10-00-00.mp3",
             "path=" + root + "//" + kDay + "//10-00-00.mp3",
             "path=" + root + "%2f" + kDay + "%2f10-00-00.mp3",
             "path=" + segment + "&path=" + segment,
             "path=" + secret + "&path=" + segment,
         }) {
        const HttpReply reply = web.client.get("/api/media/segment?" + query);
        EXPECT_EQ(reply.status, 200) << query;
        EXPECT_EQ(reply.body.size(), 100u) << query;
    }
}

TEST_F(ArchiveContainmentIT, ABadQueryIsWarnedAndCountsAsNoPath)
{
    kit::LogCapture api({"Api"});
    for (const Route& route : kFileRoutes) {
        // A valid path follows the broken escape, yet none of it is used: the answer is 400 for a
        // missing parameter, not 404 for a file that was not found.
        const HttpReply reply = web.client.get(route.path + "?path=%zz" + segment);
        EXPECT_EQ(reply.status, 400) << route.path;
        EXPECT_EQ(reply.body, "Missing path parameter") << route.path;
    }
    // One warning for each route, five in all.
    EXPECT_EQ(api.count("Bad query string on /api/"), kFileRoutes.size());
}

TEST(ArchiveRootContainmentIT, ARootArchiveFolderOrRecordingPathServesNothing)
{
    // With "/" as a root, every file on the machine would lie inside the archive. The second
    // channel spells the same folder as "/tmp/../", which a plain text comparison with "/" would
    // miss. The last argument makes the archive folder "/" too.
    kit::MediaArchiveServer web(R"({"ch1": {"enabled": false, "recordingPath": "/"},
                                    "ch2": {"enabled": false, "recordingPath": "/tmp/../"}})",
                                "/");
    kit::LogCapture api({"Api"});
    const std::string inside = ArchiveFixture::addSegment(web.archive.channelRoot("ch1"), kDay, "10-00-00.mp3", 10);
    for (const Route& route : kFileRoutes) {
        // Besides a system file and the service's own settings, this asks for a properly named
        // segment in a date folder. It is refused as well, because an ignored root serves nothing
        // at all.
        for (const std::string& path : {std::string("/etc/passwd"), inside, web.server.dataDir() + "/settings.json"}) {
            const HttpReply reply = web.getPath(route.path, path);
            EXPECT_EQ(reply.status, 404) << route.path << " " << path;
            EXPECT_EQ(reply.body, route.refusal) << route.path << " " << path;
        }
    }
    // The warning names the path as configured, not as resolved. At least one is expected for each
    // route, and more are allowed because each route is asked three times.
    EXPECT_GE(api.count("Ignoring channel 'ch1' recordingPath '/' as an archive root"), kFileRoutes.size());
    EXPECT_GE(api.count("Ignoring channel 'ch2' recordingPath '/tmp/../' as an archive root"), kFileRoutes.size());
}

} // namespace
