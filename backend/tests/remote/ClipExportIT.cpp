// GET /api/export over real HTTP on 127.0.0.1 with the real router: the checks in their
// order and their answers, the kinds and download names, the exact length of every clip, and
// a client that leaves in the middle of one.
#include "archive/ArchiveManager.h"
#include "kit/ArchiveFixture.h"
#include "kit/LogCapture.h"
#include "kit/MediaArchiveServer.h"

#include <Poco/URI.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

namespace {

using kit::ArchiveFixture;

// Sends export requests to a running web server and compares status, headers and body with tables
// of expected answers. Query strings are built by two helpers, and the fixture supplies a server,
// a log capture and one short recording that the tests share. Successful downloads are checked
// byte for byte against a clip cut directly through an ArchiveManager on the same settings, so the
// HTTP layer is measured against the cutter. The last test drops a connection halfway and then
// uses the same server again.
const std::string kDay = "2026-05-01";

// Escapes the characters that would otherwise end or split a query value, so a path holding "a&b"
// travels as "a%26b" and arrives as one sourcePath. Slashes are not in the list and stay readable.
std::string encoded(const std::string& text)
{
    std::string out;
    Poco::URI::encode(text, "?#&+=;", out);
    return out;
}

// The times are appended exactly as given, not encoded or checked, so that broken values such as
// "startSecs=&endSecs=1" reach the route unchanged. With empty times no stray "&" is left at the
// end.
std::string exportTarget(const std::string& path, const std::string& times)
{
    return "/api/export?sourcePath=" + encoded(path) + (times.empty() ? "" : "&" + times);
}

// The members depend on their order of declaration: the log capture exists before the server
// starts, and root, day and wav are each built from the one before. On teardown the server goes
// first, while the capture still listens.
class ClipExportIT : public ::testing::Test {
protected:
    kit::LogCapture log{{"Api"}};
    kit::MediaArchiveServer web;
    std::string root = web.archive.channelRoot("ch1");
    std::string day = root + "/" + kDay;
    // Three seconds starting at 10:00:00. Selections in the tests are chosen against this length:
    // 0 to 1 lies inside it, 20 to 30 lies wholly behind its end.
    std::string wav = ArchiveFixture::addRecording(day, "10-00-00.wav", "pcm16", 3);

    HttpReply get(const std::string& path, const std::string& times) const
    {
        return web.client.get(exportTarget(path, times));
    }
};

// One request and the answer it must get. An empty contentType means that looking up the header
// has to give an empty string.
struct Refusal {
    const char* name;
    std::string method;
    std::string target;
    int status;
    std::string body;
    std::string contentType;
};

// The GET cases move from unusable parameters (400) over files that cannot be found (404) to a
// kind that cannot be cut and a range without audio (400 again). A wrong method gets 405 even when
// the rest of the request is valid.
TEST_F(ClipExportIT, RequestsThatCannotBeCutAreRefusedInOrder)
{
    // Named like a real segment, so the lookup succeeds and the request gets as far as the check
    // of the file's kind.
    const std::string flac = ArchiveFixture::addSegment(root, kDay, "11-00-00.flac", 100);
    const std::string noDot = ArchiveFixture::addSegment(root, kDay, "README", 100);
    // The only dot is in the folder's name. Searching the whole path for an extension would find
    // ".ive/file" here.
    const std::string dotInFolder = ArchiveFixture::addSegment(root, "arch.ive", "file", 100);
    // The file name is a valid segment name, which leaves its place outside the archive as the
    // reason for the 404.
    const std::string outside = ArchiveFixture::addFile(web.archive.scratch("elsewhere"), "10-00-00.wav", 100);
    // The rest of the JSON error after the quoted extension. It ends with the quote that closes
    // the JSON string, and the table entry adds the remaining fields.
    const std::string kinds = " segment; export supports .wav, .mp3, .mp2, .ogg and .ts\"";
    // The number cases cover different traps: "abc" and the empty value hold no digits, 1e999 is
    // too large for a double, and NaN would slip through a plain "end <= start" test because every
    // ordered comparison with it is false.
    const Refusal cases[] = {
        {"POST, even when valid", "POST", exportTarget(wav, "startSecs=0&endSecs=1"), 405,
         R"({"error":"Use GET /api/export to download a clip","ok":false})", "application/json"},
        {"HEAD", "HEAD", exportTarget(wav, "startSecs=0&endSecs=1"), 405, "", "application/json"},
        {"start equals end", "GET", exportTarget(wav, "startSecs=10&endSecs=10"), 400, "Invalid export parameters", ""},
        {"end before start", "GET", exportTarget(wav, "startSecs=2&endSecs=1"), 400, "Invalid export parameters", ""},
        {"no number", "GET", exportTarget(wav, "startSecs=abc&endSecs=1"), 400, "Invalid export parameters", ""},
        {"an empty number", "GET", exportTarget(wav, "startSecs=&endSecs=1"), 400, "Invalid export parameters", ""},
        {"out of range", "GET", exportTarget(wav, "startSecs=0&endSecs=1e999"), 400, "Invalid export parameters", ""},
        {"NaN", "GET", exportTarget(wav, "startSecs=0&endSecs=nan"), 400, "Invalid export parameters", ""},
        {"no path", "GET", "/api/export?startSecs=0&endSecs=1", 400, "Invalid export parameters", ""},
        {"a broken query", "GET", "/api/export?sourcePath=%zz&startSecs=0&endSecs=1", 400, "Invalid export parameters",
         ""},
        {"a missing segment", "GET", exportTarget(day + "/12-00-00.wav", "startSecs=0&endSecs=1"), 404,
         "Segment not found", ""},
        {"a file outside the archive", "GET", exportTarget(outside, "startSecs=0&endSecs=1"), 404, "Segment not found",
         ""},
        {"a folder", "GET", exportTarget(day, "startSecs=0&endSecs=1"), 404, "Segment not found", ""},
        {".flac", "GET", exportTarget(flac, "startSecs=0&endSecs=1"), 400,
         R"({"error":"Cannot trim a '.flac')" + kinds + R"(,"ok":false})", ""},
        // Files not named like the archive's segments are no segments at all.
        {"no dot", "GET", exportTarget(noDot, "startSecs=0&endSecs=1"), 404, "Segment not found", ""},
        {"a dot in a folder", "GET", exportTarget(dotInFolder, "startSecs=0&endSecs=1"), 404, "Segment not found", ""},
        {"a selection past the end", "GET", exportTarget(wav, "startSecs=20&endSecs=30"), 400,
         "Selection range is empty (end must be after start)", ""},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        HttpTestRequest request;
        request.method = c.method;
        request.target = c.target;
        const HttpReply reply = web.client.send(request);
        EXPECT_EQ(reply.status, c.status);
        // A reply to HEAD carries no body by the rules of HTTP, so only its status and headers are
        // compared.
        if (c.method != "HEAD") {
            EXPECT_EQ(reply.body, c.body);
        }
        EXPECT_EQ(reply.header("Content-Type"), c.contentType);
        // HTTP asks for an Allow header with a 405, and here it must be missing from the other
        // refusals.
        EXPECT_EQ(reply.header("Allow"), c.status == 405 ? "GET" : "");
        // With this header a browser would save the error text as if it were the clip.
        EXPECT_FALSE(reply.hasHeader("Content-Disposition"));
    }
    // The selection past the end is found out by the cutter, and its message must also reach the
    // log once. The times show six decimals, as std::to_string prints a double: 20 becomes
    // 20.000000.
    EXPECT_EQ(log.countExact(Poco::Message::PRIO_ERROR,
                             "Export failed for " + wav
                                 + " [20.000000..30.000000]: Selection range is empty (end must be after start)"),
              1u);
}

// Uses a second server without an archive. The request itself is valid and names an existing file,
// so the missing manager is the only reason to refuse it.
TEST_F(ClipExportIT, WithoutAnArchiveManagerEveryMethodIsUnavailable)
{
    WebTestServer::Options options;
    options.withEngine = false;
    options.withArchive = false;
    WebTestServer server(options);
    HttpTestClient client(server.port());
    // POST gets 503 here and not the 405 of the other test, which fixes that the manager is
    // checked before the method.
    for (const std::string method : {"GET", "POST"}) {
        HttpTestRequest request;
        request.method = method;
        request.target = exportTarget(wav, "startSecs=0&endSecs=1");
        const HttpReply reply = client.send(request);
        EXPECT_EQ(reply.status, 503) << method;
        EXPECT_EQ(reply.body, R"({"error":"Archive manager not available","ok":false})");
        EXPECT_EQ(reply.header("Content-Type"), "");
    }
}

// A source file with the kind the reference cut is made with and the headers the download must
// carry.
struct Download {
    std::string path;
    ClipCut::Kind kind;
    const char* contentType;
    const char* fileName;
};

// Each file is cut twice, once through the route and once directly, and both results must be the
// same bytes.
TEST_F(ClipExportIT, EachKindDownloadsUnderItsNameWithItsExactLength)
{
    // A transport stream of 100 packets of 188 bytes, each starting with the sync byte 0x47.
    // Packet p is filled with the value p, so a cut that starts or ends one packet off gives
    // different bytes.
    std::string ts;
    for (int p = 0; p < 100; ++p)
        ts += '\x47' + std::string(187, static_cast<char>(p));
    // Three seconds by its name, so the stretch lies well inside its 100 packets.
    const std::string tsPath = ArchiveFixture::addSegment(root, kDay, "10-59-57.ts");
    kit::writeFile(tsPath, ts);
    // The same audio with an upper-case extension: the kind must be recognised regardless of case,
    // and the download name is still in lower case.
    const std::string upper = day + "/09-00-00.WAV";
    std::filesystem::copy_file(wav, upper);
    const Download downloads[] = {
        {ArchiveFixture::addRecording(day, "11-00-00.mp3", "mp3", 3), ClipCut::Kind::Mpeg, "audio/mpeg", "clip.mp3"},
        {ArchiveFixture::addRecording(day, "12-00-00.mp2", "mp2", 3), ClipCut::Kind::Mpeg, "audio/mpeg", "clip.mp2"},
        {ArchiveFixture::addRecording(day, "13-00-00.ogg", "ogg", 3), ClipCut::Kind::Ogg, "audio/ogg", "clip.ogg"},
        {wav, ClipCut::Kind::Wav, "audio/wav", "export.wav"},
        {upper, ClipCut::Kind::Wav, "audio/wav", "export.wav"},
        {tsPath, ClipCut::Kind::Ts, "video/mp2t", "clip.ts"},
    };
    // A manager of the test's own on the server's settings, so the expected clip is made without
    // going through HTTP.
    ArchiveManager manager(web.server.settings());
    for (const Download& d : downloads) {
        SCOPED_TRACE(d.path);
        // The end time has letters behind it on purpose. The number in front counts, so "2.5abc"
        // must give the same clip as 2.5, while "abc" alone is refused in the test above.
        const HttpReply reply = get(d.path, "startSecs=1.25&endSecs=2.5abc");
        ASSERT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(reply.header("Content-Type"), d.contentType);
        EXPECT_EQ(reply.header("Content-Disposition"), std::string("attachment; filename=\"") + d.fileName + "\"");
        EXPECT_EQ(reply.header("Content-Length"), std::to_string(reply.body.size()));
        ClipCut clip = manager.clip(d.kind, d.path);
        std::ostringstream expected;
        std::string error;
        // plan() has to come before write(). If it fails, the && skips the write and error tells
        // why.
        ASSERT_TRUE(clip.plan(1.25, 2.5, &error) && clip.write(expected, &error)) << error;
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing whole audio files into the
        // test output.
        EXPECT_TRUE(reply.body == expected.str()) << "the cutter's clip of 1.25 s to 2.5 s, nothing else";
    }
}

// By channel and segment (as the web UI asks), the clip is the same cut and is named as the
// span export of that stretch is: the channel's name (or its id), the day, the local times of
// its start and end (the next day's date when it ends past midnight). A segment that is not
// a plain date folder and file name of the channel names nothing.
TEST_F(ClipExportIT, AClipAskedForByChannelAndSegmentIsNamedAsTheSpanOfItsStretch)
{
    // Only ch1 has a name, so ch2 shows the fallback to the id. Both channels are disabled, and
    // the files added below are the recordings the requests ask for.
    kit::MediaArchiveServer named(R"({"ch1": {"enabled": false, "name": "Studio A"}, "ch2": {"enabled": false}})");
    const std::string namedDay = named.archive.channelRoot("ch1") + "/" + kDay;
    ArchiveFixture::addRecording(namedDay, "10-00-00.wav", "pcm16", 3);
    // Starts two seconds before midnight and lasts three. Seconds 1 to 3 therefore run from
    // 23:59:59 to 00:00:01 of the next day, which brings the second date into the name.
    const std::string late = ArchiveFixture::addRecording(namedDay, "23-59-58.wav", "pcm16", 3);
    // ch2 has no 23-59-58.wav. The last case asks for it there and must get 404, although ch1
    // holds a file of that name.
    ArchiveFixture::addRecording(named.archive.channelRoot("ch2") + "/" + kDay, "10-00-00.wav", "pcm16", 3);
    struct Case {
        std::string query;
        int status;
        std::string disposition;
    };
    // Names drop fractions of a second: 1.25 to 2.5 after 10:00:00 reads 10-00-01 to 10-00-02.
    // Each name is sent twice, plain and percent-encoded, where the space of "Studio A" becomes
    // %20.
    const Case cases[] = {
        {"channel=ch1&segment=" + kDay + "%2F10-00-00.wav&startSecs=1.25&endSecs=2.5", 200,
         "attachment; filename=\"Studio A_2026-05-01_10-00-01_to_10-00-02.wav\"; "
         "filename*=UTF-8''Studio%20A_2026-05-01_10-00-01_to_10-00-02.wav"},
        {"channel=ch2&segment=" + kDay + "%2F10-00-00.wav&startSecs=0&endSecs=3", 200,
         "attachment; filename=\"ch2_2026-05-01_10-00-00_to_10-00-03.wav\"; "
         "filename*=UTF-8''ch2_2026-05-01_10-00-00_to_10-00-03.wav"},
        {"channel=ch1&segment=" + kDay + "%2F23-59-58.wav&startSecs=1&endSecs=3", 200,
         "attachment; filename=\"Studio A_2026-05-01_23-59-59_to_2026-05-02_00-00-01.wav\"; "
         "filename*=UTF-8''Studio%20A_2026-05-01_23-59-59_to_2026-05-02_00-00-01.wav"},
        {"channel=ch1&segment=..%2F" + kDay + "%2F10-00-00.wav&startSecs=0&endSecs=1", 400, ""},
        {"channel=ch1&segment=10-00-00.wav&startSecs=0&endSecs=1", 400, ""},
        {"channel=ch1&segment=" + kDay + "%2F..%2F" + kDay + "%2F10-00-00.wav&startSecs=0&endSecs=1", 400, ""},
        {"channel=ch2&segment=" + kDay + "%2F23-59-58.wav&startSecs=0&endSecs=1", 404, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        const HttpReply reply = named.client.get("/api/export?" + c.query);
        ASSERT_EQ(reply.status, c.status) << reply.body;
        // Refused requests are checked by their status alone.
        if (c.status != 200)
            continue;
        EXPECT_EQ(reply.header("Content-Disposition"), c.disposition);
        EXPECT_EQ(reply.header("Content-Length"), std::to_string(reply.body.size()));
    }
    // The same cut as by the segment's full path.
    const HttpReply byChannel = named.client.get("/api/export?channel=ch1&segment=" + kDay + "%2F23-59-58.wav&startSecs=1&endSecs=3");
    EXPECT_TRUE(byChannel.body == named.client.get(exportTarget(late, "startSecs=1&endSecs=3")).body);
}

TEST_F(ClipExportIT, AClientThatLeavesMidwayCostsOnlyItsOwnDownload)
{
    // Sixty seconds of 24-bit audio are meant to be far more than the connection buffers, so the
    // server is still sending when the client goes.
    const std::string big = ArchiveFixture::addRecording(day, "14-00-00.wav", "pcm24", 60);
    {
        // A bare socket is used because the client's get() returns only with a complete reply.
        Poco::Net::StreamSocket socket = web.client.connect();
        const std::string request = "GET " + exportTarget(big, "startSecs=0&endSecs=60")
            + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        socket.sendBytes(request.data(), static_cast<int>(request.size()));
        char buffer[8192];
        // Waiting for the first bytes makes sure the download has begun. Closing earlier would
        // test an unanswered request instead.
        ASSERT_GT(socket.receiveBytes(buffer, sizeof buffer), 0);
    } // closed after the first bytes of 17 MB
    // The server learns of the closed connection only when it writes, so the log line may take a
    // while. The wait also keeps the next check from running too early.
    ASSERT_TRUE(log.waitFor("ended early: the client closed the connection", 1, std::chrono::seconds(20)));
    // A client that leaves is no failed export and must not be logged as one.
    EXPECT_EQ(log.count("Export failed"), 0u);
    const HttpReply next = get(wav, "startSecs=0&endSecs=1");
    EXPECT_EQ(next.status, 200);
    // A 44-byte WAV header and one second of 48000 frames of 4 bytes (16-bit stereo): 192044
    // bytes.
    EXPECT_EQ(next.body.size(), 44u + 48000 * 4);
}

} // namespace
