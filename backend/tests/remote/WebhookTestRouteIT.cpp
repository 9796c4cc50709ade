// The settings page's webhook test: a real delivery to the kit's receiver, answered with
// what the sender reported.
#include "core/AlarmWebhook.h"
#include "kit/HttpTestClient.h"
#include "kit/HttpTestServer.h"
#include "kit/WebTestServer.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Parser.h>
#include <gtest/gtest.h>

using kit::HttpTestReply;
using Poco::JSON::Object;

namespace {

// A test adds routes to the receiver, calls start, then posts through test. The answer shows what
// the server reports and lastSentBody what the receiver really got, so a delivery can be told from
// a mere claim of one.
class WebhookTestRouteIT : public ::testing::Test {
protected:
    // Both arguments are pasted in as raw JSON and must be valid as they stand. An empty
    // channelsJson leaves the key out, and the server falls back on its default channels. A second
    // call replaces server and client, while the receiver keeps its routes and requests.
    void start(const std::string& alarmsJson, const std::string& channelsJson = "")
    {
        WebTestServer::Options options;
        options.withEngine = false;
        options.settingsJson = "{\"alarms\":" + alarmsJson + (channelsJson.empty() ? "" : ",\"channels\":" + channelsJson)
            + "}";
        server = std::make_unique<WebTestServer>(options);
        // The port is known once the server exists, and a client left from an earlier start would
        // still point at the old one.
        client = std::make_unique<HttpTestClient>(server->port());
    }

    // The route's own status must be 200 even when the delivery failed, since the outcome is told
    // in the body's fields. An answer without JSON fails the check but comes back as an empty
    // object, so callers need no null test.
    Object::Ptr test(const std::string& body)
    {
        const HttpReply reply = client->post("/api/alarms/webhook/test", body);
        EXPECT_EQ(reply.status, 200) << reply.body;
        const Object::Ptr answer = reply.json();
        EXPECT_TRUE(answer) << reply.body;
        return answer ? answer : Object::Ptr(new Object);
    }

    // Tests call this right after test returns, without waiting, so it relies on the delivery
    // being over by the time the route answers. With no request received it gives an empty object.
    Object::Ptr lastSentBody() const
    {
        const auto requests = receiver.requests();
        if (requests.empty())
            return new Object;
        Poco::JSON::Parser parser;
        return parser.parse(requests.back().body).extract<Object::Ptr>();
    }

    // Members are destroyed in reverse order, so the client and the server go before the receiver
    // that the server delivers to.
    kit::HttpTestServer receiver;
    std::unique_ptr<WebTestServer> server;
    std::unique_ptr<HttpTestClient> client;
};

TEST_F(WebhookTestRouteIT, ActiveTestForTheFirstDefaultChannelEvenWhileWebhooksAreOff)
{
    receiver.route("/hook", HttpTestReply::answer(200));
    start(R"({"webhookEnabled":false,"webhookUrl":")" + receiver.url("/hook") + R"("})");
    const Object::Ptr answer = test("{}");
    EXPECT_TRUE(answer->getValue<bool>("attempted"));
    EXPECT_TRUE(answer->getValue<bool>("ok"));
    EXPECT_EQ(answer->getValue<int>("status"), 200);
    EXPECT_EQ(answer->getValue<std::string>("url"), receiver.url("/hook"));
    EXPECT_EQ(answer->getValue<std::string>("response"), "");
    EXPECT_EQ(answer->getValue<std::string>("error"), "");
    EXPECT_EQ(answer->getArray("warnings")->size(), 0u);

    const Object::Ptr sent = lastSentBody();
    EXPECT_EQ(sent->getValue<std::string>("channelId"), "ch1");
    EXPECT_EQ(sent->getValue<std::string>("channelName"), "Channel 1");
    EXPECT_EQ(sent->getValue<std::string>("alarmType"), "silence");
    EXPECT_EQ(sent->getValue<std::string>("event"), "ALARM_TRIGGERED");
    // The server runs without an engine, so this is a sample level. It lies below the -45 named in
    // the details.
    EXPECT_DOUBLE_EQ(sent->getValue<double>("levelDb"), -72.5);
    EXPECT_EQ(sent->getValue<std::string>("details"), "TEST -- Silence detected (< -45 dBFS for > 10 seconds)");
    // Microseconds divided by 1000 give the milliseconds the payload counts in; the margin of
    // 10000 is ten seconds for a slow run.
    const auto now = Poco::Timestamp().epochMicroseconds() / 1000;
    EXPECT_NEAR(static_cast<double>(sent->getValue<Poco::Int64>("timestamp")), static_cast<double>(now), 10000.0);
}

// The answer names the address the test went to without the login and token written in it;
// the receiver got them.
TEST_F(WebhookTestRouteIT, TheAnswerMasksTheCredentialsOfTheAddress)
{
    receiver.route("/hook", HttpTestReply::answer(200));
    const std::string address = receiver.url("/hook");
    const std::string withLogin = "http://user:pw-1@" + address.substr(std::string("http://").size()) + "?token=tok-1";
    start(R"({"webhookUrl":")" + withLogin + R"("})");
    const Object::Ptr answer = test("{}");
    EXPECT_TRUE(answer->getValue<bool>("ok"));
    // User name, password and token value each turn into eight asterisks whatever their length,
    // while the parameter's name stays readable.
    EXPECT_EQ(answer->getValue<std::string>("url"),
              "http://********:********@" + address.substr(std::string("http://").size()) + "?token=********");
    ASSERT_FALSE(receiver.requests().empty());
    EXPECT_NE(receiver.requests().back().uri.find("token=tok-1"), std::string::npos);
}

// A control port the settings name is the logger's own, even with a receiver listening there:
// the test sends it nothing.
TEST_F(WebhookTestRouteIT, TheConfiguredControlPortsAreNeverAddressed)
{
    receiver.route("/hook", HttpTestReply::answer(200));
    // The options are built by hand because start writes alarms and channels alone, and wsPort
    // belongs at the top level of the settings.
    WebTestServer::Options options;
    options.withEngine = false;
    options.settingsJson = R"({"wsPort":)" + std::to_string(receiver.port()) + R"(,"alarms":{"webhookUrl":")"
        + receiver.url("/hook") + R"("}})";
    server = std::make_unique<WebTestServer>(options);
    client = std::make_unique<HttpTestClient>(server->port());
    const Object::Ptr answer = test("{}");
    EXPECT_FALSE(answer->getValue<bool>("attempted"));
    EXPECT_FALSE(answer->getValue<bool>("ok"));
    EXPECT_NE(answer->getValue<std::string>("error").find("one of this logger's own ports"), std::string::npos)
        << answer->getValue<std::string>("error");
    EXPECT_TRUE(receiver.requests().empty());
}

TEST_F(WebhookTestRouteIT, KindChoosesTheRecoveryOnlyWhenExactlyCleared)
{
    receiver.route("/hook", HttpTestReply::answer(200));
    // A status and path of its own for the recovery address, so the answer shows which of the two
    // was used.
    receiver.route("/clear", HttpTestReply::answer(201));
    // The threshold has a fraction to tell cutting from rounding: -50.7 is cut to -50, where
    // rounding would give -51. The Host header is there to draw the one warning.
    start(R"({"silenceThresholdDb":-50.7,"silenceDurationSecs":30,"webhookUrl":")" + receiver.url("/hook")
              + R"(","webhookClearUrl":")" + receiver.url("/clear") + R"(","webhookHeaders":"Host: x"})",
          R"([{"id":"st1","name":""},{"id":"st2","name":"Second"}])");

    Object::Ptr answer = test(R"({"kind":"cleared"})");
    EXPECT_EQ(answer->getValue<int>("status"), 201);
    EXPECT_EQ(answer->getValue<std::string>("url"), receiver.url("/clear"));
    ASSERT_EQ(answer->getArray("warnings")->size(), 1u);
    EXPECT_EQ(answer->getArray("warnings")->getElement<std::string>(0),
              "header ignored: Host: ********  (set by the HTTP layer, not configurable)");
    Object::Ptr sent = lastSentBody();
    EXPECT_EQ(sent->getValue<std::string>("event"), "ALARM_CLEARED");
    EXPECT_EQ(sent->getValue<std::string>("channelId"), "st1");
    EXPECT_EQ(sent->getValue<std::string>("channelName"), "st1"); // an empty name gives the id
    EXPECT_DOUBLE_EQ(sent->getValue<double>("levelDb"), -18.0);
    EXPECT_EQ(sent->getValue<std::string>("details"), "TEST -- Audio signal recovered");

    // Other case, another word, a number and no kind at all: none is an error, and each gives the
    // active test.
    for (const char* body : {R"({"kind":"CLEARED"})", R"({"kind":"active"})", R"({"kind":7})", "{}"}) {
        SCOPED_TRACE(body);
        answer = test(body);
        EXPECT_EQ(answer->getValue<std::string>("url"), receiver.url("/hook"));
        sent = lastSentBody();
        EXPECT_EQ(sent->getValue<std::string>("event"), "ALARM_TRIGGERED");
        // The threshold is cut toward zero.
        EXPECT_EQ(sent->getValue<std::string>("details"), "TEST -- Silence detected (< -50 dBFS for > 30 seconds)");
    }
}

TEST_F(WebhookTestRouteIT, FailedDeliveriesAreStillAnsweredWith200)
{
    // Enabled but without an address, nothing is sent: attempted is false and the status stays 0.
    start(R"({"webhookEnabled":true})");
    Object::Ptr answer = test("{}");
    EXPECT_FALSE(answer->getValue<bool>("attempted"));
    EXPECT_FALSE(answer->getValue<bool>("ok"));
    EXPECT_EQ(answer->getValue<int>("status"), 0);
    EXPECT_EQ(answer->getValue<std::string>("error"), "no webhook URL configured");

    HttpTestReply failing = HttpTestReply::answer(500);
    failing.body = std::make_shared<const std::string>(std::string(600, 'e'));
    receiver.route("/hook", failing);
    start(R"({"webhookUrl":")" + receiver.url("/hook") + R"("})");
    answer = test("{}");
    EXPECT_TRUE(answer->getValue<bool>("attempted"));
    EXPECT_FALSE(answer->getValue<bool>("ok"));
    EXPECT_EQ(answer->getValue<int>("status"), 500);
    EXPECT_EQ(answer->getValue<std::string>("response"), "") << "the status, and nothing of the answer";
}

// The test shows the receiver's status and nothing of its answer. (A link-local host is never
// addressed: OwnPortsE2E, in a network of its own.)
TEST_F(WebhookTestRouteIT, NothingOfAnAnswerIsShown)
{
    HttpTestReply chatty = HttpTestReply::answer(200);
    // 63 letters put the two-byte character at bytes 64 and 65, so a cut after 64 bytes would
    // split it.
    chatty.body = std::make_shared<const std::string>(std::string(63, 'a') + "\xc3\xa9" + std::string(500, 'b'));
    receiver.route("/hook", chatty);
    start(R"({"webhookUrl":")" + receiver.url("/hook") + R"("})");
    Object::Ptr answer = test("{}");
    EXPECT_TRUE(answer->getValue<bool>("ok"));
    EXPECT_EQ(answer->getValue<int>("status"), 200);
    EXPECT_EQ(answer->getValue<std::string>("response"), "");
    EXPECT_EQ(answer->getValue<std::string>("error"), "");
}

} // namespace
