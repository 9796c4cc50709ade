// The WebSocket control port: a real control server on 127.0.0.1 over the engine on the
// fake sound system, driven by a client that writes frames byte by byte.
#include "core/ShuttingDown.h"
#include "kit/ControlEngine.h"
#include "kit/HttpTestClient.h"
#include "kit/LogCapture.h"
#include "kit/Wait.h"
#include "kit/WsRawClient.h"
#include "platform/Listener.h"
#include "remote/WsControlServer.h"
#include "remote/WsSessionSlot.h"

#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

using namespace std::chrono_literals;

namespace {

// Frame opcodes of the WebSocket protocol; those from 8 up are control frames. A test can combine
// one with kNotFinal to send a fragment.
constexpr int kText = 1, kBinary = 2, kContinuation = 0, kClose = 8, kPing = 9, kPong = 10;

// Each test calls startServer, perhaps setToken, and then speaks to the port through raw clients.
// The session count and the shutdown flag are globals that outlive a test, so TearDown waits for
// the first to reach zero and clears the second.
class WsControlIT : public ::testing::Test {
protected:
    // extraSettings is a piece of JSON, such as a quoted key with its value. Engine, listener and
    // pool are made first because the server is handed pointers or references to them. A test
    // passes its own limits to shorten the idle time.
    void startServer(const std::string& extraSettings = "", const WsSessionLimits& limits = WsSessionLimits())
    {
        control = std::make_unique<kit::ControlEngine>(extraSettings);
        listener = std::make_unique<platform::GuardedListener>(wsControlListenerLimits());
        // Port 0 lets the system pick a free one, which port() reads back from the listener.
        platform::bindListener(*listener, Poco::Net::SocketAddress("127.0.0.1", 0), 64);
        pool = makeWsControlThreadPool();
        server = makeWsControlServer(&control->engine(), &control->settings(), &control->bus(), control->policy(),
                                     *pool, *listener, limits);
        server->start();
    }

    // This changes the settings of a running server, so the gate has to see the new token at the
    // next handshake without a restart. A failed update ends this helper but not the test that
    // called it.
    void setToken(const std::string& token)
    {
        Poco::JSON::Object::Ptr patch = new Poco::JSON::Object;
        patch->set("controlApiToken", token);
        ASSERT_TRUE(control->settings().update(patch));
    }

    std::uint16_t port() const { return listener->address().port(); }

    // A refused upgrade is recorded as a failure, but the client is returned all the same. Tests
    // that expect a refusal make their client directly.
    std::unique_ptr<kit::WsRawClient> session(const std::string& target = "/")
    {
        auto client = std::make_unique<kit::WsRawClient>(port());
        EXPECT_EQ(client->upgrade(target), 101);
        return client;
    }

    // The order matters: sessions must be over before the server is stopped, and the server goes
    // before the pool whose threads it uses and the engine it points to. A session left open by a
    // test would hold its slot until the wait runs out.
    void TearDown() override
    {
        // However a session ended, its slot came back.
        EXPECT_TRUE(kit::waitUntil([] { return wsSessionCount.load() == 0; }, 5s)) << wsSessionCount.load();
        // Left set, the flag would tell the next test's sessions in this process to end.
        shuttingDown = false;
        if (server)
            platform::GuardedListener::stopServer(*server);
        server.reset();
        pool.reset();
        control.reset();
    }

    // Declared first, the capture is in place before any server exists and is destroyed after all
    // the other members.
    kit::LogCapture log{{"WebSocketHandler"}};
    std::unique_ptr<kit::ControlEngine> control;
    std::unique_ptr<platform::GuardedListener> listener;
    std::unique_ptr<Poco::ThreadPool> pool;
    std::unique_ptr<Poco::Net::HTTPServer> server;
};

// A stored token long enough to withstand guessing ("a+b" and 14 letters more).
const char* const kToken = "a+bcdefghijklmnop";

// Each row stores its token, connects from its address and compares the status line with the
// expected one. Wrong guesses are counted per address, so further rows with a wrong token for one
// address could turn its 401 into 429.
TEST_F(WsControlIT, TheGateBeforeTheHandshake)
{
    startServer();
    struct Case {
        const char* what;
        const char* token; // the setting; nullptr: unset
        const char* target;
        const char* from;
        std::map<std::string, std::string> headers;
        int status;
        // An empty string asks just that the reason mention WebSocket, not for an exact text.
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"no token set, this machine", nullptr, "/", "127.0.0.1", {}, 101, "Switching Protocols"},
        {"no token set, another machine", nullptr, "/", "127.0.0.2", {}, 401, "Unauthorized - Invalid Token"},
        {"no token set, any Origin", nullptr, "/", "127.0.0.1", {{"Origin", "http://127.0.0.1:9157"}}, 403,
         "Cross-origin WebSocket refused"},
        {"the Origin of this very port", nullptr, "/", "127.0.0.1", {{"Origin", "http://127.0.0.1"}}, 403,
         "Cross-origin WebSocket refused"},
        {"the right token from another machine", kToken, "/x?token=a%2Bbcdefghijklmnop", "127.0.0.2", {}, 101, "Switching Protocols"},
        {"'+' reads as a space", kToken, "/?token=a+bcdefghijklmnop", "127.0.0.1", {}, 401, "Unauthorized - Invalid Token"},
        {"the first token counts", kToken, "/?token=a%2Bbcdefghijklmnop&token=x", "127.0.0.2", {}, 101, "Switching Protocols"},
        {"a later right token does not", kToken, "/?token=x&token=a%2Bbcdefghijklmnop", "127.0.0.2", {}, 401,
         "Unauthorized - Invalid Token"},
        {"a short token", kToken, "/?token=a%2Bbcdefghijklmno", "127.0.0.2", {}, 401, "Unauthorized - Invalid Token"},
        {"no token, even on this machine", kToken, "/", "127.0.0.1", {}, 401, "Unauthorized - Invalid Token"},
        {"a stored token too short to withstand guessing", "a+b", "/?token=a%2Bb", "127.0.0.3", {}, 401,
         "Unauthorized - Invalid Token"},
        {"a name like it", kToken, "/?Token=a%2Bbcdefghijklmnop", "127.0.0.2", {}, 401, "Unauthorized - Invalid Token"},
        {"the right token with an Origin", kToken, "/?token=a%2Bbcdefghijklmnop", "127.0.0.2", {{"Origin", "null"}}, 403,
         "Cross-origin WebSocket refused"},
        {"version 8", nullptr, "/", "127.0.0.1", {{"Sec-WebSocket-Version", "8"}}, 400,
         "Unsupported WebSocket version"},
        {"no key", nullptr, "/", "127.0.0.1", {{"Sec-WebSocket-Key", ""}}, 400, ""},
        {"no upgrade at all", nullptr, "/", "127.0.0.1", {{"Upgrade", ""}, {"Connection", ""}}, 400, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Stored anew for each row, so no row inherits the token of the one before; the empty
        // string stands for none.
        setToken(c.token ? c.token : "");
        kit::WsRawClient client(port(), c.from);
        EXPECT_EQ(client.upgrade(c.target, c.headers), c.status);
        if (*c.reason) {
            EXPECT_EQ(client.headers().at(":reason"), c.reason);
        } else {
            EXPECT_NE(client.headers().at(":reason").find("WebSocket"), std::string::npos);
        }
        // A refused version is answered with the one the server does speak, so that a client can
        // try again with it.
        if (c.status == 400 && c.headers.count("Sec-WebSocket-Version")) {
            EXPECT_EQ(client.headers().at("sec-websocket-version"), "13");
        }
        // A refusal declares an empty body. An accepted session is closed here, or it would keep
        // its slot into the following rows.
        if (c.status != 101)
            EXPECT_EQ(client.headers().at("content-length"), "0");
        else
            client.send(kClose, "");
    }
    // Refusals are logged, at most one line per interval, and never with the token.
    EXPECT_EQ(log.count("Refusing WebSocket control client from"), 1u);
    for (const auto& line : log.lines())
        EXPECT_EQ(line.text.find(kToken), std::string::npos) << line.text;
}

// Guesses are slowed down per address as logins are: a guesser soon gets 429 without its
// guess being judged, while another address still gets in with the right token at once.
TEST_F(WsControlIT, TokenGuessesAreThrottledPerAddress)
{
    startServer();
    setToken(kToken);
    std::vector<int> statuses;
    // The client is a temporary, so each guess comes over a connection of its own and the throttle
    // has to go by address.
    for (int i = 0; i < 12; ++i)
        statuses.push_back(kit::WsRawClient(port(), "127.0.0.2").upgrade("/?token=guess" + std::to_string(i)));
    // The first four guesses are judged and get 401. Of the other eight at least six must get 429,
    // which leaves room for two that are judged again as time passes.
    EXPECT_EQ(std::count(statuses.begin(), statuses.begin() + 4, 401), 4);
    EXPECT_GE(std::count(statuses.begin() + 4, statuses.end(), 429), 6) << "a guess a moment is refused unjudged";
    kit::WsRawClient other(port(), "127.0.0.3");
    EXPECT_EQ(other.upgrade("/?token=a%2Bbcdefghijklmnop"), 101);
    other.send(kClose, "");
}

TEST_F(WsControlIT, AStoredTokenThatCannotBeReadRefusesEveryone)
{
    // An unreadable token must not pass for an unset one, which would let this machine in without
    // any. Nor may the stored text itself serve as the token: the third target offers just that,
    // with %20 for its space.
    startServer(R"("controlApiToken":"vxenc:v1:not base64")");
    for (const char* target : {"/", "/?token=", "/?token=vxenc:v1:not%20base64"}) {
        SCOPED_TRACE(target);
        kit::WsRawClient client(port());
        EXPECT_EQ(client.upgrade(target), 401);
    }
    // Three attempts were refused, yet the error is told once.
    EXPECT_EQ(log.count("The stored controlApiToken cannot be unprotected", Poco::Message::PRIO_ERROR), 1u);
}

TEST_F(WsControlIT, TheNinthSessionIsRefusedWhileEightHoldASlot)
{
    startServer();
    // Raising the counter tests the overall limit alone, without opening sessions that would also
    // meet the limit per address.
    wsSessionCount = wsSessionLimit; // as if eight sessions held their slots
    kit::WsRawClient client(port());
    EXPECT_EQ(client.upgrade(), 503);
    EXPECT_EQ(client.headers().at(":reason"), "Too many WebSocket sessions");
    // A refused handshake must neither take a slot nor give one back.
    EXPECT_EQ(wsSessionCount.load(), wsSessionLimit);
    // No session stands behind the raised count, so nothing else would lower it and the wait in
    // TearDown would fail.
    wsSessionCount = 0;
}

TEST_F(WsControlIT, ClientsBeyondTheSessionsOrTheirShareAreAnswered503AtOnce)
{
    startServer();
    // The clients are kept here because a destroyed one would drop its connection and free its
    // slot.
    std::vector<std::unique_ptr<kit::WsRawClient>> open;
    const auto openFrom = [&](const char* address) {
        open.push_back(std::make_unique<kit::WsRawClient>(port(), address));
        return open.back()->upgrade();
    };
    // Three addresses of this machine stand for three clients. One holds four sessions...
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(openFrom("127.0.0.3"), 101) << i;
    // Four of the eight slots are still free at this point, so it is the share of one address that
    // refuses.
    kit::WsRawClient fifth(port(), "127.0.0.3");
    EXPECT_EQ(fifth.upgrade(), 503);
    EXPECT_EQ(fifth.headers().at(":reason"), "Too many WebSocket sessions");
    // ... and another the rest of the eight; the next client is told so at once, not queued.
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(openFrom("127.0.0.4"), 101) << i;
    const auto before = std::chrono::steady_clock::now();
    // This address has no session yet, so here it is the total of 4 + 4 = 8 that refuses.
    kit::WsRawClient ninth(port(), "127.0.0.5");
    EXPECT_EQ(ninth.upgrade(), 503);
    EXPECT_EQ(ninth.headers().at(":reason"), "Too many WebSocket sessions");
    EXPECT_LT(std::chrono::steady_clock::now() - before, 3s); // not queued until a session ends
    // The two refusals have different texts but share one log interval, so the counts are added.
    EXPECT_EQ(log.count("sessions from this address already open") + log.count("8 sessions already open"), 1u)
        << "refusals are logged at most once per interval";
    // A session that ends makes room for the next.
    open.back()->send(kClose, "");
    EXPECT_EQ(open.back()->receive().opcode, kClose);
    open.pop_back();
    // The slot comes back a moment after the close frame has been answered. Connecting before the
    // count falls to seven could still meet a 503.
    ASSERT_TRUE(kit::waitUntil([] { return wsSessionCount.load() == 7; }, 5s));
    EXPECT_EQ(openFrom("127.0.0.5"), 101);
    // This includes the session just opened; TearDown waits for the count to reach zero.
    for (auto& client : open)
        client->send(kClose, "");
}

TEST_F(WsControlIT, SlowHeadsFromOneAddressLeaveTheOthersTheirSessions)
{
    startServer();
    setToken(kToken);
    // 40 connections of one client that never end their upgrade requests.
    std::vector<Poco::Net::StreamSocket> slow;
    // Each request carries the right token but lacks the blank line that ends its head, so the
    // server has to go on waiting for more.
    for (int i = 0; i < 40; ++i) {
        slow.push_back(HttpTestClient(port(), "127.0.0.3").connect());
        trySend(slow.back(), "GET /?token=a%2Bbcdefghijklmnop HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    }
    for (int i = 0; i < 3; ++i) {
        const auto before = std::chrono::steady_clock::now();
        kit::WsRawClient client(port(), "127.0.0.2");
        EXPECT_EQ(client.upgrade("/?token=a%2Bbcdefghijklmnop"), 101) << i;
        EXPECT_LT(std::chrono::steady_clock::now() - before, 3s); // not behind the slow heads' 10 s
        client.send(kClose, "");
        // Waiting for the answering close lets one session end before the next round opens
        // another.
        EXPECT_EQ(client.receive().opcode, kClose);
    }
}

TEST_F(WsControlIT, ASilentSessionIsClosedAfterTheIdleTime)
{
    WsSessionLimits limits;
    // Short enough to wait for in a test; the default is two minutes, which WsControlSlow checks.
    limits.idle = 1500ms;
    startServer("", limits);
    auto silent = session();
    auto pinging = session();
    const auto opened = std::chrono::steady_clock::now();
    // A ping every few hundred milliseconds is traffic: that session stays.
    kit::WsRawClient::Frame close;
    // Opcode -1 means that no frame came. Each round pings on one session and then listens for 300
    // ms on the other, so the close is due after about five rounds. The 10 s bound ends the loop
    // if it never comes.
    while (close.opcode == -1 && std::chrono::steady_clock::now() - opened < 10s) {
        pinging->send(kPing, "x");
        EXPECT_EQ(pinging->receive().opcode, kPong);
        close = silent->receive(300ms);
    }
    EXPECT_GE(std::chrono::steady_clock::now() - opened, limits.idle);
    EXPECT_EQ(close.opcode, kClose);
    EXPECT_EQ(close.closeCode(), 1000);
    EXPECT_EQ(silent->receive(2s).opcode, -1); // and its connection is gone
    // By now this session is older than the idle limit too, and still answers because its pings
    // counted as traffic.
    EXPECT_NE(pinging->ask(R"({"action":"getStatus"})"), "");
    EXPECT_EQ(log.count("Closing the WebSocket control session of 127.0.0.1:"), 1u);
    pinging->send(kClose, "");
}

// The real idle time.
class WsControlSlow : public WsControlIT {
};

TEST_F(WsControlSlow, ASilentSessionIsClosedAfterTwoMinutes)
{
    startServer();
    auto silent = session();
    const auto opened = std::chrono::steady_clock::now();
    // The wait is longer than the expected 120 s, so a session that is not closed shows up as a
    // failed check and not as a hang.
    const auto close = silent->receive(150s);
    const auto after = std::chrono::steady_clock::now() - opened;
    EXPECT_EQ(close.opcode, kClose);
    // The clock starts after the handshake, so a little less than 120 s may be measured.
    EXPECT_GE(after, 119s);
    EXPECT_LT(after, 125s);
}

// Replies are compared as text, so the keys must stand in the order the server writes them, which
// is alphabetical.
std::string statusOf(const std::string& channelsJson)
{
    return R"({"channels":)" + channelsJson + R"(,"replyTo":"getStatus","success":true})";
}

TEST_F(WsControlIT, ActionsAnswerWhatTheEngineDid)
{
    startServer();
    auto client = session();
    // The reply is a std::string because one of them is put together by statusOf at run time.
    struct Step {
        const char* message;
        std::string reply;
    };
    // The steps share one engine and their order counts. ch1 is started, refuses a second start,
    // is toggled off and on again, is stopped and then refuses a second stop. A channel given as
    // the number 7 is read as the text "7". A missing or empty channel brings back replyTo alone,
    // without success or error. Action names are case-sensitive, and valid JSON that is no object
    // is reported as a parse error too.
    const Step steps[] = {
        {R"({"action":"start","channel":"ch1"})", R"({"channel":"ch1","replyTo":"start","success":true})"},
        {R"({"action":"start","channel":"ch1"})",
         R"({"channel":"ch1","error":"Channel is already recording","replyTo":"start","success":false})"},
        {R"({"action":"toggle","channel":"ch1"})",
         R"({"channel":"ch1","recording":false,"replyTo":"toggle","success":true})"},
        {R"({"action":"toggle","channel":"ch1"})",
         R"({"channel":"ch1","recording":true,"replyTo":"toggle","success":true})"},
        {R"({"action":"stop","channel":"ch1"})", R"({"channel":"ch1","replyTo":"stop","success":true})"},
        {R"({"action":"stop","channel":"ch1"})",
         R"({"channel":"ch1","error":"Channel is not recording","replyTo":"stop","success":false})"},
        // A toggle whose start fails says so, and that the channel still does not record.
        {R"({"action":"toggle","channel":"ch3"})",
         R"({"channel":"ch3","error":"Configured input device 'Gone Card' not found. Available inputs: 'Studio Card', )"
         R"('Backup Card'. Re-pick the device for this channel; refusing to record from a different source than )"
         R"(configured.","recording":false,"replyTo":"toggle","success":false})"},
        {R"({"action":"start","channel":"nosuch"})",
         R"({"channel":"nosuch","error":"Channel is not configured","replyTo":"start","success":false})"},
        {R"({"action":"start","channel":7})",
         R"({"channel":"7","error":"Channel is not configured","replyTo":"start","success":false})"},
        {R"({"action":"start"})", R"({"replyTo":"start"})"},
        {R"({"action":"toggle","channel":""})", R"({"replyTo":"toggle"})"},
        {R"({"action":"Start","channel":"ch1"})", R"({"error":"Unknown action: Start","replyTo":"Start","success":false})"},
        {R"({"channel":"ch1"})", R"({"error":"Unknown action: ","replyTo":"","success":false})"},
        {"hello", R"({"error":"JSON parse error: JSON Exception"})"},
        {"[1]", R"({"error":"JSON parse error: Bad cast exception"})"},
        {R"({"action":"getStatus"})",
         statusOf(R"({"ch1":{"peak":0,"recording":false,"rms":0},"ch2":{"peak":0,"recording":false,"rms":0},)"
                  R"("ch3":{"peak":0,"recording":false,"rms":0}})")},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.message);
        EXPECT_EQ(client->ask(step.message), step.reply);
    }
    EXPECT_FALSE(control->engine().isRecording("ch1"));
    client->send(kClose, "");
    EXPECT_EQ(client->receive().opcode, kClose);
}

TEST_F(WsControlIT, FramesAndTheWaysASessionEnds)
{
    startServer();
    const std::string status = R"({"action":"getStatus"})";
    // The largest message fits; every kind of data frame carries one.
    {
        auto client = session();
        std::string largest = R"({"action":"getStatus","pad":")";
        // The opening has 29 characters and the end two, so the padding is 2047 - 29 - 2 = 2016.
        largest += std::string(2047 - largest.size() - 2, 'x') + "\"}";
        ASSERT_EQ(largest.size(), 2047u);
        EXPECT_NE(client->ask(largest).find("\"replyTo\":\"getStatus\""), std::string::npos);
        // A binary frame is read like a text frame, and the answer is text in either case.
        client->send(kBinary, status);
        EXPECT_EQ(client->receive().opcode, kText);
        // Even a continuation frame with no message begun before it is taken as a message of its
        // own.
        client->send(kContinuation, status);
        EXPECT_EQ(client->receive().opcode, kText);
        // Pings are answered with their payload, pongs with nothing.
        for (const std::string payload : {"", "are you there"}) {
            client->send(kPing, payload);
            const auto pong = client->receive();
            EXPECT_EQ(pong.opcode, kPong);
            EXPECT_EQ(pong.payload, payload);
        }
        // No frame is awaited after the pong. Had the server answered it, that answer would turn
        // up below in place of the status.
        client->send(kPong, "x");
        // A frame whose halves straddle the wait for the next frame is still one frame.
        client->send(kText, status, 1300ms);
        // The pause of 1300 ms inside the frame is longer than the server's one-second wait, so
        // the wait runs out with half a frame read.
        const auto answer = client->receive();
        EXPECT_EQ(answer.opcode, kText);
        EXPECT_NE(answer.payload.find("\"replyTo\":\"getStatus\""), std::string::npos);
        // A close is answered with a close.
        client->send(kClose, std::string("\x03\xe8", 2));
        // The two bytes sent are the close code in network order: 3 * 256 + 232 = 1000, a normal
        // end.
        const auto close = client->receive();
        EXPECT_EQ(close.opcode, kClose);
        EXPECT_EQ(close.closeCode(), 1000);
    }
    struct End {
        const char* what;
        int opcode;
        std::string payload;
        int closeCode;
    };
    // 2048 bytes are one more than the largest message, which closes with 1009, too big. An empty
    // data frame ends the session as a normal close.
    const End ends[] = {
        {"one byte too many", kText, std::string(2048, ' '), 1009},
        {"an empty text frame", kText, "", 1000},
        {"an empty binary frame", kBinary, "", 1000},
    };
    for (const auto& end : ends) {
        SCOPED_TRACE(end.what);
        // Each row ends its session, so each needs a new one.
        auto client = session();
        client->send(end.opcode, end.payload);
        const auto close = client->receive();
        EXPECT_EQ(close.opcode, kClose);
        EXPECT_EQ(close.closeCode(), end.closeCode);
        EXPECT_EQ(client->receive(2s).opcode, -1); // and the connection is gone
    }
    // The oversized frame is logged as an error, the two empty ones are not. This has to be
    // checked before the endless fragments below bring another 1009.
    EXPECT_EQ(log.count("WebSocket error: "), 1u);

    // A message in fragments is answered once whole, and bounded as a whole like one frame:
    // fragments that never end are closed with 1009 as soon as they pass the bound.
    {
        auto client = session();
        client->send(kText | kit::WsRawClient::kNotFinal, R"({"action":)");
        // A control frame may come between two fragments. It is answered at once and must not
        // disturb the half message already held.
        client->send(kPing, "between");
        EXPECT_EQ(client->receive().opcode, kPong);
        client->send(kContinuation, R"("getStatus"})");
        EXPECT_NE(client->receive().payload.find("\"replyTo\":\"getStatus\""), std::string::npos);
    }
    auto endless = session();
    // Two fragments make 2000 bytes and still fit; the third makes 3000, past the 2047 allowed.
    // None is marked final, so the bound has to act before the message is complete.
    for (int i = 0; i < 3; ++i)
        endless->send((i == 0 ? kText : kContinuation) | kit::WsRawClient::kNotFinal, std::string(1000, ' '));
    const auto close = endless->receive();
    EXPECT_EQ(close.opcode, kClose);
    EXPECT_EQ(close.closeCode(), 1009);
}

TEST_F(WsControlIT, AnIdleSessionEndsSoonAfterShutdownBegins)
{
    startServer();
    auto client = session();
    std::this_thread::sleep_for(1500ms); // idle across more than one wait
    EXPECT_NE(client->ask(R"({"action":"getStatus"})"), "");
    const auto before = std::chrono::steady_clock::now();
    // Sessions look at this global flag themselves; the server is not stopped until TearDown.
    shuttingDown = true;
    // The client waits longer than the 3 s allowed below, so a late close is reported as late and
    // not as missing.
    const auto close = client->receive(10s);
    EXPECT_EQ(close.opcode, kClose);
    // 1001 tells the client that the server is going away, unlike the 1000 of an idle session.
    EXPECT_EQ(close.closeCode(), 1001);
    // At its next one-second wait, not at the two minutes' idle limit; a busy machine adds the
    // time the thread waits for a processor.
    EXPECT_LE(std::chrono::steady_clock::now() - before, 3s);
}

} // namespace
