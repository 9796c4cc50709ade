// GET /api/export/span/plan and /api/export/span over real HTTP on 127.0.0.1 with the real
// router, in the Europe/Berlin zone over a fixture archive: the query checks and their
// answers, the plan as JSON (compared parsed), each refusal's status, the download's
// headers and length, its ranges, and a client that leaves in the middle of one.
#include "kit/ArchiveFixture.h"
#include "kit/ArchiveTimeZone.h"
#include "kit/LogCapture.h"
#include "kit/MediaArchiveServer.h"
#include "kit/Prerequisite.h"
#include "kit/TempDir.h"
#include "kit/WavTools.h"
#include "remote/ExportSpanHandlers.h"

#include <Poco/JSON/Array.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

namespace {

using kit::ArchiveFixture;

// The day folders of both channels end in this date, while the queries spell it out themselves.
// Changing it alone would leave the recordings where no query looks. Berlin is on summer time
// then, two hours ahead of UTC.
const std::string kDay = "2026-10-07";
// The names are picked for the file name rules: ch1 has a slash, a colon and a final dot, ch2 a
// letter outside ASCII. Expected file names and headers further down repeat them in their cleaned
// form, so both must change together.
const char* const kChannels =
    R"({"ch1": {"enabled": false, "name": "Studio 1/2: Live."}, "ch2": {"enabled": false, "name": "Stüdio"}})";

// An empty route gives the download, "/plan" the plan. The query goes in unescaped, so a caller
// must write its own percent escapes; the query tests depend on that to send "+", "%20" and a
// broken "%G1" exactly as written.
std::string span(const std::string& route, const std::string& query)
{
    return "/api/export/span" + route + "?" + query;
}

// Members are built in the order they are declared and destroyed in reverse, so the zone and the
// log capture exist before the server does and outlast it. A new server, archive and log for each
// test mean that recordings and log counts never carry over.
class SpanExportRouteIT : public ::testing::Test {
protected:
    // Expected times, and above all the clock-change test, rest on Berlin's rules, so without the
    // zone's data the comparisons would say nothing about the routes.
    void SetUp() override
    {
        if (!kit::ScopedTimeZone::available("Europe/Berlin"))
            KIT_MISSING_PREREQUISITE("the zone Europe/Berlin is not installed (tzdata)");
    }

    kit::ScopedTimeZone zone {"Europe/Berlin"};
    kit::LogCapture log {{"Api"}};
    kit::MediaArchiveServer web {kChannels};
    // Both paths are read from web.archive, so they must stay declared below web.
    std::string day1 = web.archive.channelRoot("ch1") + "/" + kDay;
    std::string day2 = web.archive.channelRoot("ch2") + "/" + kDay;

    // Hands back the whole reply and not just its JSON, because a refused plan is also a 200:
    // callers need the status, the headers and the "ok" member separately.
    HttpReply plan(const std::string& query) const { return web.client.get(span("/plan", query)); }
};

// When errorCode is empty, the loop moves on before it compares status and error, so those two
// fields count only for rows that expect a problem. The error field is the beginning of the
// expected text, not necessarily all of it.
struct QueryCase {
    const char* what;
    std::string query;
    int status;
    std::string errorCode; // "" for an answer that passed the checks
    std::string error;
};

// The rows also pin the order of the checks. The broken escape has no times at all, yet is
// answered as an unreadable query and not as badTime, and a missing channel is reported before the
// missing times.
TEST_F(SpanExportRouteIT, TheQueryIsCheckedInOrderWithTheTextsOfEachProblem)
{
    // One text serves a 'from' that is absent, malformed, not a real date or outside the accepted
    // years, so the rows for all of these share it.
    const std::string missingFrom = "'from' must be a local time like 2026-10-07T19:30:00 (optionally with .fff).";
    const std::string badTo = "'to' must be a local time like 2026-10-07T21:30:00 (optionally with .fff).";
    const std::string to = "&to=2026-10-07T11:00:00";
    // Adds a valid end, 11:00 on the same day, so that only the start can be at fault.
    // "2026-10-07T19:30" lies after that end and still gives badTime: the form of a time is judged
    // before the order of the two.
    const auto from = [&](const std::string& text) { return "channel=ch1&from=" + text + to; };
    // The rows come in pairs around a limit: 29 February is refused in 2026 and taken in the leap
    // year 2028, and 24:00:00 is taken as the end of the day while 24:00:01 is refused.
    const QueryCase cases[] = {
        {"nothing", "", 400, "badRequest", "Missing channel."},
        {"only a channel", "channel=ch1", 400, "badTime", missingFrom},
        {"media in capitals", "channel=ch1&media=Audio&from=2026-10-07T10:00:00" + to, 400, "badRequest",
         "media must be 'audio' or 'video'."},
        {"a space sent as %20", from("2026-10-07%2010:00:00"), 200, "", ""},
        {"a space sent as +", from("2026-10-07+10:00:00"), 200, "", ""},
        {"a fraction", from("2026-10-07T10:00:00.5"), 200, "", ""},
        {"no seconds", from("2026-10-07T19:30"), 400, "badTime", missingFrom},
        {"a point without digits", from("2026-10-07T19:30:00."), 400, "badTime", missingFrom},
        {"a zone letter", from("2026-10-07T19:30:00Z"), 400, "badTime", missingFrom},
        {"29 February 2026", from("2026-02-29T10:00:00"), 400, "badTime", missingFrom},
        {"29 February 2028", "channel=ch1&from=2028-02-29T10:00:00&to=2028-02-29T11:00:00", 200, "", ""},
        {"24:00:00", "channel=ch1&from=2026-10-07T23:00:00&to=2026-10-07T24:00:00", 200, "", ""},
        {"24:00:01", "channel=ch1&from=2026-10-07T23:00:00&to=2026-10-07T24:00:01", 400, "badTime", badTo},
        {"the year 1970", from("1970-01-02T10:00:00"), 400, "badTime", missingFrom},
        {"the year 2201", from("2201-01-01T10:00:00"), 400, "badTime", missingFrom},
        {"a broken escape", "channel=ch1&from=%G1", 400, "badRequest", "The query string cannot be read: "},
    };
    for (const QueryCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Both routes must give the same answer to a bad query, so each row runs against each of
        // them.
        for (const char* route : {"/plan", ""}) {
            const HttpReply reply = web.client.get(span(route, c.query));
            const Poco::JSON::Object::Ptr body = reply.json();
            ASSERT_TRUE(body) << reply.body;
            // The status is left out here because the routes differ in it: with nothing recorded
            // the plan answers 200 and the download 404. The errorCode is the same in both bodies
            // and shows that the query got through the checks.
            if (c.errorCode.empty()) {
                // Past the checks there is nothing recorded at those times.
                EXPECT_EQ(body->optValue<std::string>("errorCode", ""), "nothingRecorded") << route;
                continue;
            }
            EXPECT_EQ(reply.status, c.status) << route;
            EXPECT_EQ(body->getValue<std::string>("errorCode"), c.errorCode) << route;
            // rfind with position 0 can match only at the start, so this is a "begins with" test.
            // The broken escape's row needs it, since its expected text stops at the colon.
            EXPECT_EQ(body->getValue<std::string>("error").rfind(c.error, 0), 0u)
                << route << ": " << body->getValue<std::string>("error");
            // Exactly three members: a query that fails the checks must not carry the channel,
            // media or time members that a refused plan has.
            EXPECT_EQ(body->size(), 3u) << "error, errorCode and ok";
            EXPECT_EQ(reply.header("Content-Type"), "application/json");
        }
    }
}

// The query has a channel but no times, which would be a 400 with GET. Getting 405 shows that the
// method is checked before the query.
TEST_F(SpanExportRouteIT, OnlyGetIsAnsweredAndOnlyThePlanIsNeverCached)
{
    for (const char* method : {"POST", "HEAD"}) {
        for (const char* route : {"/plan", ""}) {
            SCOPED_TRACE(std::string(method) + " " + route);
            const HttpReply reply = web.client.send({method, span(route, "channel=ch1"), {}, ""});
            EXPECT_EQ(reply.status, 405);
            EXPECT_EQ(reply.reason, "Method Not Allowed");
            EXPECT_EQ(reply.header("Allow"), "GET");
            EXPECT_EQ(reply.hasHeader("Cache-Control"), std::string(route) == "/plan");
            // The answer to HEAD has no body, so there is no JSON to read an error text from.
            if (std::string(method) != "HEAD") {
                EXPECT_EQ(reply.json()->getValue<std::string>("error"),
                          std::string(route) == "/plan" ? "Use GET." : "Use GET to download a range.");
            }
        }
    }
    // Method names count in their case: "get" is none the web port serves.
    const HttpReply lower = web.client.send({"get", span("/plan", "channel=ch1"), {}, ""});
    EXPECT_EQ(lower.status, 400);
    EXPECT_EQ(lower.errorText(), "Unsupported method");
}

// The request covers 8 s, 09:59:58 to 10:00:06, but sound begins at 10:00:00. The plan drops the
// first 2 s, keeps both 2 s recordings and fills the 2 s between them with silence, which makes 6
// s.
TEST_F(SpanExportRouteIT, AnAcceptedPlanNamesItsSegmentsGapsNotesAndFile)
{
    ArchiveFixture::addRecording(day1, "10-00-00.wav", "pcm16", 2);
    ArchiveFixture::addRecording(day1, "10-00-04.wav", "pcm16", 2);
    const HttpReply reply = plan("channel=ch2&channel=ch1&from=2026-10-07T09:59:58&to=2026-10-07T10:00:06");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.header("Cache-Control"), "no-store");
    const Poco::JSON::Object::Ptr p = reply.json();
    ASSERT_TRUE(p) << reply.body;
    EXPECT_TRUE(p->getValue<bool>("ok"));
    EXPECT_EQ(p->getValue<std::string>("channel"), "ch1") << "the last of a repeated name wins";
    EXPECT_EQ(p->getValue<std::string>("channelName"), "Studio 1/2: Live.");
    EXPECT_EQ(p->getValue<std::string>("media"), "audio");
    EXPECT_EQ(p->getValue<std::string>("format"), "wav");
    EXPECT_EQ(p->getValue<std::string>("signature"), "PCM 48000 Hz, 2 ch, 16 bit");
    // 'from' is the trimmed start and 'requestedFrom' what the client sent. The file name below is
    // built from the trimmed one.
    EXPECT_EQ(p->getValue<std::string>("from"), "2026-10-07T10:00:00.000");
    EXPECT_EQ(p->getValue<std::string>("to"), "2026-10-07T10:00:06.000");
    EXPECT_EQ(p->getValue<std::string>("requestedFrom"), "2026-10-07T09:59:58.000");
    EXPECT_EQ(p->getValue<std::string>("filename"), "Studio 1_2_ Live_2026-10-07_10-00-00_to_10-00-06.wav");
    EXPECT_DOUBLE_EQ(p->getValue<double>("durationSecs"), 6);
    // A 44-byte header, then 4 bytes per sample frame (2 channels of 16 bits): 6 x 48000 x 4 + 44
    // = 1152044. The filled silence counts like recorded sound.
    EXPECT_EQ(p->getValue<std::uint64_t>("sizeBytes"), 44u + 6u * 48000u * 4u);
    EXPECT_TRUE(p->getValue<bool>("sizeExact"));
    EXPECT_FALSE(p->getValue<bool>("rf64"));
    const Poco::JSON::Array::Ptr segments = p->getArray("segments");
    ASSERT_EQ(segments->size(), 2u) << "silence is not a segment";
    EXPECT_EQ(segments->getObject(1)->getValue<std::string>("time"), "10-00-04");
    EXPECT_EQ(segments->getObject(1)->getValue<std::string>("date"), kDay);
    EXPECT_EQ(segments->getObject(1)->getValue<std::string>("start"), "2026-10-07T10:00:04.000");
    const Poco::JSON::Array::Ptr gaps = p->getArray("gaps");
    ASSERT_EQ(gaps->size(), 1u);
    // The gap starts where the first recording ends, 10:00:00 plus 2 s, and not at a file's name.
    EXPECT_EQ(gaps->getObject(0)->getValue<std::string>("from"), "2026-10-07T10:00:02.000");
    EXPECT_TRUE(gaps->getObject(0)->getValue<bool>("filled"));
    const Poco::JSON::Array::Ptr notes = p->getArray("notes");
    ASSERT_EQ(notes->size(), 2u);
    EXPECT_EQ(notes->getObject(0)->getValue<std::string>("code"), "trimmedStart");
    EXPECT_EQ(notes->getObject(1)->getValue<std::string>("code"), "gapFilled");
    // The end of the gap, where the second recording takes over.
    EXPECT_EQ(notes->getObject(1)->getValue<std::string>("b"), "2026-10-07T10:00:04.000");
}

// The plan reports a refusal as a 200 with "ok" false, so that a client can show it; the download
// turns the same refusal into a real HTTP error with the short three-member body.
TEST_F(SpanExportRouteIT, RefusalsAreAPlanOnOneRouteAndAStatusOnTheOther)
{
    // The WAV ends at 10:00:02, just where the MP3 begins, so the span over both has no gap and
    // can fail only because the format changes.
    ArchiveFixture::addRecording(day1, "10-00-00.wav", "pcm16", 2);
    ArchiveFixture::addRecording(day1, "10-00-02.mp3", "mp3", 2);
    ArchiveFixture::addSegment(web.archive.channelRoot("ch1"), kDay, "12-00-00.flac", 5000);
    // The status is the download's; the plan's is 200 in every row. The emptyRange row starts and
    // ends at 10:00:00, where there is a recording, so nothingRecorded cannot be the reason. The
    // tooLong row runs for eight days, 7 to 15 October.
    struct Refusal {
        std::string query;
        std::string errorCode;
        int status;
    } cases[] = {
        {"from=2026-10-07T08:00:00&to=2026-10-07T09:00:00", "nothingRecorded", 404},
        {"from=2026-10-07T10:00:00&to=2026-10-07T10:00:04", "formatChange", 409},
        {"from=2026-10-07T12:00:00&to=2026-10-07T12:00:04", "unsupportedFormat", 415},
        {"from=2026-10-07T10:00:00&to=2026-10-07T10:00:00", "emptyRange", 400},
        {"from=2026-10-07T10:00:00&to=2026-10-15T10:00:00", "tooLong", 400},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.errorCode);
        // Asked for a channel that does not exist, only to see which name the answer gives it. The
        // rows leave the channel out so that each can be sent for both.
        const HttpReply planned = plan("channel=nobody&" + c.query);
        const HttpReply refusedPlan = plan("channel=ch1&" + c.query);
        ASSERT_EQ(refusedPlan.status, 200);
        const Poco::JSON::Object::Ptr p = refusedPlan.json();
        EXPECT_FALSE(p->getValue<bool>("ok"));
        EXPECT_EQ(p->getValue<std::string>("errorCode"), c.errorCode);
        for (const char* member : {"error", "notes", "channel", "channelName", "media", "requestedFrom", "requestedTo"})
            EXPECT_TRUE(p->has(member)) << member;
        EXPECT_FALSE(p->has("segments"));
        EXPECT_EQ(planned.json()->getValue<std::string>("channelName"), "nobody") << "an unknown id names itself";

        const HttpReply download = web.client.get(span("", "channel=ch1&" + c.query));
        EXPECT_EQ(download.status, c.status);
        EXPECT_EQ(download.json()->getValue<std::string>("errorCode"), c.errorCode);
        // Both routes must word a refusal alike, so that the download says what the plan
        // announced.
        EXPECT_EQ(download.json()->getValue<std::string>("error"), p->getValue<std::string>("error"));
        EXPECT_EQ(download.json()->size(), 3u);
        EXPECT_FALSE(download.hasHeader("Cache-Control"));
    }
}

TEST_F(SpanExportRouteIT, TheClockChangesAreCrossedInLocalTime)
{
    // Spring: 02:00 to 03:00 does not exist on 29 March, so a recording that stopped at
    // 02:00 and one that began at 03:00 join without a gap, and the span is 4 s long.
    const std::string spring = web.archive.channelRoot("ch1") + "/2026-03-29";
    ArchiveFixture::makeFolder(spring);
    ArchiveFixture::addRecording(spring, "01-59-58.wav", "pcm16", 2);
    ArchiveFixture::addRecording(spring, "03-00-00.wav", "pcm16", 2);
    // 01:59:58 is winter time, 00:59:58 UTC, and 03:00:02 is summer time, 01:00:02 UTC: 4 s apart.
    // Subtracting the clock readings would give an hour more and a gap that never was.
    Poco::JSON::Object::Ptr p = plan("channel=ch1&from=2026-03-29T01:59:58&to=2026-03-29T03:00:02").json();
    ASSERT_TRUE(p->getValue<bool>("ok")) << p->getValue<std::string>("error");
    EXPECT_EQ(p->getValue<std::string>("requestedFrom"), "2026-03-29T01:59:58.000");
    EXPECT_EQ(p->getValue<std::string>("to"), "2026-03-29T03:00:02.000");
    EXPECT_DOUBLE_EQ(p->getValue<double>("durationSecs"), 4);
    EXPECT_EQ(p->getArray("gaps")->size(), 0u);
    EXPECT_EQ(p->getArray("segments")->size(), 2u);
    // Autumn: 02:15 comes twice on 25 October; after 02:30 it is the second one.
    p = plan("channel=ch1&from=2026-10-25T02:30:00&to=2026-10-25T02:15:00").json();
    // The first 02:30 is summer time, 00:30 UTC, and the second 02:15 is winter time, 01:15 UTC.
    // The range is therefore 45 minutes long although its clock readings run backwards, and it
    // fails only for want of recordings.
    EXPECT_EQ(p->getValue<std::string>("errorCode"), "nothingRecorded") << "not emptyRange";
    EXPECT_EQ(p->getValue<std::string>("error"),
              "Nothing was recorded between 02:30:00 and 02:15:00.");
}

// Uses curl for its exit code, which is not 0 when a body stops short of its Content-Length or
// before the last chunk. Exit code 0 thus shows that the transfer was complete in both forms.
TEST_F(SpanExportRouteIT, ADownloadCarriesItsExactLengthOrGoesChunkedAndIsLogged)
{
    KIT_REQUIRE_TOOLS("curl");
    ArchiveFixture::addRecording(day1, "10-00-00.wav", "pcm16", 2);
    ArchiveFixture::addRecording(day2, "10-00-00.ogg", "ogg", 2);
    kit::TempDir tmp;
    // Each call overwrites both files, so the headers must be read again after every download. The
    // single quotes keep the shell from splitting the command at "&", which also means that a
    // target must not contain one.
    const auto curl = [&](const std::string& target) {
        return wavtools::run("curl -s -o " + wavtools::quote(tmp / "body") + " -D " + wavtools::quote(tmp / "head")
                             + " 'http://127.0.0.1:" + std::to_string(web.client.port()) + target + "'");
    };
    ASSERT_EQ(curl(span("", "channel=ch1&from=2026-10-07T10:00:00&to=2026-10-07T10:00:02")).exitCode, 0);
    std::string head = kit::readFile(tmp / "head");
    EXPECT_NE(head.find("HTTP/1.1 200 OK"), std::string::npos) << head;
    EXPECT_NE(head.find("Content-Type: audio/wav"), std::string::npos) << head;
    EXPECT_NE(head.find("Content-Length: " + std::to_string(44 + 2 * 48000 * 4)), std::string::npos) << head;
    EXPECT_EQ(std::filesystem::file_size(tmp / "body"), 44u + 2u * 48000u * 4u);
    // The plain name is ASCII with "/" and ":" replaced by "_" and the channel name's final dot
    // dropped. The second form carries the same name percent-encoded as UTF-8, here with %20 for
    // the spaces.
    EXPECT_NE(head.find("Content-Disposition: attachment; filename=\"Studio 1_2_ Live_2026-10-07_10-00-00_to_10-00-02"
                        ".wav\"; filename*=UTF-8''Studio%201_2_%20Live_2026-10-07_10-00-00_to_10-00-02.wav"),
              std::string::npos)
        << head;
    // 44 + 2 x 192000 = 384044 bytes, shown as 0.4 MB.
    EXPECT_EQ(log.count("Export span ch1 2026-10-07T10:00:00.000 .. 2026-10-07T10:00:02.000: wav, 0:00:02, "
                        "1 segment(s), 0 gap(s), 0.4 MB"),
              1u);

    ASSERT_EQ(curl(span("", "channel=ch2&from=2026-10-07T10:00:00&to=2026-10-07T10:00:02")).exitCode, 0)
        << "the last chunk came";
    head = kit::readFile(tmp / "head");
    EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
    EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << head;
    EXPECT_NE(head.find("filename=\"St_dio_2026"), std::string::npos) << "one _ for the letter: " << head;
    EXPECT_NE(head.find("filename*=UTF-8''St%C3%BCdio_2026"), std::string::npos) << head;
    // Only an estimated size is logged with "about", so the WAV export's line above does not match
    // and the count stays at 1.
    EXPECT_EQ(log.count("segment(s), 0 gap(s), about "), 1u);

    // A channel id is outside text: the log shows its control characters escaped.
    ArchiveFixture::addRecording(web.archive.channelRoot("ch1\rforged") + "/" + kDay, "10-00-00.wav", "pcm16", 2);
    // %0D reaches the route as a real carriage return in the channel id, the same one that is in
    // the folder's name.
    ASSERT_EQ(curl(span("", "channel=ch1%0Dforged&from=2026-10-07T10:00:00&to=2026-10-07T10:00:02")).exitCode, 0);
    EXPECT_EQ(log.count("Export span ch1\\rforged 2026-10-07T10:00:00.000"), 1u);
    EXPECT_EQ(log.count("\r"), 0u);
}

// A resumed download must put together the same file: every part is the whole answer's
// bytes at those offsets, also where a part begins in the header, in a segment's middle or
// in the silence that fills a gap (made, not copied), and an If-Range of an older plan gets
// the whole file again.
TEST_F(SpanExportRouteIT, ARangeOfAnExactLengthExportIsThatPartOfTheWholeFile)
{
    ArchiveFixture::addRecording(day1, "10-00-00.wav", "pcm16", 2);
    ArchiveFixture::addRecording(day1, "10-00-04.wav", "pcm16", 2); // 2 s gap before it, filled
    ArchiveFixture::addRecording(day2, "10-00-00.mp3", "mp3", 2);
    ArchiveFixture::addRecording(day2, "10-00-04.mp3", "mp3", 2);
    // Both channels run through the same ranges because WAV and MP3 exports both have an exact
    // length, which is what makes ranges possible.
    for (const char* channel : {"ch1", "ch2"}) {
        SCOPED_TRACE(channel);
        const std::string target = span("", std::string("channel=") + channel
                                                + "&from=2026-10-07T10:00:00&to=2026-10-07T10:00:06");
        const HttpReply whole = web.client.get(target);
        ASSERT_EQ(whole.status, 200);
        ASSERT_EQ(whole.header("Accept-Ranges"), "bytes");
        const std::string tag = whole.header("ETag");
        ASSERT_FALSE(tag.empty());
        const std::uint64_t size = whole.body.size();
        // Keeps the offsets below meaningful: with a tiny file, 1000 to size - 1000 would not be a
        // range.
        ASSERT_GT(size, 50000u);
        // For the WAV, size is 1152044 and this is byte 576022. The first recording ends at 384044
        // and the silence at 768044, so the part begins well inside the made-up zeros.
        const std::uint64_t inGap = size / 2; // WAV: 44 + 2 s of audio, then 2 s of zeros
        // "bytes=-300" means the last 300 bytes, for the WAV 1151744 to 1152043. The last row asks
        // for 1000 bytes beyond the end, and the answer is cut back to size - 1 instead of
        // refused.
        struct RangeCase {
            std::string range;
            std::uint64_t first, last; // inclusive
        } cases[] = {
            {"bytes=0-0", 0, 0},
            {"bytes=10-99", 10, 99},                                 // inside the header
            {"bytes=" + std::to_string(inGap) + "-", inGap, size - 1}, // from the gap to the end
            {"bytes=1000-" + std::to_string(size - 1000), 1000, size - 1000},
            {"bytes=-300", size - 300, size - 1},
            {"bytes=" + std::to_string(size - 5) + "-" + std::to_string(size + 999), size - 5, size - 1},
        };
        for (const RangeCase& c : cases) {
            SCOPED_TRACE(c.range);
            const HttpReply part = web.client.get(target, {{"Range", c.range}});
            EXPECT_EQ(part.status, 206);
            EXPECT_EQ(part.header("Content-Range"), "bytes " + std::to_string(c.first) + "-" + std::to_string(c.last)
                                                        + "/" + std::to_string(size));
            EXPECT_EQ(part.header("ETag"), tag);
            // Both ends are included, hence the + 1. Comparing inside EXPECT_TRUE keeps a failure
            // from printing up to a megabyte of binary data; the length is printed instead.
            EXPECT_TRUE(part.body == whole.body.substr(c.first, c.last - c.first + 1)) << part.body.size() << " bytes";
        }
        const HttpReply sameFile = web.client.get(target, {{"Range", "bytes=100-"}, {"If-Range", tag}});
        EXPECT_EQ(sameFile.status, 206);
        EXPECT_TRUE(sameFile.body == whole.body.substr(100));
        const HttpReply otherFile = web.client.get(target, {{"Range", "bytes=100-"}, {"If-Range", "\"older\""}});
        EXPECT_EQ(otherFile.status, 200);
        EXPECT_TRUE(otherFile.body == whole.body);
        // A Range that cannot be read is ignored and the whole file sent, unlike the well-formed
        // one below that starts just past the last byte and gets 416 with the real size.
        const HttpReply unreadable = web.client.get(target, {{"Range", "bytes=abc"}});
        EXPECT_EQ(unreadable.status, 200);
        EXPECT_EQ(unreadable.body.size(), size);
        const HttpReply past = web.client.get(target, {{"Range", "bytes=" + std::to_string(size) + "-"}});
        EXPECT_EQ(past.status, 416);
        EXPECT_EQ(past.header("Content-Range"), "bytes */" + std::to_string(size));
        EXPECT_TRUE(past.body.empty());
    }
    // The tag follows the plan: a span that takes more of a segment is another file.
    const std::string shorter = span("", "channel=ch1&from=2026-10-07T10:00:00&to=2026-10-07T10:00:05");
    // Both ends fall inside the second recording, 10:00:04 to 10:00:06, so the two plans have the
    // same segments and the same gap. A tag made from the list of segments alone would not tell
    // them apart.
    const std::string longer = span("", "channel=ch1&from=2026-10-07T10:00:00&to=2026-10-07T10:00:06");
    EXPECT_NE(web.client.get(shorter).header("ETag"), web.client.get(longer).header("ETag"));
}

// Ogg's length is only estimated: the whole file, chunked, whatever the Range asks.
TEST_F(SpanExportRouteIT, AnOggExportIgnoresRange)
{
    ArchiveFixture::addRecording(day2, "10-00-00.ogg", "ogg", 2);
    const std::string target = span("", "channel=ch2&from=2026-10-07T10:00:00&to=2026-10-07T10:00:02");
    const HttpReply reply = web.client.get(target, {{"Range", "bytes=0-9"}});
    EXPECT_EQ(reply.status, 200);
    EXPECT_FALSE(reply.hasHeader("Accept-Ranges"));
    EXPECT_FALSE(reply.hasHeader("Content-Range"));
    // Ten bytes is what the Range asked for, so anything longer shows that it was not obeyed.
    EXPECT_GT(reply.body.size(), 10u);
}

TEST_F(SpanExportRouteIT, AClientThatLeavesEndsTheDownloadAndTheServerGoesOn)
{
    // 60 s of sound make 44 + 60 x 192000 = 11520044 bytes, far more than the single read of at
    // most 4096 below, so most of the answer is still to be sent when the client goes.
    ArchiveFixture::addRecording(day1, "10-00-00.wav", "pcm16", 60);
    {
        // A bare socket lets the test stop in the middle of the answer.
        Poco::Net::StreamSocket socket = web.client.connect();
        trySend(socket, "GET " + span("", "channel=ch1&from=2026-10-07T10:00:00&to=2026-10-07T10:01:00")
                            + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        char buffer[4096];
        // Waits for the first bytes, so the download has really begun before the connection is
        // cut.
        socket.receiveBytes(buffer, sizeof buffer);
        // With a linger time of 0, close resets the connection instead of ending it in order, so
        // the server's writes fail rather than run on into buffers.
        socket.setLinger(true, 0);
        socket.close();
    }
    // The server notices the loss on its own, some time after the close, so the test has to wait
    // for the log line instead of counting it at once.
    EXPECT_TRUE(log.waitFor("Export span ch1 failed: ", 1, std::chrono::seconds(20)));
    EXPECT_EQ(plan("channel=ch1&from=2026-10-07T10:00:00&to=2026-10-07T10:00:02").status, 200);
}

// Needs no server and no installed zone: the offset comes in as a function, here a constant 7200
// s, so 17:30 UTC reads as 19:30 in the names.
TEST(SpanExportNamesTest, FileNamesAndTheirHeaderForms)
{
    const UtcOffsetFn cest = [](std::int64_t) { return 7200; };
    const double from = static_cast<double>(kit::utcInstant("2026-10-07T17:30:00"));
    // The end has a date only when it falls on another day: 19:30 plus 1.5 h is 21:00, plus 5.5 h
    // is 01:00 on the 8th. Dots and spaces go from the end of a name but leading dots stay, and a
    // name with nothing left becomes "channel". The control character in the last row turns into
    // "_", which with the separator makes two.
    struct NameCase {
        std::string name;
        double to;
        std::string file;
    } cases[] = {
        {"Studio A", from + 5400, "Studio A_2026-10-07_19-30-00_to_21-00-00.wav"},
        {"Studio A", from + 5.5 * 3600, "Studio A_2026-10-07_19-30-00_to_2026-10-08_01-00-00.wav"},
        {"Studio 1/2: Live.", from + 60, "Studio 1_2_ Live_2026-10-07_19-30-00_to_19-31-00.wav"},
        {" . . ", from + 60, "channel_2026-10-07_19-30-00_to_19-31-00.wav"},
        {"", from + 60, "channel_2026-10-07_19-30-00_to_19-31-00.wav"},
        {"..hidden", from + 60, "..hidden_2026-10-07_19-30-00_to_19-31-00.wav"},
        {"a\"b*c<d>e?f\\g|h\x01", from + 60, "a_b_c_d_e_f_g_h__2026-10-07_19-30-00_to_19-31-00.wav"},
    };
    for (const NameCase& c : cases)
        EXPECT_EQ(exportFileName(c.name, from, c.to, "wav", cest), c.file) << c.name;
    // The plain form has one "_" for the ü although it is two bytes in UTF-8, while the encoded
    // form writes both, %C3%BC. A quote would end the quoted name early, so it becomes "_" there
    // and %22 in the other form.
    EXPECT_EQ(contentDisposition("Stüdio \"1\".wav"),
              "attachment; filename=\"St_dio _1_.wav\"; filename*=UTF-8''St%C3%BCdio%20%221%22.wav");
}

} // namespace
