// The stream probe against a real HTTP(S) server: what each kind of answer (content type,
// first body bytes, redirect, refusal, failure) makes of the channel's transportMode, the
// exact log lines, the request it sends, and which channels the engine probes at all.
#include "core/OwnPortGuard.h"
#include "engine/StreamProbe.h"
#include "kit/EngineTestEnv.h"
#include "kit/HttpTestServer.h"
#include "kit/LogCapture.h"
#include "kit/TestCa.h"

#include <Poco/Logger.h>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using kit::HttpTestReply;
using Poco::Message;

// Ends the probe's message in every undecided outcome tested here and in none of the identified
// ones, so the exact comparisons also check that a verdict does not claim the fallback.
const std::string kFallback = "; using the transport-stream path";

// The bytes come as a std::string, so zeros inside them count if the caller gives the length. A
// bare literal would end at its first zero, which is why some rows below spell out 4, 5, 6 or 8.
HttpTestReply body(const std::string& contentType, const std::string& bytes)
{
    HttpTestReply reply = HttpTestReply::stream(std::make_shared<const std::string>(bytes));
    reply.contentType = contentType;
    return reply;
}

// Three transport packets' sync bytes, and n bytes in all.
std::string syncPattern(size_t n)
{
    std::string bytes(n, '\0');
    // The step is the length of a transport packet. With n = 377 the loop marks offsets 0, 188 and
    // 376; with n = 376 it stops after 188, so the third sync byte is missing by one byte.
    for (size_t at = 0; at < n; at += 188)
        bytes[at] = '\x47';
    return bytes;
}

// The capture listens to the same logger that probe() hands over, so message() sees what the probe
// reports. A test that probes more than once must clear the log in between.
class StreamProbeIT : public ::testing::Test {
protected:
    TransportMode probe(const std::string& url, std::chrono::milliseconds timeout = 3s)
    {
        // The guard built from nullptr lets the test server be reached although it runs on this
        // machine; the redirect test brings a guard with ports of its own.
        return probeStreamUrl(parseStreamAddress(url), OwnPortGuard(nullptr), Poco::Logger::get("AudioEngine"), timeout);
    }

    // The probe's one message.
    std::string message() const
    {
        const auto lines = log.lines();
        // Any other number of lines is returned as a count, such as "(2 lines)", which matches no
        // expected text. A comparison thus also proves that the probe logged exactly once, and
        // says how often if it did not.
        return lines.size() == 1 ? lines[0].text : "(" + std::to_string(lines.size()) + " lines)";
    }

    kit::HttpTestServer server;
    kit::LogCapture log{{"AudioEngine"}};
};

struct AnswerCase {
    const char* what;
    HttpTestReply reply;
    TransportMode mode;
    std::string text; // after "Probe: '<url>' "
};

// The Content-Type comes first: rows with a telling type are decided although their body is a mere
// "x". It is compared and logged in lower case, so Video/MP2T appears as video/mp2t, with its
// parameter. If the type tells nothing, the first body bytes decide. A status that is neither a
// success nor a redirect with a Location ends the probe undecided.
TEST_F(StreamProbeIT, TheAnswerDecidesTheTransportMode)
{
    // A type that says nothing about the content, so the rows using it reach the check of the
    // bytes.
    const std::string octets = "application/octet-stream";
    // Several rows sit on either side of a limit. An MPEG audio frame begins with eleven set bits:
    // 0xFF 0xFB has them, while 0xFF 0xD0 does not, as 0xD0 is 1101 0000 and its third bit is
    // clear. The three letters of an ID3 tag alone are not enough, but with two more bytes they
    // are. The byte counts in the texts are those of the bodies, for example 21 for the XML
    // declaration and 7 for the feed element, 28 in all.
    const AnswerCase cases[] = {
        {"transport stream type", body("video/mp2t", "x"), TransportMode::TransportStream,
         "is MPEG-TS (Content-Type video/mp2t)"},
        {"mixed case, with a parameter", body("Video/MP2T; charset=UTF-8", "x"), TransportMode::TransportStream,
         "is MPEG-TS (Content-Type video/mp2t; charset=utf-8)"},
        {"mpeg-ts anywhere", body("video/x-mpeg-ts", "x"), TransportMode::TransportStream,
         "is MPEG-TS (Content-Type video/x-mpeg-ts)"},
        {"aac+", body("audio/aacp", "x"), TransportMode::AudioOnly, "is audio-only (Content-Type audio/aacp)"},
        {"ogg with codecs", body("application/ogg; codecs=opus", "x"), TransportMode::AudioOnly,
         "is audio-only (Content-Type application/ogg; codecs=opus)"},
        {"an audio playlist type is audio", body("audio/x-mpegurl", "x"), TransportMode::AudioOnly,
         "is audio-only (Content-Type audio/x-mpegurl)"},
        {"HLS type", body("application/vnd.apple.mpegurl", "#EXTM3U\n"), TransportMode::HlsPlaylist,
         "is an HLS playlist (Content-Type application/vnd.apple.mpegurl)"},
        {"HLS type, other spelling", body("application/x-mpegURL", "#EXTM3U\n"), TransportMode::HlsPlaylist,
         "is an HLS playlist (Content-Type application/x-mpegurl)"},
        {"DASH type", body("application/dash+xml", "<MPD/>"), TransportMode::DashManifest,
         "is a DASH manifest (Content-Type application/dash+xml)"},
        {"three sync bytes", body(octets, syncPattern(377)), TransportMode::TransportStream,
         "is MPEG-TS (0x47 sync pattern)"},
        {"sync bytes but only 376 bytes", body(octets, syncPattern(376)), TransportMode::Undecided,
         "not identified (Content-Type 'application/octet-stream', 376 bytes read)" + kFallback},
        {"MP3 frame sync", body(octets, "\xFF\xFB\x90\x64 frame"), TransportMode::AudioOnly,
         "is audio-only (elementary stream signature)"},
        {"ADTS frame sync", body(octets, "\xFF\xF1\x50\x80 frame"), TransportMode::AudioOnly,
         "is audio-only (elementary stream signature)"},
        {"not a frame sync", body(octets, std::string("\xFF\xD0\x00\x00", 4)), TransportMode::Undecided,
         "not identified (Content-Type 'application/octet-stream', 4 bytes read)" + kFallback},
        {"ID3 tag", body(octets, std::string("ID3\x04\x00", 5)), TransportMode::AudioOnly,
         "is audio-only (elementary stream signature)"},
        {"only three bytes of an ID3 tag", body(octets, "ID3"), TransportMode::Undecided,
         "not identified (Content-Type 'application/octet-stream', 3 bytes read)" + kFallback},
        {"Ogg page", body("", std::string("OggS\x00\x02", 6)), TransportMode::AudioOnly, "is audio-only (elementary stream signature)"},
        {"FLAC", body("", std::string("fLaC\x00\x00\x00\x22", 8)), TransportMode::AudioOnly,
         "is audio-only (elementary stream signature)"},
        {"a playlist without its type", body("text/plain", "#EXTM3U\n#EXT-X-VERSION:3\n"), TransportMode::HlsPlaylist,
         "is an HLS playlist (#EXTM3U)"},
        {"a manifest without its type", body(octets, "<?xml version=\"1.0\"?>\n<MPD type=\"dynamic\">"),
         TransportMode::DashManifest, "is a DASH manifest (MPD document)"},
        {"no Content-Type, text", body("", "hello world"), TransportMode::Undecided,
         "not identified (Content-Type '', 11 bytes read)" + kFallback},
        {"other XML", body("text/xml", "<?xml version=\"1.0\"?><feed/>"), TransportMode::Undecided,
         "not identified (Content-Type 'text/xml', 28 bytes read)" + kFallback},
        {"refused", HttpTestReply::answer(404), TransportMode::Undecided, "answered HTTP 404" + kFallback},
        {"not modified, no Location", HttpTestReply::answer(304), TransportMode::Undecided,
         "answered HTTP 304" + kFallback},
        {"redirect to another scheme", HttpTestReply::redirect(302, "rtsp://cam.example/live"), TransportMode::Undecided,
         "has unsupported scheme 'rtsp'" + kFallback},
    };
    for (const auto& c : cases) {
        // Each row replaces the reply on the same path, so the address in the expected text stays
        // the same.
        server.route("/probe", c.reply);
        log.clear();
        EXPECT_EQ(probe(server.url("/probe")), c.mode) << c.what;
        EXPECT_EQ(message(), "Probe: '" + server.url("/probe") + "' " + c.text) << c.what;
        // A refusal or an unidentified stream is no warning either: the channel still has a path
        // to take, so every outcome is logged as information.
        for (const auto& line : log.lines())
            EXPECT_EQ(line.priority, Message::PRIO_INFORMATION) << c.what;
    }
}

TEST_F(StreamProbeIT, SendsOneGetWithItsOwnHeadersAndNeverTheCredentials)
{
    server.route("/live", body("video/mp2t", "x"));
    // The address carries a login and a query. The query must reach the server unchanged; the
    // password must reach neither the log nor the server.
    const std::string url = server.url("/live?id=7", "user:secret@127.0.0.1");
    EXPECT_EQ(probe(url), TransportMode::TransportStream);
    EXPECT_EQ(message(), "Probe: '" + server.url("/live?id=7", "user:***@127.0.0.1") + "' is MPEG-TS (Content-Type video/mp2t)");

    const auto requests = server.requests();
    // One probe is one request: a second one would show up here as a retry or a separate request
    // for the body.
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.uri, "/live?id=7");
    EXPECT_EQ(r.header("User-Agent"), "VexmoraLogger/1.0 (probe)");
    // Zero asks a radio server not to mix its title blocks into the body, whose first bytes the
    // probe may have to recognise.
    EXPECT_EQ(r.header("Icy-MetaData"), "0");
    // The port goes with the host: a virtual host on another port needs it.
    EXPECT_EQ(r.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
    // The login was in the address, so its absence here shows that the probe leaves it out on
    // purpose and not for want of one.
    EXPECT_FALSE(r.has("Authorization"));
}

TEST_F(StreamProbeIT, FollowsFiveRedirectsAndGivesUpOnTheSixth)
{
    server.route("/final", body("audio/mpeg", "x"));
    server.route("/r1", HttpTestReply::redirect(302, "/r2"));   // relative, same host
    server.route("/r2", HttpTestReply::redirect(301, server.url("/r3")));
    // A relative target without a slash is resolved against the current path, so r4 seen from /r3
    // becomes /r4. The next hop leaves out only the scheme, which is taken from the request before
    // it.
    server.route("/r3", HttpTestReply::redirect(300, "r4"));    // any 3xx with a Location
    server.route("/r4", HttpTestReply::redirect(307, "//127.0.0.1:" + std::to_string(server.port()) + "/r5"));
    server.route("/r5", HttpTestReply::redirect(308, "/final"));
    // The answers of r1, r2, r3, r4 and r5 are the five redirects allowed, and the sixth request
    // gets the audio. The message still names the address the probe began with, not the one it
    // ended at.
    EXPECT_EQ(probe(server.url("/r1")), TransportMode::AudioOnly);
    EXPECT_EQ(message(), "Probe: '" + server.url("/r1") + "' is audio-only (Content-Type audio/mpeg)");
    EXPECT_EQ(server.requestCount("/final"), 1u);

    // One more hop: the sixth answer is a redirect too.
    server.route("/r0", HttpTestReply::redirect(303, "/r1"));
    // Starting at r0 puts one redirect more in front: the five allowed are used up on reaching r5,
    // whose own redirect is then the sixth and is not followed.
    log.clear();
    EXPECT_EQ(probe(server.url("/r0")), TransportMode::Undecided);
    EXPECT_EQ(message(), "Probe: '" + server.url("/r0") + "' redirected more than 5 times" + kFallback);
    // Still the one request of the first probe, so the second chain was given up before its end.
    EXPECT_EQ(server.requestCount("/final"), 1u);
}

// Every hop is judged, not only the address: a redirect to a link-local host or to the
// logger's own port is not followed, and the target is never contacted.
TEST_F(StreamProbeIT, ARedirectToALinkLocalHostOrTheLoggersOwnPortIsNotProbed)
{
    kit::HttpTestServer own; // stands for the logger's web port
    own.route("/api/settings", body("audio/mpeg", "x"));
    // One port is fixed and the other is whatever the second server was given. The port of the
    // redirecting server is not in the set, so the first hop is allowed and only the target is
    // refused.
    const OwnPortGuard guard(std::set<std::uint16_t>{9157, own.port()});
    const std::string refusedHere = " is one of this logger's own ports on this machine; the logger sends no request there";
    // Each pair is a redirect target and the reason expected in the message. Nothing has to listen
    // at the first two, as the refusal comes before any connection; the third is a live server
    // that can tell whether it was contacted.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"http://169.254.169.254/latest/meta-data/",
         "169.254.169.254 is a link-local address (169.254.169.254); the logger sends no request there"},
        {"http://127.0.0.1:9157/api/settings", "127.0.0.1:9157" + refusedHere},
        {own.url("/api/settings"), "127.0.0.1:" + std::to_string(own.port()) + refusedHere},
    };
    for (const auto& [target, refusal] : cases) {
        SCOPED_TRACE(target);
        server.route("/away", HttpTestReply::redirect(302, target));
        log.clear();
        EXPECT_EQ(probeStreamUrl(parseStreamAddress(server.url("/away")), guard, Poco::Logger::get("AudioEngine"), 3s),
                  TransportMode::Undecided);
        // The message names the address of the channel first and the refused target only in the
        // reason, so a user can find the channel it concerns.
        EXPECT_EQ(message(), "Probe: '" + server.url("/away") + "' is not probed: a redirect leads to a refused address: "
                                 + refusal + kFallback);
    }
    // The message alone would not show that the target was left alone; the server's own count
    // does.
    EXPECT_EQ(own.requestCount("/api/settings"), 0u);
}

TEST_F(StreamProbeIT, FailuresGiveTheUndecidedPathWithTheReason)
{
    // A port nobody listens on.
    std::string refusedUrl;
    {
        // The server lives only within this block. It lends a free port for the address and gives
        // it up at the closing brace.
        kit::HttpTestServer gone;
        refusedUrl = gone.url("/live", "op:pw@127.0.0.1");
    }
    EXPECT_EQ(probe(refusedUrl), TransportMode::Undecided);
    const std::string masked = refusedUrl.substr(0, refusedUrl.find("pw@")) + "***@" + refusedUrl.substr(refusedUrl.find("pw@") + 3);
    // rfind with position 0 tests for a prefix. The reason in the brackets depends on the system,
    // so only the text before it is compared.
    EXPECT_EQ(message().rfind("Probe of '" + masked + "' failed (", 0), 0u) << message();
    EXPECT_NE(message().find(kFallback), std::string::npos);

    // A server that takes the request and never answers: one time-out.
    server.route("/silent", HttpTestReply::silent());
    log.clear();
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(probe(server.url("/silent"), 400ms), TransportMode::Undecided);
    const auto took = std::chrono::steady_clock::now() - before;
    // The lower limit lies a little under the 400 ms asked for, to allow for clock grain. The
    // upper one lies under the 3 s that probe() uses by default, so a time-out argument that was
    // ignored would fail here.
    EXPECT_GE(took, 350ms);
    EXPECT_LT(took, 2s);
    EXPECT_EQ(message().rfind("Probe of '" + server.url("/silent") + "' failed (Timeout", 0), 0u) << message();

    // A body that trickles: the sniff ends at the time-out with what it has.
    HttpTestReply trickle = HttpTestReply::drip(std::make_shared<const std::string>(std::string(100, 'a')), 1, 50ms);
    trickle.contentType = "application/octet-stream";
    server.route("/trickle", trickle);
    log.clear();
    const auto sniffStart = std::chrono::steady_clock::now();
    // A hundred bytes at one per 50 ms would take about 5 s. The probe has to stop at its 500 ms
    // and judge the few bytes it has by then.
    EXPECT_EQ(probe(server.url("/trickle"), 500ms), TransportMode::Undecided);
    EXPECT_LT(std::chrono::steady_clock::now() - sniffStart, 2s);
    // The text is compared only up to the byte count, since that number depends on timing.
    EXPECT_NE(message().find("not identified (Content-Type 'application/octet-stream', "), std::string::npos) << message();
}

TEST_F(StreamProbeIT, HttpsIsVerifiedAgainstTheDefaultTrustStore)
{
    kit::TestCa& ca = kit::TestCa::trustForProcess();
    const auto good = ca.issue({"127.0.0.1"});
    {
        kit::HttpTestServer tls(kit::HttpTestServer::Tls{good.certFile, good.keyFile});
        tls.route("/live", body("video/mp2t", "x"));
        EXPECT_EQ(probe(tls.url("/live")), TransportMode::TransportStream);
        EXPECT_EQ(message(), "Probe: '" + tls.url("/live") + "' is MPEG-TS (Content-Type video/mp2t)");
    }
    const auto otherName = ca.issue({"otherhost"});
    kit::TestCa rogue("Rogue CA");
    const auto untrusted = rogue.issue({"127.0.0.1"});
    // Each certificate breaks one condition only: the first comes from the trusted authority but
    // names another host, the second names the right host but comes from an authority nobody
    // trusts. Both must be refused.
    for (const auto* cert : {&otherName, &untrusted}) {
        kit::HttpTestServer tls(kit::HttpTestServer::Tls{cert->certFile, cert->keyFile});
        tls.route("/live", body("video/mp2t", "x"));
        log.clear();
        EXPECT_EQ(probe(tls.url("/live")), TransportMode::Undecided);
        EXPECT_EQ(message().rfind("Probe of '" + tls.url("/live") + "' failed (", 0), 0u) << message();
        // The connection fails in the handshake, before the GET is sent, so the server has no
        // request to count.
        EXPECT_EQ(tls.requestCount("/live"), 0u);
    }
}

TEST_F(StreamProbeIT, TheEngineProbesOnlyPlainHttpStreamChannels)
{
    server.route("/radio", body("audio/mpeg", "x"));
    server.route("/playlist", body("application/vnd.apple.mpegurl", "#EXTM3U\n"));
    const std::string base = server.url("");
    EngineTestEnv env;
    // The hls and dash addresses already name their kind and need no probe, while /playlist does
    // not and is probed. udp and rtsp cannot be asked by HTTP, and the idle channel has no
    // address.
    env.setChannels(R"([
        {"id":"radio","sourceType":"stream","streamUrl":")" + base + R"(/radio"},
        {"id":"hls","sourceType":"stream","streamUrl":")" + base + R"(/live?x=.m3u8"},
        {"id":"dash","sourceType":"stream","streamUrl":")" + base + R"(/live.mpd"},
        {"id":"named","sourceType":"stream","streamUrl":")" + base + R"(/playlist"},
        {"id":"udp","sourceType":"stream","streamUrl":"udp://@127.0.0.1:1234"},
        {"id":"rtsp","sourceType":"stream","streamUrl":"rtsp://127.0.0.1:1/live"},
        {"id":"idle","sourceType":"stream"}])");
    auto engine = env.makeEngine();
    engine->applySettings();

    // The engine's requests to the stream sources are gathered by channel, so the comparison shows
    // both the mode each one was opened with and that the idle channel opened none.
    std::map<std::string, TransportMode> modes;
    for (const auto& r : env.streams->requests())
        modes[r.channelId] = r.transportMode;
    const std::map<std::string, TransportMode> expected = {{"radio", TransportMode::AudioOnly},
                                                 {"hls", TransportMode::Undecided},
                                                 {"dash", TransportMode::Undecided},
                                                 {"named", TransportMode::HlsPlaylist},
                                                 {"udp", TransportMode::Undecided},
                                                 {"rtsp", TransportMode::Undecided}};
    EXPECT_EQ(modes, expected);
    std::vector<std::string> probed;
    for (const auto& r : server.requests())
        probed.push_back(r.path);
    // Compared as a list, so it checks the order and that neither address was asked twice, besides
    // the absence of the others.
    EXPECT_EQ(probed, (std::vector<std::string>{"/radio", "/playlist"}));
    EXPECT_EQ(log.count("Probe: '"), 2u);

    // A channel opened by a recording switch without a settings run is not probed.
    engine.reset();
    // The second engine works on the same channels but without applySettings(), so
    // startRecording() has to open the stream itself. It must not wait for a probe: the mode is
    // undecided and the count for /radio stays at one.
    auto second = env.makeEngine();
    ASSERT_TRUE(second->startRecording("radio", "", 2, 48000, 24));
    EXPECT_EQ(env.streams->requests().back().transportMode, TransportMode::Undecided);
    EXPECT_EQ(server.requestCount("/radio"), 1u);
}

TEST(StreamProbeTest, OnlyPlainHttpAddressesAreProbed)
{
    // Only the address is parsed here and nothing is sent. The refused HTTP rows are those whose
    // address already leads to libVLC. Case counts for one ending and not for the other: LIVE.M3U8
    // is probed, live.MPD is not. The playlist ending is also found inside a query, as in
    // ?format=.m3u8.
    const std::pair<const char*, bool> cases[] = {
        {"http://radio.example/live", true},
        {"https://radio.example/live", true},
        {"http://radio.example/LIVE.M3U8", true}, // the HLS test is case-sensitive
        {"http://radio.example/live.m3u8?token=1", false},
        {"http://radio.example/live?format=.m3u8", false},
        {"http://radio.example/live.mpd", false},
        {"http://radio.example/live.MPD?x=1", false},
        {"udp://@239.1.1.1:1234", false},
        {"rtp://@239.1.1.1:5004", false},
        {"rtsp://cam.example/live", false},
        {"ftp://radio.example/live", false},
        {"", false},
    };
    for (const auto& [url, probed] : cases)
        EXPECT_EQ(parseStreamAddress(url).probed(), probed) << url;
}

} // namespace
