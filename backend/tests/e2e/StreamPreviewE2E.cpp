// The built program's stream preview from outside, for channels whose addresses are services
// on loopback: what each answers is relayed only when it is audio, video or a playlist, with
// its own media type (which picks the browser's player); a service that answers a page or a
// JSON text gets 502 with the reason, and none of its bytes reach the browser.
#include "kit/HttpTestClient.h"
#include "kit/LoggerInstance.h"
#include "kit/HttpTestServer.h"
#include "kit/MediaFixture.h"
#include "kit/MediaFolder.h"
#include "kit/Prerequisite.h"
#include "kit/Process.h"
#include "kit/TempDir.h"
#include "kit/TsFixture.h"
#include "kit/Wait.h"

#include <Poco/URI.h>
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

// A preview fetched with curl for a few seconds, as a browser would take it.
struct Fetched {
    int status = 0;
    std::string contentType;
    std::string file; // the body as received
};

Fetched fetchPreview(const kit::TempDir& tmp, const std::string& channel, int seconds)
{
    const std::string body = tmp.file(channel + ".body");
    const std::string head = tmp.file(channel + ".head");
    kit::Process curl(kit::findProgram("curl"), {"-s", "--max-time", std::to_string(seconds), "-o", body, "-D", head,
                                                 "http://127.0.0.1:9157/api/stream/" + channel + "/live"},
                      {}, tmp.file(channel + ".curl"));
    curl.wait(std::chrono::seconds(seconds + 10)); // 28 when the stream was still going
    Fetched f;
    f.file = body;
    const std::string headers = kit::fileExists(head) ? kit::readFile(head) : std::string();
    if (headers.size() > 12)
        f.status = std::atoi(headers.substr(9, 3).c_str());
    for (std::size_t at = 0; (at = headers.find('\n', at)) != std::string::npos;) {
        ++at;
        if (headers.compare(at, 14, "Content-Type: ") == 0)
            f.contentType = headers.substr(at + 14, headers.find('\r', at) - at - 14);
    }
    return f;
}

// What ffprobe reads in a file: its container and its codecs, "format=... codec=...".
std::string probed(const kit::TempDir& tmp, const std::string& file)
{
    kit::Process probe(kit::findProgram("ffprobe"),
                       {"-v", "error", "-show_entries", "format=format_name:stream=codec_name", "-of", "default=nw=1", file},
                       {}, tmp.file("probe.txt"));
    probe.wait(20s);
    return probe.output();
}

TEST(StreamPreviewE2E, OnlyAudioVideoAndPlaylistsAreRelayedEachWithItsOwnType)
{
    if (!kit::inPrivateNetwork())
        KIT_MISSING_PREREQUISITE("needs a private network namespace: " + kit::privateNetworkFailure());
    KIT_REQUIRE_TOOLS("ffmpeg", "ffprobe", "curl");
    kit::TempDir tmp;
    const auto& mp3 = kit::toneFixture("mp3", 2.0, 44100, 2);
    const auto& aac = kit::toneFixture("aac", 2.0, 48000, 2);
    const auto& ogg = kit::toneFixture("vorbis", 2.0, 44100, 2);
    const kit::TsFixture& ts = kit::tsFixture(2.0);
    const auto hls = kit::MediaFolder::live(kit::MediaFolder::Kind::Hls);

    kit::HttpTestServer host;
    const auto endless = [](const std::shared_ptr<const std::string>& bytes, double rate, const std::string& type) {
        kit::HttpTestReply r = kit::HttpTestReply::endless(bytes, rate);
        r.contentType = type;
        return r;
    };
    host.route("/radio.mp3", endless(mp3.bytes, mp3.bytesPerSecond(), "audio/mpeg"));
    host.route("/radio.aac", endless(aac.bytes, aac.bytesPerSecond(), "audio/aac"));
    // Served as a generic type: the bytes say what it is.
    host.route("/radio.ogg", endless(ogg.bytes, ogg.bytesPerSecond(), "application/octet-stream"));
    host.route("/tv.ts", endless(ts.bytes, ts.bytesPerSecond(), "video/mp2t"));
    host.serveFolder("/hls/", hls->path());
    const std::string secret = "internal-only: the build server's admin page";
    host.route("/admin", kit::HttpTestReply::html("<!DOCTYPE html><html><body>" + secret + "</body></html>"));
    kit::HttpTestReply json = kit::HttpTestReply::stream(std::make_shared<const std::string>(R"({"token":")" + secret + R"("})"));
    json.contentType = "application/json";
    host.route("/config.json", json);
    host.route("/fake.m3u8", kit::HttpTestReply::html("<html>" + secret + "</html>"));
    // Media-looking bytes under a type that says otherwise are refused too.
    kit::HttpTestReply mislabelled = endless(mp3.bytes, mp3.bytesPerSecond(), "text/html");
    host.route("/mislabelled", mislabelled);

    struct Case {
        std::string channel;
        std::string path;
        int status;
        std::string type;   // the answer's Content-Type, or the start of the 502's reason
        std::string probe;  // what ffprobe must find in the relayed bytes
    };
    const std::vector<Case> cases = {
        {"mp3", "/radio.mp3", 200, "audio/mpeg", "codec_name=mp3"},
        {"aac", "/radio.aac", 200, "audio/aac", "codec_name=aac"},
        {"ogg", "/radio.ogg", 200, "audio/ogg", "codec_name=vorbis"},
        {"ts", "/tv.ts", 200, "video/mp2t", "format_name=mpegts"},
        {"hls", "/hls/index.m3u8", 200, "application/vnd.apple.mpegurl", ""},
        // Neither is taken for audio by the engine's probe, so both reach the preview through
        // the channel's transport reader: it refuses a page itself, and passes the JSON text on
        // to the preview, which knows no Content-Type there.
        {"page", "/admin", 502, "The channel's stream cannot be read: The source answered with a web page (text/html)", ""},
        {"json", "/config.json", 502, "The stream's address does not answer with audio or video", ""},
        {"fakeplaylist", "/fake.m3u8", 502, "The stream's address does not answer with audio or video (text/html)", ""},
        {"mislabelled", "/mislabelled", 502, "The stream's address does not answer with audio or video (text/html)", ""},
    };
    std::string channels;
    for (const Case& c : cases)
        channels += std::string(channels.empty() ? "" : ",") + "\"" + c.channel
            + R"(": {"sourceType": "stream", "streamUrl": ")" + host.url(c.path) + "\"}";
    kit::LoggerInstance logger(tmp.file("root"), R"({"archiveDir": ")" + tmp.file("archive") + R"(", "channels": {)"
                                                     + channels + "}}");
    logger.start();
    ASSERT_TRUE(logger.waitReady()) << logger.output();

    for (const Case& c : cases) {
        SCOPED_TRACE(c.channel);
        // A stream goes on until curl gives up; a refusal ends by itself.
        const Fetched f = fetchPreview(tmp, c.channel, c.status == 200 ? 3 : 15);
        ASSERT_EQ(f.status, c.status) << logger.output();
        const std::string body = kit::readFile(f.file);
        EXPECT_EQ(body.find(secret), std::string::npos) << "the service's own text reached the browser";
        if (c.status != 200) {
            EXPECT_EQ(body.rfind(c.type, 0), 0u) << body;
            continue;
        }
        EXPECT_EQ(f.contentType, c.type);
        if (!c.probe.empty()) {
            EXPECT_NE(probed(tmp, f.file).find(c.probe), std::string::npos) << probed(tmp, f.file);
        } else {
            EXPECT_EQ(body.rfind("#EXTM3U", 0), 0u) << body;
            EXPECT_NE(body.find("/api/stream/hls/hls/proxy?url="), std::string::npos) << body;
        }
    }
}

// The playlist proxy as an attacker uses it: asked for a text or a page of the channel's own
// host, it relays nothing of it; a channel whose address is a link-local host (where a cloud
// machine's metadata service answers, here a server of the test on 169.254.169.254) is never
// connected to, by the proxy, the preview or the recorder.
TEST(StreamPreviewE2E, TheProxyRelaysNoTextOfTheHostAndNothingOfALinkLocalOne)
{
    if (!kit::inPrivateNetwork())
        KIT_MISSING_PREREQUISITE("needs a private network namespace: " + kit::privateNetworkFailure());
    KIT_REQUIRE_TOOLS("ip", "python3");
    kit::TempDir tmp;
    const auto ip = [&](const char* verb) {
        kit::Process run(kit::findProgram("ip"), {"address", verb, "169.254.169.254/32", "dev", "lo"}, {},
                         tmp.file(std::string("ip-") + verb + ".log"));
        return run.wait(10s) == 0;
    };
    ASSERT_TRUE(ip("add"));
    // Gone again however the test ends, so that no later test meets it.
    const std::shared_ptr<void> removed(nullptr, [&](void*) { ip("del"); });
    const std::string secret = "AKIA-instance-credentials-0123";
    kit::writeFile(tmp.file("meta/latest/meta-data/iam"), secret);
    kit::writeFile(tmp.file("meta/latest/index.m3u8"), "#EXTM3U\n#EXTINF:1,\nmeta-data/iam\n");
    kit::Process metadata(kit::findProgram("python3"),
                          {"-u", "-m", "http.server", "--bind", "169.254.169.254", "--directory", tmp.file("meta"), "8080"},
                          {}, tmp.file("metadata.log"));
    ASSERT_TRUE(kit::waitUntil([&] { return metadata.output().find("Serving HTTP") != std::string::npos; }, 10s))
        << metadata.output();

    kit::HttpTestServer host;
    host.route("/hls/index.m3u8", kit::HttpTestReply::stream(std::make_shared<const std::string>(
                                      "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\nseg0.ts\n")));
    kit::HttpTestReply text = kit::HttpTestReply::stream(std::make_shared<const std::string>(secret));
    text.contentType = "text/plain";
    host.route("/secret", text);
    host.route("/page", kit::HttpTestReply::html("<html><body>" + secret + "</body></html>"));
    const std::string meta = "http://169.254.169.254:8080/latest";
    kit::LoggerInstance logger(tmp.file("root"), R"({"archiveDir": ")" + tmp.file("archive") + R"(", "channels": {
        "hls": {"sourceType": "stream", "streamUrl": ")" + host.url("/hls/index.m3u8") + R"("},
        "meta": {"sourceType": "stream", "streamUrl": ")" + meta + R"(/index.m3u8"}}})");
    logger.start();
    ASSERT_TRUE(logger.waitReady()) << logger.output();

    const HttpTestClient local(9157);
    const auto encoded = [&](const std::string& channel, const std::string& url) {
        std::string text;
        Poco::URI::encode(url, ":/?#[]@!$&'()*+,;=", text);
        return "/api/stream/" + channel + "/hls/proxy?url=" + text;
    };
    const struct {
        std::string target;
        int status;
    } cases[] = {
        {encoded("hls", host.url("/secret")), 502},
        {encoded("hls", host.url("/page")), 502},
        {encoded("meta", meta + "/meta-data/iam"), 502},
        {"/api/stream/meta/live", 502},
        {encoded("hls", host.url("/hls/index.m3u8")), 200},
    };
    for (const auto& c : cases) {
        const HttpReply reply = local.get(c.target);
        EXPECT_EQ(reply.status, c.status) << c.target << "\n" << reply.body;
        EXPECT_EQ(reply.body.find(secret), std::string::npos) << c.target;
    }
    EXPECT_EQ(host.requestCount("/secret"), 1u); // asked, and its text judged
    // The recorder says why it does not open the link-local channel either.
    EXPECT_TRUE(kit::waitUntil([&] {
        return local.get("/api/recording/state").body.find("169.254.169.254 is a link-local address") != std::string::npos;
    }, 20s)) << local.get("/api/recording/state").body;
    metadata.signal(SIGTERM);
    metadata.wait(10s);
    EXPECT_EQ(metadata.output().find("GET "), std::string::npos) << "the metadata service was asked:\n"
                                                                  << metadata.output();
}

} // namespace
