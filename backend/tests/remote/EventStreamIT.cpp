// The event stream as a browser reads it, with events published straight on the bus, and the
// feedback route.
#include "core/EventBus.h"
#include "kit/HttpTestClient.h"
#include "kit/LogCapture.h"
#include "kit/WebTestServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace std::chrono_literals;

namespace {

// Opens event streams over HTTP, publishes texts on the server's bus and compares what arrives
// with the exact bytes expected. Every text becomes one "data:" line followed by an empty line,
// after a first line that sets the browser's delay before it reconnects. A test must wait for the
// subscription before it publishes, because an event sent earlier reaches no one. Further tests
// end streams from either side and check that the subscription goes away, and the last one posts
// messages to the feedback route and reads them from the log.
HttpTestRequest streamRequest(const std::string& method = "GET")
{
    HttpTestRequest request;
    request.method = method;
    request.target = "/api/events/stream";
    return request;
}

// Waits until the bus has `n` subscribers (a stream subscribes after its header went out).
bool waitForSubscribers(EventBus& bus, size_t n, std::chrono::milliseconds timeout = 3000ms)
{
    // A steady clock keeps the timeout right even if the system time is changed during the test.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Waits for the exact number, so the same function serves for streams that arrive (1 or 2) and
    // for those that leave (0).
    while (bus.subscriberCount() != n) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// No channel runs, so only the texts a test publishes reach the stream (a connect applies
// the settings, and a channel that fails to open would publish its error).
WebTestServer::Options quietEngine()
{
    WebTestServer::Options options;
    options.settingsJson = R"({"channels": {"off": {"enabled": false}}})";
    return options;
}

// bus refers to the bus inside the server and is valid only as long as the server is. The default
// options provide one; without it this initialiser would dereference null.
class EventStreamIT : public ::testing::Test {
protected:
    WebTestServer server{quietEngine()};
    HttpTestClient client{server.port()};
    EventBus& bus = *server.eventBus();
};

TEST_F(EventStreamIT, HeaderRetryLineThenEventsInOrder)
{
    HttpStreamReader stream(client, streamRequest());
    ASSERT_TRUE(stream.waitFor("retry: 3000\n\n", 20s));
    // "retry: 3000" and two line breaks are 13 characters. Nothing may come before them.
    EXPECT_EQ(stream.body().substr(0, 13), "retry: 3000\n\n");
    // The reader's head comes without the empty line that ends it, so it is put back for the
    // parser.
    const HttpReply head = parseHttpReply(stream.head() + "\r\n\r\n");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("Content-Type"), "text/event-stream; charset=utf-8");
    EXPECT_EQ(head.header("Cache-Control"), "no-cache");
    // Tells an nginx proxy in front not to collect the stream, which would hold events back.
    EXPECT_EQ(head.header("X-Accel-Buffering"), "no");
    EXPECT_EQ(head.header("Connection"), "Close"); // an unframed body ends with the connection
    EXPECT_FALSE(head.hasHeader("Content-Length"));
    EXPECT_FALSE(head.hasHeader("Transfer-Encoding"));

    // The retry line alone does not prove that the stream is subscribed yet.
    ASSERT_TRUE(waitForSubscribers(bus, 1));
    bus.publish(R"({"channelId":"ch1","recording":true,"type":"state"})");
    bus.publish(R"({"type":"level","channelId":"ch1"})");
    bus.publish(R"({"channelId":"ch1","recording":false,"type":"state"})");
    // Only the last of the three events holds this text, so once it is there the others must have
    // come before it.
    ASSERT_TRUE(stream.waitFor("\"recording\":false", 20s));
    const std::string expected = "retry: 3000\n\n"
                                 "data: {\"channelId\":\"ch1\",\"recording\":true,\"type\":\"state\"}\n\n"
                                 "data: {\"type\":\"level\",\"channelId\":\"ch1\"}\n\n"
                                 "data: {\"channelId\":\"ch1\",\"recording\":false,\"type\":\"state\"}\n\n";
    // Comparing the whole body also catches an event that was lost, doubled, reordered or
    // rewritten.
    EXPECT_EQ(stream.body(), expected);
}

// Also shows that the route answers POST. A line that starts with a colon is a comment in this
// format: it keeps the connection busy and the page's script never sees it.
TEST_F(EventStreamIT, PingsKeepAQuietStreamAlive)
{
    HttpStreamReader stream(client, streamRequest("POST"));
    ASSERT_TRUE(stream.waitFor("retry: 3000\n\n", 20s));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(stream.waitFor(":ping\n\n", 20s));
    const auto first = std::chrono::steady_clock::now() - start;
    // The ping is due after 1.5 s of silence; the limits leave room on both sides for a slow
    // machine.
    EXPECT_GT(first, 1000ms);
    EXPECT_LT(first, 2500ms);
    EXPECT_EQ(stream.body(), "retry: 3000\n\n:ping\n\n");
}

// Each subscriber must get its own copy of every event. If the two shared one queue, they would
// split the twenty numbers between them.
TEST_F(EventStreamIT, TwoStreamsEachGetEveryEvent)
{
    HttpStreamReader a(client, streamRequest());
    HttpStreamReader b(client, streamRequest());
    // Both must be subscribed before the first event, or the later one would miss the start of the
    // sequence.
    ASSERT_TRUE(waitForSubscribers(bus, 2));
    for (int i = 0; i < 20; ++i)
        bus.publish("{\"n\":" + std::to_string(i) + "}");
    for (HttpStreamReader* s : {&a, &b}) {
        ASSERT_TRUE(s->waitFor("{\"n\":19}", 20s));
        std::string expected = "retry: 3000\n\n";
        for (int i = 0; i < 20; ++i)
            expected += "data: {\"n\":" + std::to_string(i) + "}\n\n";
        EXPECT_EQ(s->body(), expected);
    }
}

TEST_F(EventStreamIT, AClientThatLeavesIsUnsubscribed)
{
    {
        HttpStreamReader stream(client, streamRequest());
        ASSERT_TRUE(waitForSubscribers(bus, 1));
        stream.close();
    }
    // The next write (at the latest the ping after 1.5 s) fails and ends the handler.
    bus.publish("{\"after\":\"close\"}");
    // Longer than the default wait, since the closed connection may only be noticed at the next
    // ping.
    EXPECT_TRUE(waitForSubscribers(bus, 0, 5000ms));
    // The server must still answer other requests after the broken stream.
    EXPECT_EQ(client.get("/api/status").status, 200);
}

// The limit of one second is shorter than the ping interval of 1.5 s. A handler that only looked
// for the shutdown between pings could miss it, so it has to be woken.
TEST_F(EventStreamIT, ShutdownEndsTheStreamAtOnce)
{
    HttpStreamReader stream(client, streamRequest());
    ASSERT_TRUE(waitForSubscribers(bus, 1));
    const auto start = std::chrono::steady_clock::now();
    server.shutdown();
    const auto joined = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(stream.waitForClose(1000ms));
    EXPECT_LT(joined, 1000ms);
    // Shutdown must also take the stream's subscription off the bus.
    EXPECT_EQ(bus.subscriberCount(), 0u);
}

TEST_F(EventStreamIT, ClosedSubscriptionEndsTheStream)
{
    HttpStreamReader stream(client, streamRequest());
    ASSERT_TRUE(waitForSubscribers(bus, 1));
    // Published right before the bus closes: an event already queued must still be delivered
    // before the stream ends.
    bus.publish("{\"last\":true}");
    bus.closeAll();
    ASSERT_TRUE(stream.waitForClose(1000ms));
    EXPECT_EQ(stream.body(), "retry: 3000\n\ndata: {\"last\":true}\n\n");
}

// Without a bus the stream does not stay open: it sends the retry line and ends by itself.
TEST(EventStreamNoBusIT, OnlyTheRetryLine)
{
    WebTestServer::Options options;
    options.withEventBus = false;
    WebTestServer server(options);
    HttpStreamReader stream(HttpTestClient(server.port()), streamRequest());
    ASSERT_TRUE(stream.waitForClose(3000ms));
    EXPECT_EQ(stream.body(), "retry: 3000\n\n");
}

// Whatever is sent, the sender gets the same 200 and "ok" body; only the log shows whether the
// message was taken.
TEST(FeedbackIT, MessagesLandEscapedOnTheFeedbackLog)
{
    WebTestServer server;
    HttpTestClient client(server.port());
    kit::LogCapture feedback{{"Feedback"}};
    struct Case {
        std::string method;
        std::string contentType;
        std::string body;
        std::string logged; // empty: nothing logged
    };
    // A number is logged as its text, and null as an empty message that still makes a line. Line
    // breaks come out as visible \n and \r, so one message stays one log line. A missing msg,
    // broken or empty JSON, another content type and GET log nothing.
    const std::vector<Case> cases = {
        {"POST", "application/json", R"({"msg":"player stalled"})", "[UI] player stalled"},
        {"POST", "application/json", R"({"msg":42})", "[UI] 42"},
        {"POST", "application/json", R"({"msg":null})", "[UI] "},
        {"POST", "application/json", R"({"msg":"fake\n2026-01-01 [F] forged line\r"})",
         "[UI] fake\\n2026-01-01 [F] forged line\\r"},
        {"POST", "application/json", R"({"other":1})", ""},
        {"POST", "application/json", "{", ""},
        {"POST", "text/plain", R"({"msg":"x"})", ""},
        {"POST", "application/json", "", ""},
        {"GET", "application/json", R"({"msg":"x"})", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.contentType + " " + c.body);
        // The capture keeps the lines of all cases, so each case is judged by what it adds.
        const size_t before = feedback.lines().size();
        HttpTestRequest request;
        request.method = c.method;
        request.target = "/api/feedback";
        request.body = c.body;
        request.headers.emplace_back("Content-Type", c.contentType);
        const HttpReply reply = client.send(request);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, "{\"ok\":true}");
        const auto lines = feedback.lines();
        if (c.logged.empty()) {
            EXPECT_EQ(lines.size(), before);
        } else {
            // An ASSERT, because back() below is only valid, and only this case's line, if exactly
            // one was added.
            ASSERT_EQ(lines.size(), before + 1);
            EXPECT_EQ(lines.back().text, c.logged);
            EXPECT_EQ(lines.back().priority, Poco::Message::PRIO_INFORMATION);
        }
    }
}

} // namespace
