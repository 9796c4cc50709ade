// The RTSP ingest against real servers: libVLC's RTSP server (UDP transport only, a login)
// and the kit's fake (RTP/MP2T over TCP; a refused login, a closed session, silence, TCP
// refused). What the relay sends must decode to the tone; every failure gets its text.
#include "ReaderHelpers.h"
#include "kit/LogCapture.h"
#include "kit/Prerequisite.h"
#include "kit/Process.h"
#include "kit/RtspFakeServer.h"
#include "kit/TempDir.h"
#include "kit/TsFixture.h"
#include "kit/VlcRtspServer.h"
#include "streams/StreamAddress.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <set>

namespace {

constexpr uint16_t kVlcPort = 8554;

std::string logText(const kit::LogCapture& log)
{
    std::string text;
    for (const auto& line : log.lines())
        text += line.text + "\n";
    return text;
}

class RtspRelayIT : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!kit::inPrivateNetwork())
            KIT_MISSING_PREREQUISITE("needs a private network namespace: " + kit::privateNetworkFailure());
        KIT_REQUIRE_TOOLS("ffmpeg");
        if (!kit::RtspFakeServer::unavailableReason().empty())
            KIT_MISSING_PREREQUISITE(kit::RtspFakeServer::unavailableReason());
        tone = writeToneFile(dir.path(), 4.0);
        rate = kit::tsFixture(4.0).bytesPerSecond();
    }

    std::unique_ptr<kit::RtspFakeServer> fake(const std::string& mode, double closeAfter = 2.0)
    {
        kit::RtspFakeServer::Options options;
        options.mode = mode;
        options.closeAfterSeconds = closeAfter;
        options.user = "op";
        options.password = "s3cret";
        return std::make_unique<kit::RtspFakeServer>(tone, rate, options);
    }

    // The loopback ports named by the "RTSP relay started" lines.
    static std::set<std::string> relayPorts(const kit::LogCapture& log)
    {
        std::set<std::string> ports;
        const std::regex port("-> loopback 127\\.0\\.0\\.1:(\\d+)$");
        for (const auto& line : log.matching("RTSP relay started: ")) {
            std::smatch m;
            if (std::regex_search(line.text, m, port))
                ports.insert(m[1]);
        }
        return ports;
    }

    kit::TempDir dir;
    std::string tone;
    double rate = 0;
};

TEST_F(RtspRelayIT, TheToneComesThroughFromBothServers)
{
    struct Case {
        const char* name;
        std::function<std::string()> serve; // the address to read
    };
    std::unique_ptr<kit::RtspFakeServer> overTcp;
    std::unique_ptr<kit::RtspFakeServer> udpOnly;
    std::unique_ptr<kit::VlcRtspServer> vlc;
    const Case cases[] = {
        {"the fake over TCP",
         [&] {
             overTcp = fake("play");
             return overTcp->url("op:s3cret");
         }},
        {"the fake refusing TCP",
         [&] {
             udpOnly = fake("udp-only");
             return udpOnly->url("op:s3cret");
         }},
        {"libVLC's server with a login",
         [&] {
             vlc = std::make_unique<kit::VlcRtspServer>(tone, kVlcPort, "op", "s3cret");
             return vlc->url("op:s3cret");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string url = c.serve();
        const std::string shown = maskUrlPassword(url);
        kit::LogCapture log({"StreamReader.rtsp"});
        StreamReader reader("rtsp", parseStreamAddress(url), datagramTimings());
        ASSERT_TRUE(reader.start());
        expectToneFrom(reader);
        EXPECT_EQ(problemOf(reader), "");
        EXPECT_EQ(log.count("RTSP relay started: " + shown + " -> loopback 127.0.0.1:"), 1u) << logText(log);
        EXPECT_EQ(log.count("RTSP source delivering: " + shown), 1u);
        reader.stop();
        EXPECT_EQ(log.count("s3cret"), 0u);
    }
}

TEST_F(RtspRelayIT, SourceFailuresGetTheirTextsAndRetry)
{
    struct Case {
        const char* name;
        std::string mode; // of the fake; empty: libVLC's server
        std::string login;
        std::string problem; // after "The RTSP source <address>" or as a whole
    };
    const std::string couldNotOpen =
        " could not be opened. Check the address, the login and that the server is reachable (retrying)";
    const Case cases[] = {
        {"a login the fake refuses", "play", "op:wrong", couldNotOpen},
        {"a login libVLC's server refuses", "", "op:wrong", couldNotOpen},
        {"a session that closes", "close", "op:s3cret", " ended (reconnecting)"},
        {"a source that sends nothing", "silent", "op:s3cret", "No data"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<kit::RtspFakeServer> server;
        std::unique_ptr<kit::VlcRtspServer> vlc;
        std::string url;
        if (c.mode.empty()) {
            vlc = std::make_unique<kit::VlcRtspServer>(tone, kVlcPort, "op", "s3cret");
            url = vlc->url(c.login);
        } else {
            server = fake(c.mode, 1.5);
            url = server->url(c.login);
        }
        const std::string shown = maskUrlPassword(url);
        const std::string wanted = c.problem == "No data"
            ? "No data from the RTSP source " + shown + " for 4 s (reconnecting)"
            : "The RTSP source " + shown + c.problem;
        kit::LogCapture log({"StreamReader.fail"});
        StreamReader reader("fail", parseStreamAddress(url), datagramTimings());
        ASSERT_TRUE(reader.start());
        EXPECT_TRUE(eventually([&] { return problemOf(reader) == wanted; }, 15s)) << problemOf(reader);
        // Retried: a second relay starts, on the same loopback port.
        EXPECT_TRUE(log.waitFor("RTSP relay started: " + shown, 2, 10s));
        EXPECT_EQ(relayPorts(log).size(), 1u);
        const auto stopStart = std::chrono::steady_clock::now();
        reader.stop();
        EXPECT_LT(std::chrono::steady_clock::now() - stopStart, 1s);
        EXPECT_EQ(log.count(c.login.substr(3)), 0u) << "the password is never logged";
    }
}

TEST_F(RtspRelayIT, AServerThatIsNotThereCannotBeOpened)
{
    const std::string url = "rtsp://op:s3cret@127.0.0.1:1/live"; // nothing listens on port 1
    StreamReader reader("nohost", parseStreamAddress(url), datagramTimings());
    ASSERT_TRUE(reader.start());
    const std::string wanted = "The RTSP source rtsp://op:***@127.0.0.1:1/live could not be opened. Check the "
                               "address, the login and that the server is reachable (retrying)";
    EXPECT_TRUE(eventually([&] { return problemOf(reader) == wanted; }, 5s)) << problemOf(reader);
}

TEST_F(RtspRelayIT, StopsWithinASecondWhileTheRelayDelivers)
{
    auto server = fake("play");
    kit::LogCapture log({"StreamReader.stop"});
    StreamReader reader("stop", parseStreamAddress(server->url("op:s3cret")), datagramTimings());
    ASSERT_TRUE(reader.start());
    ASSERT_TRUE(log.waitFor("RTSP source delivering", 1, 10s));
    const auto stopStart = std::chrono::steady_clock::now();
    reader.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stopStart, 1s);
    EXPECT_TRUE(reader.mainFifo().closed);
}

} // namespace
