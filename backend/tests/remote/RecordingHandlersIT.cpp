// Status, device and recording-control handlers over the real router, with an engine that
// runs no channel and without any engine.
#include "core/BuildInfo.h"
#include "kit/HttpTestClient.h"
#include "kit/LogCapture.h"
#include "kit/WebTestServer.h"

#include "engine/AudioEngine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

// The process's zone for one test, put back after it.
class ZoneForTheTest {
public:
    // The old value is copied into a string before setenv runs, because the pointer from getenv
    // may not survive the change. tzset makes the C library take up the new zone.
    explicit ZoneForTheTest(const char* zone)
    {
        if (const char* old = std::getenv("TZ"))
            previous = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    // A variable that was not set is removed again and not left empty, since an empty TZ means
    // something else to the C library than none.
    ~ZoneForTheTest()
    {
        if (previous)
            ::setenv("TZ", previous->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::optional<std::string> previous;
};

// The identity is fixed; the clock is the server's, in its zone (here Amsterdam's, whose
// abbreviation and offset go together: CET +60 or CEST +120).
TEST(RecordingHandlersIT, StatusIsTheSameForEveryMethodAndCarriesTheServersClock)
{
    // Stands before the server so that the server starts in this zone, and is destroyed after it,
    // so the environment changes back only when the server is gone.
    ZoneForTheTest zone("Europe/Amsterdam");
    WebTestServer server;
    HttpTestClient client(server.port());
    for (const std::string method : {"GET", "POST", "PUT", "DELETE"}) {
        HttpTestRequest request;
        request.method = method;
        request.target = "/api/status";
        // The readings around the request bound the server's time. Both are cut to whole
        // milliseconds like the server's value, so equal ends are allowed.
        const auto before = std::chrono::system_clock::now();
        const HttpReply reply = client.send(request);
        const auto after = std::chrono::system_clock::now();
        EXPECT_EQ(reply.status, 200) << method;
        EXPECT_EQ(reply.header("Content-Type"), "application/json");
        const auto status = reply.json();
        ASSERT_TRUE(status) << reply.body;
        EXPECT_EQ(status->getValue<std::string>("build"), buildinfo::buildId);
        EXPECT_EQ(status->getValue<std::string>("buildTime"), buildinfo::buildTime);
        EXPECT_EQ(status->getValue<int>("port"), 9157);
        EXPECT_EQ(status->getValue<std::string>("status"), "running");
        EXPECT_EQ(status->getValue<std::string>("version"), "35.1103");
        const auto ms = [](auto t) {
            return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
        };
        const auto serverTime = status->getValue<Poco::Int64>("serverTime");
        EXPECT_TRUE(serverTime >= ms(before) && serverTime <= ms(after)) << serverTime;
        const std::string zoneName = status->getValue<std::string>("timeZone");
        const int offset = status->getValue<int>("utcOffsetMinutes");
        // Name and offset are checked as a pair, so the test holds in summer and winter, while CET
        // with 120 minutes would fail.
        EXPECT_TRUE((zoneName == "CET" && offset == 60) || (zoneName == "CEST" && offset == 120)) << zoneName << " " << offset;
        // The eight members read above and `archiveVolumes` make nine. An extra one, such as
        // `stateError` on a healthy server, would fail here.
        EXPECT_EQ(status->size(), 9u) << reply.body;
        EXPECT_TRUE(status->isArray("archiveVolumes")) << reply.body;
    }
}

// A recording state that was damaged at start-up stays in the status, so an operator sees
// why recordings did not come back, and a sound one adds nothing.
TEST(RecordingHandlersIT, StatusNamesADamagedRecordingState)
{
    WebTestServer server;
    HttpTestClient client(server.port());
    EXPECT_FALSE(client.get("/api/status").json()->has("stateError"));

    // The JSON breaks off in the middle of an entry. The stream is a temporary, closed at the end
    // of this statement, so the text is in the file before the engine reads it on the next line.
    std::ofstream(server.engine()->recordingStatePath()) << "{\"recording\": [{\"channelId\"";
    server.engine()->resumeRecordings();
    const auto status = client.get("/api/status").json();
    ASSERT_TRUE(status);
    const std::string shown = status->optValue<std::string>("stateError", "");
    // The default of an empty string lets a missing member fail as a comparison instead of
    // throwing. The status must repeat the engine's own text, which names both the cause and the
    // file with the added `.corrupt`.
    EXPECT_EQ(shown, server.engine()->recordingStateProblem());
    EXPECT_NE(shown.find("not valid JSON"), std::string::npos) << shown;
    EXPECT_NE(shown.find("recording_state.json.corrupt"), std::string::npos) << shown;
}

TEST(RecordingHandlersIT, CommandsCheckTheirBodyBeforeTheEngine)
{
    WebTestServer server;
    HttpTestClient client(server.port());
    struct Case {
        std::string method;
        std::string target;
        std::string body; // sent as application/json when not empty
        int status;
        std::string error;
    };
    // The first five bodies are refused with 400 before any channel is looked up. The others pass
    // that check and fail on the channel: stop answers 500, the loudness reset 404. The number 7
    // is accepted as an id, so it ends as a channel not found and not as a bad body.
    const std::vector<Case> cases = {
        {"GET", "/api/recording/start", "", 400, "Missing channelId in request body"},
        {"POST", "/api/recording/start", R"({"deviceName":"x"})", 400, "Missing channelId in request body"},
        {"POST", "/api/recording/start", R"({"channelId":null})", 400, "channelId must be a non-empty string"},
        {"POST", "/api/recording/stop", R"({"channelId":""})", 400, "channelId must be a non-empty string"},
        {"POST", "/api/recording/loudness/reset", "{}", 400, "Missing channelId in request body"},
        // With a body every method works alike; these ids name no running channel.
        {"PUT", "/api/recording/stop", R"({"channelId":"nosuch"})", 500, "Channel is not found"},
        {"GET", "/api/recording/stop", R"({"channelId":7})", 500, "Channel is not found"},
        {"POST", "/api/recording/loudness/reset", R"({"channelId":"nosuch"})", 404, "Channel is not recording"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
        HttpTestRequest request;
        request.method = c.method;
        request.target = c.target;
        request.body = c.body;
        // An empty body goes out without a content type, as an ordinary GET would.
        if (!c.body.empty())
            request.headers.emplace_back("Content-Type", "application/json");
        const HttpReply reply = client.send(request);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.header("Content-Type"), "application/json");
        EXPECT_EQ(reply.errorText(), c.error);
    }
}

TEST(RecordingHandlersIT, WithoutEngine)
{
    WebTestServer::Options options;
    options.withEngine = false;
    WebTestServer server(options);
    HttpTestClient client(server.port());
    for (const std::string target : {"/api/recording/start", "/api/recording/stop", "/api/recording/loudness/reset"}) {
        // The body is valid, so the 503 can come only from the missing engine.
        const HttpReply reply = client.post(target, R"({"channelId":"ch1"})");
        EXPECT_EQ(reply.status, 503) << target;
        EXPECT_EQ(reply.reason, "Service Unavailable");
        EXPECT_EQ(reply.header("Content-Type"), "application/json");
        EXPECT_EQ(reply.errorText(), "Audio engine not available");
    }
    // Reading routes do not fail without an engine: they give an empty list or object, and the
    // status still answers.
    EXPECT_EQ(client.get("/api/devices").body, "[]");
    EXPECT_EQ(client.get("/api/devices?type=output").body, "[]");
    EXPECT_EQ(client.get("/api/recording/state").body, "{}");
    EXPECT_EQ(client.get("/api/status").status, 200);
}

TEST(RecordingHandlersIT, DeviceQueryIsReadWithoutTheBody)
{
    WebTestServer server;
    HttpTestClient client(server.port());
    // Set up before the requests, so that the line logged for the bad query is caught.
    kit::LogCapture api{{"Api"}};
    // An unknown type or a name in capitals is no error; the answer is still a list.
    for (const std::string target : {"/api/devices", "/api/devices?type=input", "/api/devices?type=playback",
                                     "/api/devices?TYPE=output", "/api/devices?type=anything"}) {
        const HttpReply reply = client.get(target);
        EXPECT_EQ(reply.status, 200) << target;
        EXPECT_EQ(reply.body.front(), '[') << target;
    }
    // "zz" is not a pair of hex digits, so the query cannot be decoded. The client gets a fixed
    // text, and the log is checked only up to the colon because the detail after it may vary.
    const HttpReply bad = client.get("/api/devices?type=%zz");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, "{\"error\":\"malformed query string\"}");
    EXPECT_TRUE(api.contains("Bad /api/devices query: "));
}

TEST(RecordingHandlersIT, StateWithNoChannelIsAnEmptyObject)
{
    WebTestServer server;
    const HttpReply reply = HttpTestClient(server.port()).get("/api/recording/state");
    EXPECT_EQ(reply.status, 200);
    // With an engine but no channel the answer is an object without members, the same text as
    // without an engine.
    EXPECT_EQ(reply.body, "{}");
}

} // namespace
