// The preview's proxy routes through the real router and web port, against a real HTTP(S)
// stream host on loopback: playlists, segments, the host's own stream and their refusals.
#include "kit/HttpTestClient.h"
#include "kit/HttpTestServer.h"
#include "kit/MediaFolder.h"
#include "kit/Prerequisite.h"
#include "kit/Process.h"
#include "kit/TempDir.h"
#include "kit/TestCa.h"
#include "kit/TsFixture.h"
#include "kit/WebTestServer.h"
#include "remote/PreviewClient.h"

#include <Poco/URI.h>

#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;

namespace {

// Exactly 4 MiB (4 * 1024 * 1024 bytes). The limit is inclusive: a playlist of kCap bytes must
// pass and one of kCap + 1 must be refused.
constexpr std::size_t kCap = 4194304;

// Builds the settings text by plain concatenation. Ids and URLs go in unescaped, so they must hold
// no quote or backslash. An empty list gives {"channels": {}}.
std::string settingsWith(const std::vector<std::pair<std::string, std::string>>& channels)
{
    std::string json = R"({"channels": {)";
    for (const auto& [id, url] : channels) {
        // An entry ends in '}', so the text ends in '{' only before the first one; this puts
        // commas between entries and none at either end.
        if (json.back() != '{')
            json += ",";
        json += "\"" + id + "\": {\"enabled\": false, \"sourceType\": \"stream\", \"streamUrl\": \"" + url + "\"}";
    }
    return json + "}}";
}

// A web port with no engine (so no reader: the preview goes to the host) and the channels given.
std::unique_ptr<WebTestServer> webPortWith(const std::vector<std::pair<std::string, std::string>>& channels)
{
    // The settings must be complete before the server is built from them, so a test needs its
    // channel URLs, and with them the host's port, before it calls this.
    WebTestServer::Options options;
    options.withEngine = false;
    options.settingsJson = settingsWith(channels);
    return std::make_unique<WebTestServer>(options);
}

// A playlist of exactly `size` bytes: a header, one segment line, then comment padding.
std::string playlistOfSize(std::size_t size)
{
    std::string text = "#EXTM3U\n#EXTINF:1,\nseg.ts\n";
    // The 2 stands for the '#' and the last line feed. The text above is 26 bytes, so kCap takes
    // 4194304 - 26 - 2 = 4194276 letters. The size must be at least 28, or the unsigned
    // subtraction wraps around.
    text += "#" + std::string(size - text.size() - 2, 'x') + "\n";
    return text;
}

// Each test gets a host of its own, so routes and recorded requests never carry over from one test
// to the next. The web port is a local of the test body and is therefore gone before the host is.
class StreamProxyIT : public ::testing::Test {
protected:
    kit::HttpTestServer host;
};

TEST_F(StreamProxyIT, LiveHlsDecodesThroughTheProxy)
{
    KIT_REQUIRE_TOOLS("ffmpeg");
    const auto media = kit::MediaFolder::live(kit::MediaFolder::Kind::Hls);
    host.serveFolder("/hls/", media->path());
    const auto web = webPortWith({{"ch1", host.url("/hls/index.m3u8")}});

    // Despite its name this is the whole reply, body included: the headers are checked first, then
    // the rewritten playlist.
    const PreviewReply head = fetchPreview(web->port(), "/api/stream/ch1/live");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("Content-Type"), "application/vnd.apple.mpegurl");
    EXPECT_EQ(head.header("Cache-Control"), "no-cache, no-store, must-revalidate");
    EXPECT_EQ(head.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(head.header("Content-Security-Policy"), "frame-ancestors 'self'; sandbox");
    EXPECT_EQ(head.header("X-Frame-Options"), "SAMEORIGIN");
    EXPECT_EQ(head.header("Cross-Origin-Resource-Policy"), "same-origin");
    // The segment address must appear percent-encoded inside a proxy URI. The text searched for
    // stops after the encoded colon because the host's port is not fixed.
    EXPECT_NE(head.body.find("/api/stream/ch1/hls/proxy?url=http%3A%2F%2F127.0.0.1%3A"), std::string::npos) << head.body;

    kit::TempDir dir;
    // The player gets only the web port's address; the playlist's root-relative proxy URIs lead it
    // back there for the segments. A live playlist has no end, so -t 6 stops the run after six
    // seconds of media, and the null output decodes everything without writing a file.
    kit::Process ffmpeg(kit::findProgram("ffmpeg"),
                        {"-hide_banner", "-nostdin", "-i",
                         "http://127.0.0.1:" + std::to_string(web->port()) + "/api/stream/ch1/live", "-t", "6", "-f",
                         "null", "-"},
                        {}, dir.file("ffmpeg.log"));
    ASSERT_EQ(ffmpeg.wait(60s), 0) << ffmpeg.output();
    // Matches a progress time below ten seconds, which is where a six-second run ends. Without it,
    // an exit code of 0 alone would not show that time had advanced.
    EXPECT_NE(ffmpeg.output().find("time=00:00:0"), std::string::npos) << ffmpeg.output();
    // Every segment came through the proxy, none from the host directly to ffmpeg.
    EXPECT_GE(host.requests().size(), 3u);
}

// The same two playlists are asked for in two ways, as the channel's own address and as a target
// in the url parameter, so that the limit is proven on either path.
TEST_F(StreamProxyIT, PlaylistsPassUpToFourMebibytesOnBothRoutes)
{
    host.route("/exact.m3u8", kit::HttpTestReply::stream(std::make_shared<std::string>(playlistOfSize(kCap))));
    host.route("/over.m3u8", kit::HttpTestReply::stream(std::make_shared<std::string>(playlistOfSize(kCap + 1))));
    const auto web = webPortWith({{"exact", host.url("/exact.m3u8")}, {"over", host.url("/over.m3u8")}});
    // The target is encoded as a whole, since its own reserved characters would otherwise be read
    // as part of the outer request.
    const auto proxied = [&](const std::string& ch, const std::string& path) {
        return "/api/stream/" + ch + "/hls/proxy?url=" + encodedUrl(host.url(path));
    };
    struct Case {
        std::string target;
        int status;
    };
    for (const Case& c : std::vector<Case>{{"/api/stream/exact/live", 200},
                                           {proxied("exact", "/exact.m3u8"), 200},
                                           {"/api/stream/over/live", 502},
                                           {proxied("over", "/over.m3u8"), 502}}) {
        const PreviewReply reply = fetchPreview(web->port(), c.target);
        EXPECT_EQ(reply.status, c.status) << c.target;
        // The two header lines take 19 characters, so the 20th is the first of the segment line.
        // It has to be '/', the start of a proxy URI, where the host sent "seg.ts"; this tells a
        // rewritten playlist from one merely copied.
        if (c.status == 200)
            EXPECT_EQ(reply.body.substr(0, 20), "#EXTM3U\n#EXTINF:1,\n/") << c.target;
        else
            EXPECT_EQ(reply.body, "Upstream playlist too large") << c.target;
    }
}

TEST_F(StreamProxyIT, OnlyMediaSegmentsAreRelayedWithTypesFromAFixedListAndTheHostsStatus)
{
    // 'G' is the transport stream's sync byte: these bytes pass for a stream by content.
    const auto ts = std::make_shared<std::string>(std::string(30000, 'G'));
    // Contains a run of sync byte values in the middle of plain text, so finding that byte
    // somewhere must not be enough to pass for a transport stream.
    const auto text = std::make_shared<std::string>("instance-id: i-0123\nsecret-key: GGGGGGGG\n" + std::string(2000, 'x'));
    // Lets the declared type vary independently of the bytes, so each route below pairs one header
    // with one body.
    const auto reply = [&](const std::string& type, const std::shared_ptr<std::string>& body) {
        kit::HttpTestReply r = kit::HttpTestReply::stream(body);
        r.contentType = type;
        r.contentLength = true;
        return r;
    };
    host.route("/a/SEG1.TS", reply("text/html", ts));
    host.route("/a/part.m4s", reply("application/octet-stream", ts));
    host.route("/a/plain", reply("text/plain", ts));
    host.route("/a/untyped", reply("", ts));
    host.route("/a/page", reply("text/html", ts));
    host.route("/a/audio", reply("audio/aac", ts));
    host.route("/a/secret", reply("text/plain", text));
    host.route("/a/secret.ts", reply("video/mp2t", text));
    const auto web = webPortWith({{"ch1", host.url("/a/index.m3u8")}});
    struct Case {
        std::string path, type; // type empty: refused, nothing of the answer relayed
    };
    // The relayed cases all carry the same bytes, so their differing types come from the name or
    // the header. For example, part.m4s is sent as application/octet-stream and must arrive as
    // video/mp4, while the untyped one falls to video/mp2t.
    for (const Case& c : std::vector<Case>{{"/a/SEG1.TS?x=1", ""}, // a page by its type, whatever its bytes
                                           {"/a/part.m4s", "video/mp4"},
                                           {"/a/plain", "video/mp2t"}, // hosts of streams often say text/plain
                                           {"/a/untyped", "video/mp2t"},
                                           {"/a/page", ""},
                                           {"/a/audio", "audio/aac"},
                                           {"/a/secret", ""}, // text by its bytes, whatever its type
                                           {"/a/secret.ts", ""}}) {
        const PreviewReply r = fetchPreview(web->port(), "/api/stream/ch1/hls/proxy?url=" + encodedUrl(host.url(c.path)));
        if (c.type.empty()) {
            EXPECT_EQ(r.status, 502) << c.path;
            // Both bodies contain "GGGG", so this one search notices leaked bytes from either; the
            // next one looks for the readable part of the text.
            EXPECT_EQ(r.body.find("GGGG"), std::string::npos) << c.path;
            EXPECT_EQ(r.body.find("secret-key"), std::string::npos) << c.path;
            continue;
        }
        EXPECT_EQ(r.status, 200) << c.path;
        EXPECT_EQ(r.header("Content-Type"), c.type) << c.path;
        EXPECT_EQ(r.header("Cache-Control"), "private, max-age=3600") << c.path;
        EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << c.path;
        EXPECT_EQ(r.body, *ts) << c.path;
    }
    // The host's refusal comes through as its status, without its body.
    const PreviewReply missing = fetchPreview(web->port(), "/api/stream/ch1/hls/proxy?url=" + encodedUrl(host.url("/a/gone.ts")));
    // No route was set for gone.ts, so this 404 is the host's own answer.
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "");
    // The channel's configured playlist has no route either, which shows that the live route hands
    // on the host's status just as the proxy route does.
    EXPECT_EQ(fetchPreview(web->port(), "/api/stream/ch1/live").status, 404);
}

TEST_F(StreamProxyIT, ASegmentShortOfItsLengthBreaksTheAnswer)
{
    // Announces 50000 bytes but closes after 20000, so the proxy learns of the shortfall only in
    // the middle of the body.
    kit::HttpTestReply cut = kit::HttpTestReply::stream(std::make_shared<std::string>(std::string(50000, 'G')));
    cut.contentLength = true;
    cut.closeAfter = 20000;
    host.route("/a/cut.ts", cut);
    const auto web = webPortWith({{"ch1", host.url("/a/index.m3u8")}});
    const PreviewReply r = fetchPreview(web->port(), "/api/stream/ch1/hls/proxy?url=" + encodedUrl(host.url("/a/cut.ts")));
    // The status has already gone out when the host breaks off, so it stays 200; only the
    // incomplete ending can tell the client.
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(r.complete) << "a cut segment must not end like a whole one";
    // An upper bound, not an equality: bytes received just before the break need not all have
    // reached the client.
    EXPECT_LE(r.body.size(), 20000u);
}

// Every refusal has to be decided from the settings and the request alone. The addresses use the
// real host's port where they can, so that a request sent by mistake would show up in its list.
TEST_F(StreamProxyIT, RefusalsSendNothingToTheHost)
{
    const std::string hostPort = "127.0.0.1:" + std::to_string(host.port());
    const auto web = webPortWith({{"ch1", host.url("/a/index.m3u8")},
                                  {"rtsp", "rtsp://" + hostPort + "/cam"},
                                  {"udp", "udp://@" + hostPort},
                                  {"login", "http://u:pw@" + hostPort + "/live.ts"},
                                  {"dash", host.url("/d/manifest.mpd")}});
    struct Case {
        std::string target;
        int status;
        std::string body;
    };
    // "localhost" reaches the same machine, yet gets 403 because host names are compared as text
    // with the channel's 127.0.0.1. The DASH row passes url=x, which is no valid target, and still
    // expects 501: the kind of channel is settled before the target is judged.
    const std::vector<Case> cases = {
        {"/api/stream/rtsp/live", 502, ""},
        {"/api/stream/rtsp/hls", 502, ""},
        {"/api/stream/udp/live", 502, ""},
        {"/api/stream/login/live", 502, ""},
        {"/api/stream/ch1/hls/proxy?url=" + encodedUrl("http://u:pw@" + hostPort + "/a/x.ts"), 403,
         "Target URL is not on this channel's stream host"},
        {"/api/stream/ch1/hls/proxy?url=" + encodedUrl("http://localhost:" + std::to_string(host.port()) + "/a/x.ts"),
         403, "Target URL is not on this channel's stream host"},
        {"/api/stream/ch1/hls/proxy", 400, "Missing url parameter"},
        {"/api/stream/dash/hls/proxy?url=x", 501, "DASH channels are logged as audio only; there is no video preview"},
        {"/api/stream/nope/live", 404, "Channel stream URL not configured"},
        {"/api/stream/", 404, "Channel stream URL not configured"},
    };
    for (const Case& c : cases) {
        const PreviewReply r = fetchPreview(web->port(), c.target);
        EXPECT_EQ(r.status, c.status) << c.target;
        EXPECT_EQ(r.body, c.body) << c.target;
    }
    // Checked once after the loop, so it covers all the cases together.
    EXPECT_TRUE(host.requests().empty());
}

TEST_F(StreamProxyIT, TheHostsOwnStreamPassesThroughAndAFailedHostGives502)
{
    const kit::TsFixture& ts = kit::tsFixture(2.0);
    host.route("/live.ts", kit::HttpTestReply::stream(ts.bytes));
    host.route("/dead.ts", kit::HttpTestReply::drop());
    const auto web = webPortWith({{"ts", host.url("/live.ts")}, {"dead", host.url("/dead.ts")}});
    // The short path without "/live" serves the stream as well; the dead channel below uses the
    // long one.
    const PreviewReply r = fetchPreview(web->port(), "/api/stream/ts");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "video/mp2t");
    // Compared inside EXPECT_TRUE so that a mismatch prints the two sizes instead of dumping the
    // binary stream.
    EXPECT_TRUE(r.body == *ts.bytes) << r.body.size() << " of " << ts.bytes->size();
    // Has to be an ASSERT: front() on an empty list would be undefined behaviour.
    ASSERT_FALSE(host.requests().empty());
    EXPECT_EQ(host.requests().front().header("User-Agent"), "VLC/3.0.18 LibVLC/3.0.18");
    EXPECT_EQ(fetchPreview(web->port(), "/api/stream/dead/live").status, 502);
}

TEST_F(StreamProxyIT, AtMostEightPreviewsAtOnce)
{
    const kit::TsFixture& ts = kit::tsFixture(2.0);
    // An endless stream keeps each admitted preview open, so the eight places stay taken while the
    // ninth request is made.
    host.route("/live.ts", kit::HttpTestReply::endless(ts.bytes, ts.bytesPerSecond()));
    const auto web = webPortWith({{"ts", host.url("/live.ts")}});
    HttpTestClient client(web->port());
    // Holds the readers for as long as their connections must stay open; destroying one early
    // would free a place.
    std::vector<std::unique_ptr<HttpStreamReader>> open;
    for (int i = 0; i < 8; ++i) {
        open.push_back(std::make_unique<HttpStreamReader>(client, HttpTestRequest{"GET", "/api/stream/ts/live", {}, ""}));
        // Waits for the first line of each answer before opening the next, so all eight are known
        // to be admitted when the ninth asks.
        ASSERT_TRUE(open.back()->waitFor("\r\n", 5s)) << "preview " << i;
        EXPECT_EQ(open.back()->head().substr(0, 12), "HTTP/1.1 200") << "preview " << i;
    }
    const HttpReply refused = client.get("/api/stream/ts/live");
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.errorText(), "Too many live streams are open on the web port; try again later");
    // The other long answers keep their own room.
    HttpStreamReader events(client, HttpTestRequest{"GET", "/api/events/stream", {}, ""});
    EXPECT_TRUE(events.waitFor("retry: 3000", 5s));
    open.front()->close();
    open.erase(open.begin());
    bool admitted = false;
    // The server needs a moment to notice that a client has gone, so a refusal here is retried, up
    // to 100 times with 50 ms between attempts. Each attempt's reader is destroyed before the next
    // one starts.
    for (int i = 0; i < 100 && !admitted; ++i) {
        HttpStreamReader again(client, HttpTestRequest{"GET", "/api/stream/ts/live", {}, ""});
        // A refusal also has a first line, so its arrival proves nothing until the status in it is
        // compared.
        admitted = again.waitFor("\r\n", 5s) && again.head().substr(0, 12) == "HTTP/1.1 200";
        if (!admitted)
            std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(admitted) << "a closed preview gives its place back";
}

class StreamProxyTlsIT : public ::testing::Test {
protected:
    void SetUp() override { ca = &kit::TestCa::trustForProcess(); }

    // Runs a TLS host with the given certificate and returns the status the preview gives for it.
    // The host name goes into the channel's URL, and that is the name the certificate has to
    // match.
    int statusFrom(const kit::TestCa::ServerCert& cert, const std::string& hostName)
    {
        kit::HttpTestServer tlsHost(kit::HttpTestServer::Tls{cert.certFile, cert.keyFile});
        tlsHost.route("/live.m3u8", kit::HttpTestReply::stream(std::make_shared<std::string>("#EXTM3U\nseg.ts\n")));
        const auto web = webPortWith({{"ch1", tlsHost.url("/live.m3u8", hostName)}});
        return fetchPreview(web->port(), "/api/stream/ch1/live").status;
    }

    kit::TestCa* ca = nullptr;
};

TEST_F(StreamProxyTlsIT, OnlyATrustedCertificateForTheHostNameIsAccepted)
{
    // The accepted case comes first as the control. Each of the two refusals then changes one
    // thing only, the issuer or the name in the certificate, so a 502 can be put down to that
    // change.
    EXPECT_EQ(statusFrom(ca->issue({"127.0.0.1"}), "127.0.0.1"), 200);
    kit::TestCa rogue("Rogue CA");
    EXPECT_EQ(statusFrom(rogue.issue({"127.0.0.1"}), "127.0.0.1"), 502);
    EXPECT_EQ(statusFrom(ca->issue({"otherhost"}), "127.0.0.1"), 502);
}

} // namespace
