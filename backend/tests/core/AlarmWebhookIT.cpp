// Webhook deliveries against the kit's loopback HTTP and HTTPS receivers: what arrives on
// the wire, what the result says, and what the log shows (never a token).
#include "core/AlarmNotifier.h"
#include "core/AlarmWebhook.h"
#include "core/SettingsStore.h"
#include "kit/HttpTestServer.h"
#include "kit/LogCapture.h"
#include "kit/TempDir.h"
#include "kit/TestCa.h"

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/String.h>
#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;
using kit::HttpTestReply;
using Poco::JSON::Object;

namespace {

// These tests drive real webhook deliveries over loopback and look at each from up to three sides:
// the returned WebhookResult, the request the receiver recorded and the captured log. A test
// stores an "alarms" object through setAlarms, sends an event, then compares. Settings are read
// again for each delivery, so they must be stored before send, and a later setAlarms affects the
// next one without a new AlarmWebhook. Store, receiver and log belong to the fixture, so request
// and log counts add up over the steps of one test. The later tests go through AlarmNotifier or
// send from several threads.
class AlarmWebhookIT : public ::testing::Test {
protected:
    // Both routes answer 200 by default. A test that needs another answer routes the same path
    // again, which replaces the reply. The CA is trusted here so that certificates it issues later
    // in a test pass verification.
    void SetUp() override
    {
        kit::TestCa::trustForProcess();
        receiver.route("/hook", HttpTestReply::answer(200));
        receiver.route("/clear", HttpTestReply::answer(200));
    }

    // Replaces the "alarms" object of the settings.
    void setAlarms(const Object::Ptr& alarms)
    {
        Object::Ptr patch = new Object;
        patch->set("alarms", alarms);
        // ASSERT_TRUE only returns from this helper: a failed update marks the test as failed, but
        // the caller still runs on with the old settings.
        ASSERT_TRUE(store.update(patch));
    }
    // Holds nothing but the address, so every other webhook setting is absent unless the test adds
    // it. Tests keep the pointer to add or change keys, and call setAlarms again to make the
    // change count.
    Object::Ptr alarmsWithUrl(const std::string& url)
    {
        Object::Ptr alarms = new Object;
        alarms->set("webhookUrl", url);
        return alarms;
    }

    // Alarm and recovery differ in the flag, the details and the level: -72.5 lies below the
    // threshold of -45, -18 above it. The timestamp is fixed so that whole bodies can be compared
    // as text.
    static AlarmEvent event(bool active)
    {
        AlarmEvent e;
        e.channelId = "ch2";
        e.channelName = "Studio B";
        e.alarmType = "silence";
        e.active = active;
        e.levelDb = active ? -72.5 : -18.0;
        e.thresholdDb = -45.0;
        e.durationSecs = 10;
        e.details = active ? "Silence detected" : "Audio signal recovered";
        e.timestamp = 1700000000000;
        return e;
    }

    // Expects exactly one request in total, not just one for this path, so it no longer fits once
    // a test has sent a second time. The checks are non-fatal because ASSERT macros need a void
    // function; without a match the caller gets an empty request and its own comparisons go on.
    kit::HttpTestRequest onlyRequest(const std::string& path) const
    {
        const auto all = receiver.requests();
        EXPECT_EQ(all.size(), 1u);
        for (const auto& r : all)
            if (r.path == path)
                return r;
        ADD_FAILURE() << "no request for " << path;
        return {};
    }

    // The order of these members matters: the store's path is built from tmp, and the webhook is
    // given the address of the store. Destruction runs in reverse, so the webhook goes before the
    // store and the store before its folder.
    kit::TempDir tmp;
    SettingsStore store{tmp / "settings.json"};
    // Captures by logger name. The webhook below is given the logger of this same name, and
    // without that match the log counts would stay at zero.
    kit::LogCapture log{{"AlarmNotifier"}};
    kit::HttpTestServer receiver;
    // The short time-out keeps the tests with a stalled receiver quick; SilentReceiverTimesOut
    // measures its waiting time against it.
    AlarmWebhook webhook{&store, Poco::Logger::get("AlarmNotifier"), 400ms};
};

// The query and the Authorization header carry secrets that must reach the receiver unchanged and
// yet appear in no log line.
TEST_F(AlarmWebhookIT, ActiveAlarmPostsTheDefaultBodyWithTheHeaders)
{
    Object::Ptr alarms = alarmsWithUrl(receiver.url("/hook?key=T0KEN#frag"));
    alarms->set("webhookHeaders", "X-Source: alarms\nAuthorization: Bearer S3CRET\nx-source: again");
    setAlarms(alarms);

    const WebhookResult result = webhook.send(event(true));
    EXPECT_TRUE(result.attempted);
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.status, 200);
    // The result keeps the address as configured, with query and fragment. The fragment is not
    // part of an HTTP request, so the recorded uri below ends before the '#'.
    EXPECT_EQ(result.url, receiver.url("/hook?key=T0KEN#frag"));
    EXPECT_EQ(result.response, "status 200\n");
    EXPECT_EQ(result.error, "");
    EXPECT_TRUE(result.warnings.empty());

    const auto req = onlyRequest("/hook");
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.uri, "/hook?key=T0KEN");
    EXPECT_EQ(req.header("Content-Type"), "application/json");
    EXPECT_EQ(req.header("Authorization"), "Bearer S3CRET");
    EXPECT_EQ(req.header("X-Source"), "again"); // a later line of the same name replaces the value
    EXPECT_EQ(Poco::toLower(req.header("Connection")), "close"); // one request per connection
    EXPECT_EQ(req.header("Content-Length"), std::to_string(req.body.size()));
    // Compared twice on purpose: against defaultWebhookBody to show that sending alters nothing,
    // and against a literal so that a change in that function itself is noticed.
    EXPECT_EQ(req.body, defaultWebhookBody(event(true)));
    EXPECT_EQ(req.body,
              R"({"active":true,"alarmType":"silence","channelId":"ch2","channelName":"Studio B",)"
              R"("details":"Silence detected","event":"ALARM_TRIGGERED","levelDb":-72.5,"timestamp":1700000000000})");

    // In the log the address shrinks to scheme and host; port, path and query are all replaced by
    // the mask.
    EXPECT_EQ(log.countExact(Poco::Message::PRIO_INFORMATION,
                             "Webhook alarm sent for ch2 (Studio B) to http://127.0.0.1/***: HTTP 200"),
              1u);
    // Goes over every captured line, not just the success message, so a secret in any other
    // message fails too.
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.text.find("T0KEN"), std::string::npos) << line.text;
        EXPECT_EQ(line.text.find("S3CRET"), std::string::npos) << line.text;
    }
}

// Address and body fall back separately: a missing clear address means the main address, while a
// missing clear body means the default body and not the active template.
TEST_F(AlarmWebhookIT, ClearedAlarmTakesItsOwnAddressAndTemplateNeverTheOthers)
{
    Object::Ptr alarms = alarmsWithUrl(receiver.url("/hook"));
    alarms->set("webhookActiveBody", R"({"a":"{{event}}"})");
    setAlarms(alarms);

    // Without a clear address the recovery goes to the main one, with the default body.
    WebhookResult result = webhook.send(event(false));
    // webhookActiveBody is set at this point, so getting the default body shows that the active
    // template is not borrowed for a recovery.
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(onlyRequest("/hook").body, defaultWebhookBody(event(false)));

    alarms->set("webhookClearUrl", receiver.url("/clear"));
    alarms->set("webhookClearBody", R"({"c":"{{ event }}","level":{{levelDb}},"t":"{{threshold}}"})");
    setAlarms(alarms);
    result = webhook.send(event(false));
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.url, receiver.url("/clear"));
    // onlyRequest would fail here because the receiver already holds the first recovery, so the
    // test counts by path and takes the last request.
    ASSERT_EQ(receiver.requestCount("/clear"), 1u);
    // {{levelDb}} stands without quotes and becomes the bare number -18.0. {{threshold}} is not a
    // known name (the known one is thresholdDb), so it stays in the body as written.
    EXPECT_EQ(receiver.requests().back().body, R"({"c":"ALARM_CLEARED","level":-18.0,"t":"{{threshold}}"})");
    // Both recoveries produce the same text although they went to /hook and /clear, because the
    // path is masked; hence two matches.
    EXPECT_EQ(log.count("Webhook recovery sent for ch2 (Studio B) to http://127.0.0.1/***: HTTP 200"), 2u);

    // The active one still uses its own address and template.
    result = webhook.send(event(true));
    // The count covers the first recovery, which fell back to /hook, and this alarm.
    EXPECT_EQ(receiver.requestCount("/hook"), 2u);
    EXPECT_EQ(receiver.requests().back().body, R"({"a":"ALARM_TRIGGERED"})");
}

TEST_F(AlarmWebhookIT, PlaceholdersAreFilledAndEscapedInsideTheTemplate)
{
    Object::Ptr alarms = alarmsWithUrl(receiver.url("/hook"));
    // Text placeholders stand inside quotes, while numbers and the boolean stand bare. Only then
    // does the filled template parse as JSON with the types checked below.
    alarms->set("webhookActiveBody",
                R"({"name":"{{ channelName }}","id":"{{channelId}}","type":"{{alarmType}}","on":{{active}},)"
                R"("lvl":{{levelDb}},"thr":{{thresholdDb}},"dur":{{durationSecs}},"ts":{{timestamp}},)"
                R"("d":"{{details}}","host":"{{host}}","time":"{{time}}","keep":"{{nope}}"})");
    setAlarms(alarms);
    AlarmEvent e = event(true);
    // A quote, a newline and a control byte in the name, and a backslash and a tab in the details,
    // would each break a JSON string if they were inserted raw.
    e.channelName = "Say \"A\"\nB\x1f";
    e.details = "back\\slash\ttab";
    const WebhookResult result = webhook.send(e);
    EXPECT_TRUE(result.ok);
    // The message part is evaluated only when the check fails, that is when the list is not empty,
    // so front() is never called on an empty vector.
    EXPECT_TRUE(result.warnings.empty()) << result.warnings.front();

    const std::string body = onlyRequest("/hook").body;
    EXPECT_NE(body.find(R"("name":"Say \"A\"\nB\u001f")"), std::string::npos) << body;
    EXPECT_NE(body.find(R"("keep":"{{nope}}")"), std::string::npos) << body;
    Poco::JSON::Parser parser;
    const Object::Ptr sent = parser.parse(body).extract<Object::Ptr>();
    // Parsing must give back the original name, which shows that the escaping is undone exactly
    // once.
    EXPECT_EQ(sent->getValue<std::string>("name"), e.channelName);
    EXPECT_EQ(sent->getValue<std::string>("id"), "ch2");
    EXPECT_EQ(sent->getValue<std::string>("type"), "silence");
    EXPECT_TRUE(sent->getValue<bool>("on"));
    EXPECT_DOUBLE_EQ(sent->getValue<double>("lvl"), -72.5);
    EXPECT_DOUBLE_EQ(sent->getValue<double>("thr"), -45.0);
    EXPECT_EQ(sent->getValue<int>("dur"), 10);
    EXPECT_EQ(sent->getValue<Poco::Int64>("ts"), 1700000000000);
    EXPECT_EQ(sent->getValue<std::string>("d"), e.details);
    EXPECT_EQ(sent->getValue<std::string>("host"), hostName());
    // The time depends on the zone of the machine, so it is compared with a second call for the
    // same event rather than with a literal.
    EXPECT_EQ(sent->getValue<std::string>("time"), placeholderValues(e)["time"]);
    // 19 characters of date and time plus 6 of offset, as in 2024-01-15T13:00:00+01:00.
    EXPECT_EQ(sent->getValue<std::string>("time").size(), 25u);
}

TEST_F(AlarmWebhookIT, HeaderWarningsAndTheContentType)
{
    Object::Ptr alarms = alarmsWithUrl(receiver.url("/hook"));
    // One good line, three that are refused for different reasons, and a blank line that is
    // skipped without a warning.
    alarms->set("webhookHeaders", "X-Source: alarms\nHost: example\nBad Name: x\nNoColon\n\n");
    // The placeholder lacks quotes, so it fills in as {"broken": Studio B}, which is not JSON.
    alarms->set("webhookActiveBody", R"({"broken": {{channelName}}})");
    setAlarms(alarms);
    WebhookResult result = webhook.send(event(true));
    // Three warnings from the header lines in their order, then one for the body.
    ASSERT_EQ(result.warnings.size(), 4u);
    EXPECT_EQ(result.warnings[0], "header ignored: Host: ********  (set by the HTTP layer, not configurable)");
    EXPECT_EQ(result.warnings[1], "header ignored: Bad Name: ********  (invalid characters)");
    EXPECT_EQ(result.warnings[2], "header ignored: NoColon  (expected \"Name: value\")");
    // rfind with position 0 tests for a prefix. What follows is the JSON parser's own message,
    // which is not pinned here.
    EXPECT_EQ(result.warnings[3].rfind("the alarm body is not valid JSON once the placeholders are filled in: ", 0), 0u)
        << result.warnings[3];
    EXPECT_TRUE(result.ok); // warnings never stop the request
    auto req = onlyRequest("/hook");
    EXPECT_EQ(req.header("X-Source"), "alarms");
    // The Host header comes from the address; the configured line had no effect on the wire.
    EXPECT_EQ(req.header("Host"), "127.0.0.1:" + std::to_string(receiver.port()));
    // The body goes out exactly as rendered even though the JSON check complained.
    EXPECT_EQ(req.body, R"({"broken": Studio B})");
    EXPECT_EQ(log.count("Webhook (alarm): header ignored: Host: ********"), 1u);
    EXPECT_EQ(log.count("Webhook (alarm): the alarm body is not valid JSON"), 1u);

    // A Content-Type line replaces the type and turns the JSON check off.
    alarms->set("webhookHeaders", "content-type: application/xml\ncontent-type: text/plain");
    setAlarms(alarms);
    result = webhook.send(event(true));
    // The template is still the broken one, so an empty list shows that the JSON check was
    // skipped, not that the body passed it.
    EXPECT_TRUE(result.warnings.empty());
    req = receiver.requests().back();
    // Counts the headers themselves, ignoring case, because looking one up by name would not show
    // a second one on the wire. Each match adds 1, and of the two configured lines the last wins.
    size_t contentTypes = 0;
    for (const auto& [name, value] : req.headers)
        contentTypes += Poco::icompare(name, "content-type") == 0;
    EXPECT_EQ(contentTypes, 1u);
    EXPECT_EQ(req.header("Content-Type"), "text/plain");
}

// Refusals made before a connection is tried leave attempted false and status 0, with the reason
// in error.
TEST_F(AlarmWebhookIT, AddressesThatAreNotSent)
{
    // The ftp row carries the receiver's real port, so a request sent in spite of the scheme would
    // show up in the request list.
    const std::string port = std::to_string(receiver.port());
    const struct {
        std::string url;
        std::string error;
    } rows[] = {
        {"", "no webhook URL configured"},
        {"ftp://127.0.0.1:" + port + "/hook", "unsupported URL scheme 'ftp' -- only http:// and https://"},
        {"example.com/hook", "unsupported URL scheme '' -- only http:// and https://"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.url);
        setAlarms(alarmsWithUrl(row.url));
        const WebhookResult result = webhook.send(event(true));
        EXPECT_FALSE(result.attempted);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.url, row.url);
        EXPECT_EQ(result.error, row.error);
    }
    EXPECT_EQ(receiver.requests().size(), 0u);
    // With no address configured the message has no "to ..." part. The exact match on text and
    // priority also shows that this is logged once, as a warning.
    EXPECT_EQ(log.countExact(Poco::Message::PRIO_WARNING,
                             "Failed to send webhook alarm for ch2 (Studio B): no webhook URL configured"),
              1u);

    // A malformed address: the parser's text, nothing sent.
    setAlarms(alarmsWithUrl("http://127.0.0.1:99999999/hook"));
    // The port is far above 65535, the highest there is. The error text belongs to the parser, so
    // the test only asks that there is one.
    const WebhookResult bad = webhook.send(event(true));
    EXPECT_FALSE(bad.attempted);
    EXPECT_NE(bad.error, "");
}

// The scheme is matched without regard to case, and an address without a path is requested as "/".
TEST_F(AlarmWebhookIT, CapitalSchemeAndEmptyPath)
{
    receiver.route("/", HttpTestReply::answer(204));
    setAlarms(alarmsWithUrl("HTTP://127.0.0.1:" + std::to_string(receiver.port())));
    const WebhookResult result = webhook.send(event(true));
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.status, 204);
    // A 204 answer has no body, so the response text stays empty while ok is still true.
    EXPECT_EQ(result.response, "");
    EXPECT_EQ(onlyRequest("/").uri, "/");
}

TEST_F(AlarmWebhookIT, ErrorAnswersKeepOnly512BytesAndRedirectsAreNotFollowed)
{
    std::string big;
    // Builds at least 3000 bytes, well over the 512 kept. Numbered lines make a cut at the wrong
    // place visible.
    for (int i = 0; big.size() < 3000; ++i)
        big += "line " + std::to_string(i) + "\n";
    HttpTestReply failing;
    failing.status = 500;
    failing.contentType = "text/plain";
    failing.body = std::make_shared<const std::string>(big);
    receiver.route("/hook", failing);
    setAlarms(alarmsWithUrl(receiver.url("/hook")));
    WebhookResult result = webhook.send(event(true));
    EXPECT_TRUE(result.attempted);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.status, 500);
    EXPECT_EQ(result.response, big.substr(0, 512));
    // An HTTP error status is no transport error: the receiver did answer, so error stays empty
    // and status tells the story.
    EXPECT_EQ(result.error, "");
    // Newlines of the answer are logged as a backslash and an n, so the excerpt stays on one log
    // line.
    EXPECT_EQ(log.count("Webhook alarm for ch2 (Studio B) to http://127.0.0.1/***: HTTP 500 -- line 0\\nline 1\\n"),
              1u);

    receiver.route("/hook", HttpTestReply::redirect(302, receiver.url("/elsewhere?token=T0KEN")));
    result = webhook.send(event(true));
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.status, 302);
    // The caller gets the full redirect target, token included; only the log line below masks it.
    EXPECT_EQ(result.error, "redirect to " + receiver.url("/elsewhere?token=T0KEN") + " not followed");
    EXPECT_EQ(receiver.requestCount("/elsewhere"), 0u);
    EXPECT_EQ(log.count("HTTP 302 (redirect to http://127.0.0.1/*** not followed) -- status 302"), 1u);
    EXPECT_EQ(log.count("T0KEN"), 0u);
}

TEST_F(AlarmWebhookIT, SilentReceiverTimesOut)
{
    receiver.route("/hook", HttpTestReply::silent());
    setAlarms(alarmsWithUrl(receiver.url("/hook")));
    const auto start = std::chrono::steady_clock::now();
    WebhookResult result = webhook.send(event(true));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(result.attempted);
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.error.find("Timeout"), std::string::npos) << result.error;
    // Slightly under the configured 400ms to allow for timer tolerance. It shows that the delivery
    // really waited and did not fail at once.
    EXPECT_GE(took, 350ms);
    // The match stops after the colon because the rest is the error text of the network layer.
    EXPECT_EQ(log.count("Failed to send webhook alarm for ch2 (Studio B) to http://127.0.0.1/***: "), 1u);

    // A body that stops after the header: the status stays, the stall is the error.
    HttpTestReply stalled = HttpTestReply::stream(std::make_shared<const std::string>("partial"));
    stalled.status = 200;
    // Three of the seven bytes of "partial" arrive, which gives the "par" below. With the length
    // announced, the client knows that more must come and keeps waiting until the time-out.
    stalled.stallAfter = 3;
    stalled.contentLength = true;
    receiver.route("/hook", stalled);
    result = webhook.send(event(true));
    EXPECT_EQ(result.status, 200);
    EXPECT_EQ(result.response, "par");
    EXPECT_NE(result.error.find("Timeout"), std::string::npos) << result.error;
}

TEST_F(AlarmWebhookIT, RefusedConnectionIsReported)
{
    std::string url;
    {
        // The server lives only in this block. After its destructor nothing listens on the port,
        // but the address in url is still well formed, so the connection attempt is refused.
        kit::HttpTestServer gone;
        url = gone.url("/hook");
    }
    setAlarms(alarmsWithUrl(url));
    const WebhookResult result = webhook.send(event(false));
    // A refused connection counts as attempted, unlike an address rejected beforehand; status
    // stays 0 because no answer came.
    EXPECT_TRUE(result.attempted);
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.error.find("refused"), std::string::npos) << result.error;
    EXPECT_EQ(log.count("Failed to send webhook recovery for ch2 (Studio B) to http://127.0.0.1/***: "), 1u);
}

TEST_F(AlarmWebhookIT, HttpsVerifiesTheChainAndTheHostName)
{
    kit::TestCa& ca = kit::TestCa::trustForProcess();
    kit::TestCa rogue("Rogue CA");
    // Each bad certificate fails just one check: otherHost is signed by the trusted CA but names
    // another host, while unknownCa names the right hosts but comes from a CA that was never
    // trusted.
    const auto good = ca.issue({"localhost", "127.0.0.1"});
    const auto otherHost = ca.issue({"otherhost"});
    const auto unknownCa = rogue.issue({"localhost", "127.0.0.1"});
    // The rows point at the certificates above, which therefore have to outlive the loop.
    const struct {
        const char* what;
        const kit::TestCa::ServerCert* cert;
        const char* host;
        const char* errorPart; // empty: delivered
    } rows[] = {
        {"trusted", &good, "127.0.0.1", ""},
        {"trusted by name", &good, "localhost", ""},
        {"another host's certificate", &otherHost, "127.0.0.1", "Unacceptable certificate from 127.0.0.1"},
        {"unknown CA", &unknownCa, "localhost", "certificate verify failed"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // A server takes its certificate when it is constructed, so every row gets its own, which
        // also starts the request count at zero.
        kit::HttpTestServer tls(kit::HttpTestServer::Tls{row.cert->certFile, row.cert->keyFile});
        tls.route("/hook", HttpTestReply::answer(202));
        setAlarms(alarmsWithUrl(tls.url("/hook", row.host)));
        const WebhookResult result = webhook.send(event(true));
        EXPECT_TRUE(result.attempted);
        if (*row.errorPart == '\0') {
            EXPECT_TRUE(result.ok) << result.error;
            EXPECT_EQ(result.status, 202);
            EXPECT_EQ(tls.requestCount("/hook"), 1u);
        } else {
            EXPECT_FALSE(result.ok);
            EXPECT_EQ(result.status, 0);
            EXPECT_NE(result.error.find(row.errorPart), std::string::npos) << result.error;
            // Verification fails during the handshake, before any HTTP is sent, so neither the
            // body nor the headers reach the wrong server.
            EXPECT_EQ(tls.requestCount("/hook"), 0u);
        }
    }
}

TEST_F(AlarmWebhookIT, WorkerDeliversOnlyWhileWebhooksAreEnabled)
{
    // This notifier makes its deliveries itself; the fixture's webhook is not used here. Both log
    // under the captured name.
    AlarmNotifier notifier(&store);
    notifier.start();
    Object::Ptr alarms = alarmsWithUrl(receiver.url("/hook"));
    setAlarms(alarms);
    // The worker reads the settings when it takes an event, so each step waits for it.
    notifier.notify(event(true));
    // webhookEnabled is absent at first, which counts as off. No request can be waited for in that
    // case, so the log line tells that the worker took the event.
    ASSERT_TRUE(log.waitFor("Alarm event for ch2", 1, 5s));
    alarms->set("webhookEnabled", "true"); // converted like any other value
    setAlarms(alarms);
    notifier.notify(event(false));
    ASSERT_TRUE(receiver.waitForRequests("/hook", 1, 5s));
    alarms->set("webhookEnabled", false);
    setAlarms(alarms);
    notifier.notify(event(true));
    // Log counts run over the whole test, so the third event is awaited as the third match.
    ASSERT_TRUE(log.waitFor("Alarm event for ch2", 3, 5s));
    notifier.stop();
    const auto requests = receiver.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The body identifies the one request as the recovery, the only event sent while the switch
    // was on.
    EXPECT_EQ(requests[0].body, defaultWebhookBody(event(false)));
    EXPECT_EQ(log.count("Webhook recovery sent for ch2"), 1u);
}

// A direct send needs neither start() nor webhookEnabled: neither is set here and the request
// still goes out. The switch governs the worker only.
TEST_F(AlarmWebhookIT, NotifierSendsDirectlyWithTheSameLogging)
{
    AlarmNotifier notifier(&store);
    setAlarms(alarmsWithUrl(receiver.url("/hook")));
    const WebhookResult result = notifier.sendWebhook(event(true));
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(log.count("Webhook alarm sent for ch2 (Studio B)"), 1u);
}

// Deliveries from several threads at once, as the worker and the web port's test do; the
// first HTTPS delivery makes the shared TLS context while the others need it too.
class AlarmWebhookRaceIT : public AlarmWebhookIT {};

TEST_F(AlarmWebhookRaceIT, ConcurrentDeliveriesEachGetTheirOwnAnswer)
{
    // The answer comes in small delayed pieces, so the four deliveries overlap and a mixed-up
    // response would show.
    receiver.route("/hook", HttpTestReply::drip(std::make_shared<const std::string>("slow answer"), 2, 10ms));
    setAlarms(alarmsWithUrl(receiver.url("/hook")));
    // Sized before the threads start, so the vector never reallocates and each thread writes only
    // its own element; that is why no lock is needed.
    std::vector<WebhookResult> results(4);
    std::vector<std::thread> threads;
    // The index is captured by value because the loop goes on changing it. Even indexes send
    // alarms and odd ones recoveries, and without a clear address all four go to /hook.
    for (size_t i = 0; i < results.size(); ++i)
        threads.emplace_back([&, i] { results[i] = webhook.send(event(i % 2 == 0)); });
    // The results may only be read after every join; until then a thread can still be writing its
    // element.
    for (auto& t : threads)
        t.join();
    for (const auto& r : results) {
        EXPECT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.response, "slow answer");
    }
    EXPECT_EQ(receiver.requestCount("/hook"), 4u);
}

TEST_F(AlarmWebhookRaceIT, ConcurrentHttpsDeliveriesEachVerifyTheServer)
{
    const auto cert = kit::TestCa::trustForProcess().issue({"127.0.0.1"});
    kit::HttpTestServer tls(kit::HttpTestServer::Tls{cert.certFile, cert.keyFile});
    tls.route("/hook", HttpTestReply::answer(200));
    setAlarms(alarmsWithUrl(tls.url("/hook")));
    std::vector<WebhookResult> results(4);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < results.size(); ++i)
        threads.emplace_back([&, i] { results[i] = webhook.send(event(true)); });
    for (auto& t : threads)
        t.join();
    for (const auto& r : results)
        EXPECT_TRUE(r.ok) << r.error;
    // All four requests must arrive: a handshake lost to a clash over the shared context would
    // leave the count short.
    EXPECT_EQ(tls.requestCount("/hook"), 4u);
}

} // namespace
