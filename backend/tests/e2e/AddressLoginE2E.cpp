// The program in its private network with logins written inside addresses: a stream channel
// whose server asks for a Basic login and a token in the query, a webhook address with a
// login and a token. The
// settings page never gets them, the settings file never holds them in clear, the log never
// prints them, a page posted back keeps them for the same server and gives them to no other,
// and the channel records before and after a restart all the same.
#include "kit/HttpTestClient.h"
#include "kit/HttpTestServer.h"
#include "kit/LoggerInstance.h"
#include "kit/MediaFixture.h"
#include "kit/Prerequisite.h"
#include "kit/TempDir.h"
#include "kit/TsFixture.h"
#include "kit/Wait.h"

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <sstream>

using namespace std::chrono_literals;
using Poco::JSON::Object;

namespace {

const char* const kSecrets[] = {"radio-pw-7", "radio-tok-7", "cam-pw-7", "hook-pw-7", "hook-tok-7"};

// Whether the archive grows by more than a second of audio within `timeout`.
bool grows(const std::string& folder, std::chrono::milliseconds timeout)
{
    return kit::folderGrows(folder, 48000, timeout);
}

void expectNoSecretIn(const std::string& where, const std::string& text)
{
    for (const char* secret : kSecrets)
        EXPECT_EQ(text.find(secret), std::string::npos) << where << " shows " << secret << ":\n" << text;
}

std::string streamUrlOf(const Object::Ptr& settings, const std::string& channel)
{
    return settings->getObject("channels")->getObject(channel)->getValue<std::string>("streamUrl");
}

TEST(AddressLoginE2E, LoginsInsideAddressesStaySecretAndTheGuardedStreamStillRecords)
{
    if (!kit::inPrivateNetwork())
        KIT_MISSING_PREREQUISITE("needs a private network namespace: " + kit::privateNetworkFailure());
    if (!kit::haveFfmpeg())
        KIT_MISSING_PREREQUISITE("ffmpeg is not installed; the stream is made with it");
    kit::TempDir tmp;
    kit::HttpTestServer radio;
    kit::HttpTestReply reply = kit::endlessBroadcast(kit::toneFixture("mp3", 2.0, 48000, 2));
    reply.basicLogin = "op:radio-pw-7";
    radio.route("/radio", reply);

    const std::string archive = tmp / "archive";
    const std::string radioUrl = radio.url("/radio", "op:radio-pw-7@127.0.0.1") + "?token=radio-tok-7&sid=3";
    kit::LoggerInstance logger(tmp / "root", R"({"archiveDir": ")" + archive + R"(", "channels": {
        "radio": {"sourceType": "stream", "streamUrl": ")" + radioUrl + R"(", "format": "pcm16"},
        "cam": {"enabled": false, "sourceType": "stream", "streamUrl": "rtsp://cam:cam-pw-7@192.0.2.60:8554/live"}},
        "alarms": {"webhookUrl": "http://hook:hook-pw-7@192.0.2.50/in?token=hook-tok-7&room=news"}})");
    logger.start();
    ASSERT_TRUE(logger.waitReady()) << logger.output();
    HttpTestClient local(9157);
    ASSERT_EQ(local.post("/api/recording/start", R"({"channelId":"radio"})").status, 200);
    EXPECT_TRUE(grows(archive + "/radio", 20s)) << logger.output();

    const HttpReply state = local.get("/api/recording/state");
    EXPECT_NE(state.body.find("radio?token=***&sid=3"), std::string::npos) << state.body;
    expectNoSecretIn("GET /api/recording/state", state.body);
    const HttpReply shown = local.get("/api/settings");
    ASSERT_EQ(shown.status, 200);
    expectNoSecretIn("GET /api/settings", shown.body);
    const Object::Ptr page = shown.json();
    ASSERT_TRUE(page) << shown.body;
    const std::string radioHost = "@127.0.0.1:" + std::to_string(radio.port()) + "/radio?token=********&sid=3";
    EXPECT_EQ(streamUrlOf(page, "radio"), "http://********:********" + radioHost);
    EXPECT_EQ(page->getObject("alarms")->getValue<std::string>("webhookUrl"),
              "http://********:********@192.0.2.50/in?token=********&room=news");

    // The page posted back with the camera moved to another host: the radio and the webhook
    // keep their logins, the camera's is not handed to the new host.
    page->getObject("channels")->getObject("cam")->set("streamUrl", "rtsp://********:********@192.0.2.61:8554/live");
    std::ostringstream posted;
    page->stringify(posted);
    ASSERT_EQ(local.post("/api/settings", posted.str()).status, 200);
    const std::string file = kit::readFile(kit::LoggerInstance::dataFolder(tmp / "root") + "/settings.json");
    expectNoSecretIn("settings.json", file);
    EXPECT_NE(file.find("192.0.2.61:8554/live"), std::string::npos) << file; // no login left: readable
    const Object::Ptr after = local.get("/api/settings").json();
    ASSERT_TRUE(after);
    EXPECT_EQ(streamUrlOf(after, "radio"), "http://********:********" + radioHost);
    EXPECT_EQ(streamUrlOf(after, "cam"), "rtsp://:@192.0.2.61:8554/live");
    EXPECT_NE(logger.output().find("The stream address of channel cam names another server"), std::string::npos)
        << logger.output();
    EXPECT_TRUE(grows(archive + "/radio", 20s)) << logger.output();

    // The sealed address is read back at the next start and logs in as before.
    const std::string firstRun = logger.output();
    logger.process().signal(SIGTERM);
    ASSERT_EQ(logger.process().wait(30s), 0) << firstRun;
    logger.start();
    ASSERT_TRUE(logger.waitReady()) << logger.output();
    local.post("/api/recording/start", R"({"channelId":"radio"})"); // unless it took up recording again
    EXPECT_TRUE(grows(archive + "/radio", 20s)) << logger.output();
    const auto requests = radio.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_FALSE(requests.front().has("Authorization")); // given only when the server asks
    EXPECT_TRUE(std::any_of(requests.begin(), requests.end(),
                            [](const kit::HttpTestRequest& r) { return r.has("Authorization"); }));
    // Every connection asked with the real token, the last ones after the page came back.
    for (const kit::HttpTestRequest& request : requests)
        EXPECT_EQ(request.uri, "/radio?token=radio-tok-7&sid=3");

    logger.process().signal(SIGTERM);
    logger.process().wait(30s);
    expectNoSecretIn("the log", firstRun + logger.output());
}

} // namespace
