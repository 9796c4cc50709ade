// The program in its private network, asked by the settings page to test a webhook aimed at
// itself: at its web port through every name this machine goes by, and at its control ports.
// None of them is sent anything, so the alarm's JSON never reaches the settings API. Nor is a
// webhook sent to a link-local host, where cloud machines answer with their credentials. A stream
// channel whose address is the logger's own web port is not previewed either: the fetch would
// come from loopback and pass the login.
#include "kit/HttpTestClient.h"
#include "kit/LoggerInstance.h"
#include "kit/Prerequisite.h"
#include "kit/Process.h"
#include "kit/TempDir.h"

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(OwnPortsE2E, TheWebhookTestReachesNoPortOfTheLoggerItself)
{
    if (!kit::inPrivateNetwork())
        KIT_MISSING_PREREQUISITE("needs a private network namespace: " + kit::privateNetworkFailure());
    std::string why;
    ASSERT_TRUE(kit::addPrivateAddress("192.0.2.41", &why)) << why; // an address of this machine
    kit::TempDir tmp;
    kit::LoggerInstance logger(tmp.path(), R"({"wsPort":9364,"udpPort":9363})");
    logger.start();
    ASSERT_TRUE(logger.waitReady()) << logger.output();

    HttpTestClient local(9157);
    const std::vector<std::string> urls = {
        "http://127.0.0.1:9157/api/settings", "http://localhost:9157/api/settings",
        "http://0.0.0.0:9157/api/settings",   "http://127.0.0.7:9157/api/settings",
        "http://192.0.2.41:9157/api/settings", "http://[::1]:9157/api/settings",
        "http://[::ffff:127.0.0.1]:9157/api/settings", "http://127.0.0.1:9364/",
        "http://localhost:9363/",
    };
    for (const std::string& url : urls) {
        SCOPED_TRACE(url);
        ASSERT_EQ(local.post("/api/settings", R"({"alarms":{"webhookUrl":")" + url + R"("}})").status, 200);
        const HttpReply reply = local.post("/api/alarms/webhook/test", "{}");
        ASSERT_EQ(reply.status, 200) << reply.body;
        const auto answer = reply.json();
        ASSERT_TRUE(answer) << reply.body;
        EXPECT_FALSE(answer->getValue<bool>("attempted"));
        EXPECT_NE(answer->getValue<std::string>("error").find("one of this logger's own ports"), std::string::npos)
            << answer->getValue<std::string>("error");
    }
    const HttpReply settings = local.get("/api/settings");
    ASSERT_EQ(settings.status, 200);
    EXPECT_EQ(settings.body.find("ALARM_TRIGGERED"), std::string::npos) << settings.body;
    EXPECT_EQ(settings.body.find("alarmType"), std::string::npos) << settings.body;
}

TEST(OwnPortsE2E, TheWebhookTestSendsNothingToALinkLocalHost)
{
    if (!kit::inPrivateNetwork())
        KIT_MISSING_PREREQUISITE("needs a private network namespace: " + kit::privateNetworkFailure());
    std::string why;
    ASSERT_TRUE(kit::addPrivateAddress("169.254.169.254", &why)) << why;
    // A host there that answers every request with what it holds.
    Poco::Net::ServerSocket metadata(Poco::Net::SocketAddress("169.254.169.254", 0));
    std::atomic<int> connections{0};
    std::atomic<bool> done{false};
    std::thread host([&] {
        while (!done) {
            if (!metadata.poll(Poco::Timespan(0, 100000), Poco::Net::Socket::SELECT_READ))
                continue;
            Poco::Net::StreamSocket peer = metadata.acceptConnection();
            ++connections;
            const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 14\r\nConnection: close\r\n\r\ncloud-key-4711";
            peer.sendBytes(answer.data(), static_cast<int>(answer.size()));
            peer.shutdown();
        }
    });
    kit::TempDir tmp;
    kit::LoggerInstance logger(tmp.path());
    logger.start();
    ASSERT_TRUE(logger.waitReady()) << logger.output();

    HttpTestClient local(9157);
    const std::string url = "http://169.254.169.254:" + std::to_string(metadata.address().port()) + "/latest/meta-data";
    ASSERT_EQ(local.post("/api/settings", R"({"alarms":{"webhookUrl":")" + url + R"("}})").status, 200);
    const HttpReply reply = local.post("/api/alarms/webhook/test", "{}");
    done = true;
    host.join();
    ASSERT_EQ(reply.status, 200) << reply.body;
    const auto answer = reply.json();
    ASSERT_TRUE(answer) << reply.body;
    EXPECT_FALSE(answer->getValue<bool>("attempted"));
    EXPECT_EQ(answer->getValue<std::string>("error"),
              "169.254.169.254 is a link-local address (169.254.169.254); the logger sends no request there");
    EXPECT_EQ(reply.body.find("cloud-key-4711"), std::string::npos) << reply.body;
    EXPECT_EQ(connections.load(), 0);
}

TEST(OwnPortsE2E, ThePreviewFetchesNothingFromTheLoggersOwnPorts)
{
    if (!kit::inPrivateNetwork())
        KIT_MISSING_PREREQUISITE("needs a private network namespace: " + kit::privateNetworkFailure());
    kit::TempDir tmp;
    kit::LoggerInstance logger(tmp.path(), R"({"channels":{
        "own": {"enabled": false, "sourceType": "stream", "streamUrl": "http://localhost:9157/api/settings?x.m3u8"},
        "raw": {"enabled": false, "sourceType": "stream", "streamUrl": "http://127.0.0.1:9157/api/settings"}}})");
    logger.start();
    ASSERT_TRUE(logger.waitReady()) << logger.output();

    HttpTestClient local(9157);
    for (const std::string& target :
         {std::string("/api/stream/own/live"), std::string("/api/stream/raw/live"),
          "/api/stream/own/hls/proxy?url=" + std::string("http%3A%2F%2Flocalhost%3A9157%2Fapi%2Fsettings")}) {
        SCOPED_TRACE(target);
        const HttpReply reply = local.get(target);
        EXPECT_EQ(reply.status, 502) << reply.body;
        EXPECT_EQ(reply.body.find("channels"), std::string::npos) << reply.body;
    }
    EXPECT_NE(logger.output().find("one of this logger's own ports"), std::string::npos) << logger.output();
}

} // namespace
