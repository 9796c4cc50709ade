#include "ReaderHelpers.h"
#include "core/OwnPortGuard.h"
#include "kit/HttpTestServer.h"
#include "kit/LogCapture.h"
#include "kit/Prerequisite.h"
#include "kit/TsFixture.h"
#include "streams/StreamAddress.h"

#include <gtest/gtest.h>

#include <Poco/File.h>
#include <Poco/Path.h>
#include <Poco/TemporaryFile.h>

#include <fstream>
#include <thread>

namespace {

using kit::HttpTestReply;

class StreamReaderHttpIT : public ::testing::Test {
protected:
    std::unique_ptr<StreamReader> makeReader(const std::string& url, StreamTimings timings = quickTimings())
    {
        return std::make_unique<StreamReader>("it", parseStreamAddress(url), timings);
    }

    // Every chunk queued in the FIFO, oldest first.
    static std::vector<StreamChunk> drain(StreamFifo& fifo)
    {
        std::vector<StreamChunk> out;
        while (StreamChunk chunk = fifo.popChunk(0))
            out.push_back(chunk);
        return out;
    }

    static std::string joined(const std::vector<StreamChunk>& chunks)
    {
        std::string out;
        for (const auto& c : chunks)
            out.append(c->begin(), c->end());
        return out;
    }

    kit::HttpTestServer server;
    kit::LogCapture log{{"StreamReader.it"}};
};

TEST_F(StreamReaderHttpIT, DeliversTheBodyByteExactInChunksOf32KiBThenReconnects)
{
    const auto body = std::make_shared<const std::string>(randomBytes(100000, 1));
    server.route("/live.ts", HttpTestReply::stream(body));
    auto reader = makeReader(server.url("/live.ts"));
    ASSERT_TRUE(reader->start());
    const std::string ended =
        "StreamReader stream ended or socket closed for " + server.url("/live.ts") + ", reconnecting in 1s...";
    ASSERT_TRUE(log.waitFor(ended, 1, 5s));
    ASSERT_TRUE(server.waitForRequests("/live.ts", 2, 5s)); // reconnected after the pause
    reader->stop();

    const auto chunks = drain(reader->mainFifo());
    ASSERT_GE(chunks.size(), 4u);
    EXPECT_EQ(chunks[0]->size(), 32768u);
    EXPECT_EQ(chunks[1]->size(), 32768u);
    EXPECT_EQ(chunks[2]->size(), 32768u);
    EXPECT_EQ(chunks[3]->size(), 1696u);
    EXPECT_EQ(sha256(joined({chunks.begin(), chunks.begin() + 4})), sha256(*body));
    EXPECT_GE(log.count("StreamReader connected successfully to: " + server.url("/live.ts")), 1u);
    EXPECT_EQ(problemOf(*reader), ""); // an ended stream after data is no problem
}

TEST_F(StreamReaderHttpIT, RealRateTransportStreamReachesMainTeeAndSubscribersAsTheSameChunks)
{
    if (!kit::haveFfmpeg())
        KIT_MISSING_PREREQUISITE("ffmpeg is not installed");
    const kit::TsFixture& ts = kit::tsFixture(3.0);
    server.route("/tv.ts", HttpTestReply::stream(ts.bytes, ts.bytesPerSecond()));
    auto reader = makeReader(server.url("/tv.ts"));
    reader->setTeeEnabled(true);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(reader->start());
    auto subscriber = reader->addSubscriber();

    // The main FIFO is drained byte-wise, as the stream receiver does; the tee and the
    // subscriber keep their chunks for comparison.
    const std::string received = readMain(*reader, ts.bytes->size(), 10s);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(received.size(), ts.bytes->size());

    EXPECT_EQ(sha256(received), sha256(*ts.bytes));
    EXPECT_GT(elapsed, 2500ms) << "the server paces the stream at its real rate";
    // The tee and the subscriber get each chunk just after the main FIFO.
    ASSERT_TRUE(log.waitFor("StreamReader stream ended or socket closed", 1, 5s));
    reader->stop();

    const auto tee = drain(reader->teeFifo());
    const auto sub = drain(*subscriber);
    ASSERT_FALSE(sub.empty());
    EXPECT_EQ(sha256(joined(tee).substr(0, ts.bytes->size())), sha256(*ts.bytes));
    // The subscriber came after the start: it holds the tail of the tee's chunks, the very
    // same chunk objects (shared, never copied).
    ASSERT_LE(sub.size(), tee.size());
    const size_t offset = tee.size() - sub.size();
    for (size_t i = 0; i < sub.size(); ++i)
        EXPECT_EQ(sub[i].get(), tee[offset + i].get()) << "chunk " << i;
}

TEST_F(StreamReaderHttpIT, ReadsAFileServedFromAFolder)
{
    if (!kit::haveFfmpeg())
        KIT_MISSING_PREREQUISITE("ffmpeg is not installed");
    const kit::TsFixture& ts = kit::tsFixture(3.0, true);
    const Poco::Path folder = Poco::Path::forDirectory(Poco::TemporaryFile::tempName());
    Poco::File(folder).createDirectories();
    std::ofstream(Poco::Path(folder, "av.ts").toString(), std::ios::binary) << *ts.bytes;
    server.serveFolder("/files/", folder.toString());
    auto reader = makeReader(server.url("/files/av.ts"));
    ASSERT_TRUE(reader->start());
    EXPECT_EQ(sha256(readMain(*reader, ts.bytes->size(), 5s)), sha256(*ts.bytes));
    reader->stop();
    Poco::File(folder).remove(true);
    EXPECT_EQ(server.requests().front().path, "/files/av.ts");
}

TEST_F(StreamReaderHttpIT, TeeSwitchedOffIsEmptiedAndGetsNothingMore)
{
    const auto body = std::make_shared<const std::string>(randomBytes(4096, 2));
    server.route("/live.ts", HttpTestReply::endless(body, 200000));
    auto reader = makeReader(server.url("/live.ts"));
    ASSERT_TRUE(reader->start());
    reader->setTeeEnabled(true);
    ASSERT_TRUE(eventually([&] { return reader->teeFifo().bufferedBytes() > 0; }, 5s));
    reader->setTeeEnabled(false);
    EXPECT_EQ(reader->teeFifo().bufferedBytes(), 0u);
    const uint64_t mainBefore = reader->mainFifo().bufferedBytes();
    ASSERT_TRUE(eventually([&] { return reader->mainFifo().bufferedBytes() > mainBefore + 65536; }, 5s));
    EXPECT_EQ(reader->teeFifo().bufferedBytes(), 0u);
    reader->stop();
}

TEST_F(StreamReaderHttpIT, RemovedSubscriberDrainsThenAnswersAtOnce)
{
    const auto body = std::make_shared<const std::string>(randomBytes(4096, 3));
    server.route("/live.ts", HttpTestReply::endless(body, 200000));
    auto reader = makeReader(server.url("/live.ts"));
    ASSERT_TRUE(reader->start());
    auto subscriber = reader->addSubscriber();
    ASSERT_TRUE(eventually([&] { return subscriber->bufferedBytes() >= 32768; }, 5s));
    reader->removeSubscriber(subscriber);
    const uint64_t queued = subscriber->bufferedBytes();
    uint64_t drained = 0;
    while (StreamChunk chunk = subscriber->popChunk(250))
        drained += chunk->size();
    EXPECT_EQ(drained, queued);
    // Drained and removed, it answers at once: never the minute's wait it was asked for.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(subscriber->popChunk(60000), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    reader->stop();
    reader->removeSubscriber(subscriber);
}

TEST_F(StreamReaderHttpIT, SendsOnlyTheAgreedHeadersAndNeverTheCredentials)
{
    const auto body = std::make_shared<const std::string>(randomBytes(1000, 4));
    server.route("/live.ts", HttpTestReply::stream(body));
    const std::string port = std::to_string(server.port());
    // A password holding '@': the host is what follows the last '@'.
    auto reader = makeReader("http://op:s3cr@t@127.0.0.1:" + port + "/live.ts?x=1");
    ASSERT_TRUE(reader->start());
    ASSERT_TRUE(server.waitForRequests("/live.ts", 1, 5s));
    ASSERT_TRUE(eventually([&] { return reader->mainFifo().bufferedBytes() == 1000; }, 5s));
    reader->stop();

    const kit::HttpTestRequest request = server.requests().front();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.uri, "/live.ts?x=1");
    EXPECT_EQ(request.header("User-Agent"), "VexmoraLogger/1.0 (StreamReader)");
    EXPECT_EQ(request.header("Accept"), "*/*");
    EXPECT_EQ(request.header("Host"), "127.0.0.1:" + port);
    EXPECT_FALSE(request.has("Authorization"));
    for (const auto& [name, value] : request.headers) {
        EXPECT_TRUE(name == "User-Agent" || name == "Accept" || name == "Host" || name == "Connection") << name;
        EXPECT_EQ(value.find("s3cr"), std::string::npos);
    }
    for (const auto& line : log.lines())
        EXPECT_EQ(line.text.find("s3cr"), std::string::npos) << line.text;
    EXPECT_GE(log.count("http://op:***@127.0.0.1:" + port + "/live.ts?x=1"), 2u);
}

// A server that asks for a login gets the one written in the address, and only then: the
// first request goes without it. A redirect to another server takes no login along.
TEST_F(StreamReaderHttpIT, LogsInWithTheAddressLoginOnlyWhenItsOwnServerAsks)
{
    const auto body = std::make_shared<const std::string>(randomBytes(1000, 5));
    HttpTestReply guarded = HttpTestReply::stream(body);
    guarded.basicLogin = "op:pw-1";
    server.route("/live.ts", guarded);
    kit::HttpTestServer other;
    other.route("/live.ts", guarded);
    server.route("/away", HttpTestReply::redirect(302, other.url("/live.ts")));

    auto reader = makeReader(server.url("/live.ts", "op:pw-1@127.0.0.1"));
    ASSERT_TRUE(reader->start());
    ASSERT_TRUE(eventually([&] { return reader->mainFifo().bufferedBytes() == 1000; }, 5s));
    reader->stop();
    const auto requests = server.requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_FALSE(requests[0].has("Authorization"));
    EXPECT_EQ(requests[1].header("Authorization"), "Basic b3A6cHctMQ==");

    auto redirected = makeReader(server.url("/away", "op:pw-1@127.0.0.1"));
    ASSERT_TRUE(redirected->start());
    ASSERT_TRUE(other.waitForRequests("/live.ts", 2, 5s)); // it retries, never logged in
    redirected->stop();
    EXPECT_EQ(redirected->mainFifo().bufferedBytes(), 0u);
    for (const auto& request : other.requests())
        EXPECT_FALSE(request.has("Authorization"));
    for (const auto& line : log.lines())
        EXPECT_EQ(line.text.find("pw-1"), std::string::npos) << line.text;
}

// Each misbehaviour of the server shows its problem at once and logs it once while the
// attempts go on; the first chunk afterwards clears it with one recovery line.
TEST_F(StreamReaderHttpIT, EachMisbehaviourGivesItsProblemOnceThenRecovers)
{
    struct Case {
        std::string name;
        HttpTestReply reply;
        std::string problem; // "<url>" stands for the masked address
        bool prefixOnly = false;
    };
    const std::vector<Case> cases = {
        {"404", HttpTestReply::answer(404), "The source answered HTTP 404: <url> (retrying)"},
        {"500", HttpTestReply::answer(500), "The source answered HTTP 500: <url> (retrying)"},
        {"302 elsewhere", HttpTestReply::redirect(302, "rtsp://127.0.0.1/x"),
         "The source redirects to rtsp://127.0.0.1/x, which is no http or https address: <url> (retrying)"},
        {"302 loop", HttpTestReply::redirect(302, "/src"),
         "The source redirects in a loop (more than 5 redirects, the last with HTTP 302): <url> (retrying)"},
        {"html", HttpTestReply::html("<html><body>Please log in</body></html>"),
         "The source answered with a web page (text/html) instead of a stream: <url> (retrying)"},
        {"empty body", HttpTestReply::stream(std::make_shared<const std::string>()),
         "No data from <url>: the stream ended before its first byte (reconnecting)"},
        {"stall", HttpTestReply::stall(), "No data from <url> for 0.4 s (reconnecting)"},
        {"drop", HttpTestReply::drop(), "Cannot read the source <url>: No message received (retrying)"},
        {"silent", HttpTestReply::silent(), "Cannot read the source <url>: ", true},
    };
    StreamTimings timings = quickTimings();
    timings.connectTimeout = 300ms;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kit::HttpTestServer own;
        const std::string url = own.url("/src");
        own.route("/src", c.reply);
        kit::LogCapture lines({"StreamReader.mis"});
        StreamReader reader("mis", parseStreamAddress(url), timings);
        ASSERT_TRUE(reader.start());
        std::string expected = c.problem;
        expected.replace(expected.find("<url>"), 5, url);
        const auto matches = [&](const std::string& text) {
            return c.prefixOnly ? text.rfind(expected, 0) == 0 && text.size() > expected.size() : text == expected;
        };
        ASSERT_TRUE(eventually([&] { return matches(problemOf(reader)); }, 5s)) << problemOf(reader);
        const std::string shown = problemOf(reader);
        ASSERT_TRUE(own.waitForRequests("/src", c.name == "302 loop" ? 13 : 3, 10s)); // several attempts
        EXPECT_EQ(lines.count(shown), 1u) << "logged once within the repeat interval";
        EXPECT_EQ(lines.count("Source delivering again"), 0u);

        own.route("/src", HttpTestReply::endless(std::make_shared<const std::string>(randomBytes(4096, 5)), 1e6));
        own.releaseStalls();
        ASSERT_TRUE(lines.waitFor("Source delivering again: " + url, 1, 5s));
        EXPECT_EQ(problemOf(reader), "");
        ASSERT_TRUE(eventually([&] { return reader.mainFifo().bufferedBytes() > 3 * 32768; }, 5s));
        EXPECT_EQ(lines.count("Source delivering again"), 1u);
        reader.stop();
    }
}

// A redirect is checked like the address itself: one that leads to a link-local host (where a
// cloud host answers with its credentials) or to the logger's own port on this machine is
// not followed, the target is never contacted, and the problem says why.
TEST_F(StreamReaderHttpIT, ARedirectToALinkLocalHostOrTheLoggersOwnPortIsNotFollowed)
{
    kit::HttpTestServer own; // stands for the logger's web port
    own.route("/api/settings", HttpTestReply::stream(std::make_shared<const std::string>(randomBytes(4096, 3))));
    const OwnPortGuard guard(std::set<std::uint16_t>{9157, own.port()});
    struct Case {
        std::string target;
        std::string refusal;
    };
    const std::vector<Case> cases = {
        {"http://169.254.169.254/latest/meta-data/",
         "169.254.169.254 is a link-local address (169.254.169.254); the logger sends no request there"},
        {"http://127.0.0.1:9157/api/settings",
         "127.0.0.1:9157 is one of this logger's own ports on this machine; the logger sends no request there"},
        {own.url("/api/settings"), "127.0.0.1:" + std::to_string(own.port())
                                       + " is one of this logger's own ports on this machine; the logger sends no "
                                         "request there"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        server.route("/hop1", HttpTestReply::redirect(302, "/hop2"));
        server.route("/hop2", HttpTestReply::redirect(307, c.target));
        StreamReader reader("it", parseStreamAddress(server.url("/hop1")), quickTimings(), guard);
        ASSERT_TRUE(reader.start());
        const std::string expected = "Cannot read the source " + server.url("/hop1")
            + ": a redirect leads to a refused address: " + c.refusal + " (retrying)";
        EXPECT_TRUE(eventually([&] { return problemOf(reader) == expected; }, 5s)) << problemOf(reader);
        reader.stop();
        EXPECT_EQ(reader.mainFifo().bufferedBytes(), 0u);
    }
    EXPECT_EQ(own.requestCount("/api/settings"), 0u);

    // The address itself is judged by the same rule.
    StreamReader direct("it", parseStreamAddress(own.url("/api/settings")), quickTimings(), guard);
    ASSERT_TRUE(direct.start());
    EXPECT_TRUE(eventually([&] { return problemOf(direct).find(" is one of this logger's own ports") != std::string::npos; },
                           5s))
        << problemOf(direct);
    direct.stop();
    EXPECT_EQ(own.requestCount("/api/settings"), 0u);
}

TEST_F(StreamReaderHttpIT, SameProblemIsLoggedAgainAfterTheIntervalAndAChangedOneAtOnce)
{
    server.route("/src", HttpTestReply::answer(404));
    StreamTimings timings = quickTimings();
    timings.problemLogInterval = 600ms;
    auto reader = makeReader(server.url("/src"), timings);
    const std::string text404 = "The source answered HTTP 404: " + server.url("/src") + " (retrying)";
    ASSERT_TRUE(reader->start());
    ASSERT_TRUE(log.waitFor(text404, 2, 20s));
    const auto logged = log.matching(text404);
    EXPECT_GE(logged[1].at - logged[0].at, 590ms);
    EXPECT_LE(logged[1].at - logged[0].at, 1200ms);
    EXPECT_GE(server.requestCount("/src"), 3u); // attempts went on in between

    server.route("/src", HttpTestReply::answer(503));
    const std::string text503 = "The source answered HTTP 503: " + server.url("/src") + " (retrying)";
    ASSERT_TRUE(log.waitFor(text503, 1, 20s));
    EXPECT_EQ(problemOf(*reader), text503);
    reader->stop();
}

TEST_F(StreamReaderHttpIT, FollowsUpToFiveRedirects)
{
    const auto body = std::make_shared<const std::string>(randomBytes(5000, 6));
    server.route("/live.ts", HttpTestReply::stream(body));
    // Five hops, mixing relative and absolute targets and the redirect codes.
    server.route("/r1", HttpTestReply::redirect(301, "/r2"));
    server.route("/r2", HttpTestReply::redirect(302, "r3?q=1"));
    server.route("/r3", HttpTestReply::redirect(303, server.url("/r4")));
    server.route("/r4", HttpTestReply::redirect(307, "//127.0.0.1:" + std::to_string(server.port()) + "/r5"));
    server.route("/r5", HttpTestReply::redirect(308, "/live.ts"));
    auto reader = makeReader(server.url("/r1"));
    ASSERT_TRUE(reader->start());
    EXPECT_TRUE(readMain(*reader, body->size(), 5s) == *body);
    EXPECT_EQ(server.requests().back().path, "/live.ts");
    reader->stop();
    EXPECT_EQ(problemOf(*reader), "");

    // A sixth hop is one too many: the sixth redirect (from /r5) is the answer.
    server.route("/r0", HttpTestReply::redirect(302, "/r1"));
    auto tooMany = makeReader(server.url("/r0"));
    ASSERT_TRUE(tooMany->start());
    ASSERT_TRUE(eventually(
        [&] {
            return problemOf(*tooMany)
                == "The source redirects in a loop (more than 5 redirects, the last with HTTP 308): " + server.url("/r0")
                + " (retrying)";
        },
        5s))
        << problemOf(*tooMany);
    tooMany->stop();
    EXPECT_EQ(tooMany->mainFifo().bufferedBytes(), 0u);
}

TEST_F(StreamReaderHttpIT, DrippedBytesArriveWholeWithoutAProblem)
{
    const auto body = std::make_shared<const std::string>(randomBytes(3000, 7));
    server.route("/drip", HttpTestReply::drip(body, 100, 30ms)); // slower than a chunk, faster than the time-out
    auto reader = makeReader(server.url("/drip"));
    ASSERT_TRUE(reader->start());
    EXPECT_EQ(readMain(*reader, body->size(), 5s), *body);
    EXPECT_EQ(problemOf(*reader), "");
    EXPECT_EQ(log.count("No data"), 0u);
    reader->stop();
}

TEST_F(StreamReaderHttpIT, RefusedConnectionIsAProblemWithTheMaskedAddress)
{
    std::string url;
    {
        kit::HttpTestServer gone;
        url = "http://user:pw1234@127.0.0.1:" + std::to_string(gone.port()) + "/live.ts";
    }
    auto reader = makeReader(url);
    ASSERT_TRUE(reader->start());
    const std::string prefix = "Cannot read the source " + maskUrlPassword(url) + ": Connection refused";
    ASSERT_TRUE(eventually([&] { return problemOf(*reader).rfind(prefix, 0) == 0; }, 5s)) << problemOf(*reader);
    reader->stop();
    for (const auto& line : log.lines())
        EXPECT_EQ(line.text.find("pw1234"), std::string::npos) << line.text;
}

// A stop ends a pending receive at once: a stalled body, a missing header, a slow drip and a
// retry wait all end well inside the time-outs.
TEST_F(StreamReaderHttpIT, StopTakesEffectAtOnce)
{
    const auto drip = std::make_shared<const std::string>(randomBytes(100000, 8));
    server.route("/stall", HttpTestReply::stall());
    server.route("/silent", HttpTestReply::silent());
    server.route("/drip", HttpTestReply::drip(drip, 10, 100ms));
    server.route("/404", HttpTestReply::answer(404));
    // Every wait the reader can be in lasts a minute: a stop that sat one out is told from a
    // busy machine's slow wake-up and join by a bound of seconds.
    StreamTimings slow = quickTimings();
    slow.connectTimeout = 60s;
    slow.readTimeout = 60s;
    slow.retryWait = 60s;
    slow.sleepStep = 100ms;
    for (const std::string path : {"/stall", "/silent", "/drip", "/404"}) {
        SCOPED_TRACE(path);
        auto reader = makeReader(server.url(path), slow);
        const size_t before = server.requestCount(path);
        ASSERT_TRUE(reader->start());
        ASSERT_TRUE(server.waitForRequests(path, before + 1, 5s));
        std::this_thread::sleep_for(300ms); // inside the read or the wait
        const auto start = std::chrono::steady_clock::now();
        reader->stop();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
        server.releaseStalls();
    }
}

} // namespace
