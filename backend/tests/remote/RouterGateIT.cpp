// The route table and the login gate over real sockets: loopback and remote clients
// (127.0.0.2 counts as remote in tests), with and without a password and a session.
#include "kit/HttpTestClient.h"
#include "kit/WebTestServer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// LoopbackForwarded, LoopbackXff and LoopbackRealIp stand for a reverse proxy on this
// machine: a loopback client whose request carries "Forwarded", "X-Forwarded-For" or
// "X-Real-IP" (nginx's).
enum class Client { Loopback, Remote, LoopbackForeignHost, LoopbackForwarded, LoopbackXff, LoopbackRealIp };
// None leaves the token empty, Valid uses the one from setPasswordAndLogIn, and Bogus sends 64
// times 'a', a token of the right length that no login gave out. In a test that has not logged in,
// Valid sends the same empty token as None.
enum class Cookie { None, Valid, Bogus };

// One request and the answer it must get. The tables fill it by position, so a new field or a
// changed order touches each row of both gate tests.
struct GateCase {
    std::string method;
    std::string target;
    Client client;
    Cookie cookie;
    int status;
    // The expected "error" member of a JSON answer, or "index" for the index page, or
    // "" when only the status counts.
    std::string expect;
};

// GoogleTest builds a new fixture for each test, so every test has its own WebTestServer object
// and starts with an empty validToken.
class RouterGateIT : public ::testing::Test {
protected:
    // Must stay above the two clients: members are initialized in the order of their declaration,
    // and both clients read server.port().
    WebTestServer server;
    HttpTestClient local{server.port(), "127.0.0.1"};
    HttpTestClient remote{server.port(), "127.0.0.2"};
    // Empty until setPasswordAndLogIn has run; run() reads it at the moment a row with
    // Cookie::Valid is sent.
    std::string validToken;

    // The order and the choice of clients matter. While no password exists, a remote client gets
    // 403 for both /api/password and /api/login, so the loopback client sets the password first
    // and only then can the remote one log in. A failed ASSERT leaves just this helper, not the
    // test that called it.
    void setPasswordAndLogIn()
    {
        ASSERT_EQ(local.post("/api/password", R"({"password":"pw-of-the-gate"})").status, 200);
        const HttpReply login = remote.post("/api/login", R"({"password":"pw-of-the-gate"})");
        ASSERT_EQ(login.status, 200);
        validToken = login.sessionToken();
        // Cookie::Bogus is built with the same length, so a change of the token's size has to be
        // made there too.
        ASSERT_EQ(validToken.size(), 64u);
    }

    // Sends the rows one by one through a client made up from the row's Client and Cookie. A wrong
    // status or error text is reported and the next row still runs; an answer that should be JSON
    // but does not parse ends the whole run.
    void run(const std::vector<GateCase>& cases)
    {
        for (const GateCase& c : cases) {
            // The trace prints both enums as numbers, counted from 0 in the order of their
            // declaration: "GET /api/status client 1 cookie 2" is a remote client with a bogus
            // cookie.
            SCOPED_TRACE(c.method + " " + c.target + " client " + std::to_string(static_cast<int>(c.client))
                         + " cookie " + std::to_string(static_cast<int>(c.cookie)));
            HttpTestClient client = c.client == Client::Remote ? remote : local;
            client.sessionCookie = c.cookie == Cookie::Valid ? validToken
                : c.cookie == Cookie::Bogus                  ? std::string(64, 'a')
                                                             : std::string();
            HttpTestRequest request;
            request.method = c.method;
            request.target = c.target;
            // The port is the server's real one, so the host name alone makes this request
            // foreign.
            if (c.client == Client::LoopbackForeignHost)
                request.headers.emplace_back("Host", "rebound.example:" + std::to_string(server.port()));
            if (c.client == Client::LoopbackForwarded)
                request.headers.emplace_back("Forwarded", "for=127.0.0.1;proto=http");
            if (c.client == Client::LoopbackXff)
                request.headers.emplace_back("X-Forwarded-For", "");
            if (c.client == Client::LoopbackRealIp)
                request.headers.emplace_back("X-Real-IP", "127.0.0.1");
            const HttpReply reply = client.send(request);
            EXPECT_EQ(reply.status, c.status);
            // The index page is recognized by its content type alone; its text is not compared.
            if (c.expect == "index") {
                EXPECT_EQ(reply.header("Content-Type"), "text/html; charset=utf-8");
            } else if (!c.expect.empty()) {
                // Has to be an ASSERT, because the next line dereferences the parsed object.
                ASSERT_TRUE(reply.json()) << reply.body;
                // An object without an "error" member compares as "(none)", which shows up in the
                // failure message as a plain mismatch.
                EXPECT_EQ(reply.json()->optValue<std::string>("error", "(none)"), c.expect);
            }
        }
    }
};

// The gate's two refusals: this one comes with 403 while no password is set, kLoginRequired with
// 401 once there is one and the request has no valid session. Both are compared as whole strings.
const std::string kSetPassword = "Set a password for LAN/WAN login";
const std::string kLoginRequired = "login required";

// The gate decides before the route is looked up: /api/x and /ws give a remote client 403, and
// only loopback learns that they are 404 and 410. Open to remote clients are /api/me and the
// pages, where /api and /api/ count as pages too. The method is part of a route, so GET /api/login
// and PUT /api/logout are unknown. Paths are case-sensitive, so /API/status falls through to the
// index page, and the 404 text names the path without its query.
TEST_F(RouterGateIT, WithoutPasswordOnlyThisMachineGetsIn)
{
    const Client L = Client::Loopback, R = Client::Remote, F = Client::LoopbackForeignHost;
    const Client P = Client::LoopbackForwarded, X = Client::LoopbackXff, I = Client::LoopbackRealIp;
    const Cookie N = Cookie::None, B = Cookie::Bogus;
    run({
        // A reverse proxy on this machine passes on clients from anywhere: they are remote,
        // whatever address the header names (even none, or this machine's).
        {"GET", "/api/status", P, N, 403, kSetPassword},
        {"POST", "/api/password", X, N, 403, kSetPassword},
        {"POST", "/api/password", I, N, 403, kSetPassword},
        {"GET", "/api/settings", I, N, 403, kSetPassword},
        {"POST", "/api/login", P, N, 403, kSetPassword},
        {"GET", "/api/status", R, N, 403, kSetPassword},
        {"GET", "/api/status", R, B, 403, kSetPassword},
        {"GET", "/api/x", R, N, 403, kSetPassword},
        {"GET", "/ws", R, N, 403, kSetPassword},
        {"POST", "/api/logout", R, N, 403, kSetPassword},
        {"POST", "/api/password", R, N, 403, kSetPassword},
        {"GET", "/api/stream/ch1/live", R, N, 403, kSetPassword},
        {"GET", "/api/me", R, N, 200, ""},
        {"POST", "/api/login", R, N, 403, kSetPassword},
        {"GET", "/api/login", R, N, 404, "Unknown API route: /api/login"},
        {"GET", "/api", R, N, 200, "index"},
        {"GET", "/api/", R, N, 200, "index"},
        {"GET", "/api?mode=archive", R, N, 200, "index"},
        {"GET", "/", R, N, 200, "index"},
        {"GET", "/some/deep/link", R, N, 200, "index"},
        // A page of another site that reached us through a rebound DNS name is remote.
        {"GET", "/api/status", F, N, 403, kSetPassword},
        {"POST", "/api/password", F, N, 403, kSetPassword},
        {"GET", "/api/status", L, N, 200, ""},
        {"GET", "/api/status?x=1", L, N, 200, ""},
        {"GET", "/api/x", L, N, 404, "Unknown API route: /api/x"},
        {"GET", "/api/nothing?a=b", L, N, 404, "Unknown API route: /api/nothing"},
        {"GET", "/api/stream", L, N, 404, "Unknown API route: /api/stream"},
        {"GET", "/ws", L, N, 410, "The WebSocket control API moved to its own port"},
        {"GET", "/api/ws", L, N, 410, "The WebSocket control API moved to its own port"},
        {"PUT", "/api/logout", L, N, 404, "Unknown API route: /api/logout"},
        {"GET", "/API/status", L, N, 200, "index"},
    });
}

TEST_F(RouterGateIT, WithPasswordRemoteClientsNeedTheirSession)
{
    // Must come before run(): without a password the 401 rows would get 403, and the Valid rows
    // would have no token to send.
    setPasswordAndLogIn();
    const Client L = Client::Loopback, R = Client::Remote, F = Client::LoopbackForeignHost;
    const Client P = Client::LoopbackForwarded, X = Client::LoopbackXff;
    const Cookie N = Cookie::None, V = Cookie::Valid, B = Cookie::Bogus;
    run({
        {"GET", "/api/status", P, N, 401, kLoginRequired},
        {"GET", "/api/status", X, B, 401, kLoginRequired},
        {"GET", "/api/status", P, V, 200, ""},
        {"GET", "/api/status", X, V, 200, ""},
        {"GET", "/api/status", R, N, 401, kLoginRequired},
        {"GET", "/api/status", R, B, 401, kLoginRequired},
        {"GET", "/api/x", R, N, 401, kLoginRequired},
        {"GET", "/ws", R, N, 401, kLoginRequired},
        {"GET", "/api/status", R, V, 200, ""},
        {"GET", "/api/x", R, V, 404, "Unknown API route: /api/x"},
        {"GET", "/ws", R, V, 410, "The WebSocket control API moved to its own port"},
        {"GET", "/api/me", R, N, 200, ""},
        {"GET", "/api/", R, N, 200, "index"},
        {"GET", "/api/status", F, N, 401, kLoginRequired},
        {"GET", "/api/status", F, V, 200, ""},
        {"GET", "/api/status", L, N, 200, ""},
        {"GET", "/api/status", L, B, 200, ""},
    });
}

// The checks without a password come first, since setPasswordAndLogIn changes the server for the
// rest of the test.
TEST_F(RouterGateIT, MeTellsTheBrowserWhichScreenToShow)
{
    struct Expect {
        // Given by position in the calls below: {true, true, false, false} is a remote client with
        // a valid session. loginRequired stays true after the login, so authed is the flag that
        // tells whether the session was accepted.
        bool loginRequired, authed, local, needsPassword;
    };
    auto check = [](const HttpReply& reply, Expect e) {
        ASSERT_EQ(reply.status, 200);
        const auto json = reply.json();
        ASSERT_TRUE(json);
        EXPECT_EQ(json->getValue<bool>("loginRequired"), e.loginRequired);
        EXPECT_EQ(json->getValue<bool>("authed"), e.authed);
        EXPECT_EQ(json->getValue<bool>("local"), e.local);
        EXPECT_EQ(json->getValue<bool>("needsPassword"), e.needsPassword);
        // These two are expected to be false in every state tested here, which is why Expect has
        // no field for them.
        EXPECT_FALSE(json->getValue<bool>("defaultPassword"));
        EXPECT_FALSE(json->getValue<bool>("defaultPasswordActive"));
    };
    check(remote.get("/api/me"), {false, false, false, true});
    check(local.get("/api/me"), {false, true, true, false});
    // The foreign Host takes away what the loopback address gives: the answer is the same as for
    // the remote client two lines above.
    check(local.get("/api/me", {{"Host", "rebound.example"}}), {false, false, false, true});
    // Keys in sorted order, as the JSON writer gives them.
    EXPECT_EQ(local.get("/api/me").body, "{\"authed\":true,\"defaultPassword\":false,\"defaultPasswordActive\":false,"
                                         "\"local\":true,\"loginRequired\":false,\"needsPassword\":false}");
    setPasswordAndLogIn();
    check(remote.get("/api/me"), {true, false, false, false});
    // A copy again, so that the fixture's remote client stays without a session.
    HttpTestClient withSession = remote;
    withSession.sessionCookie = validToken;
    check(withSession.get("/api/me"), {true, true, false, false});
}

// Only the UI's own pages may frame an answer, so that a page elsewhere cannot lay the UI
// under its own and turn a click into a stopped recording; the read-only embedded archive
// page is the one that other sites may frame.
TEST_F(RouterGateIT, OnlyTheEmbeddedArchivePageMayBeFramedElsewhere)
{
    struct Case {
        std::string method, target;
        // True means that both framing headers must be missing, false that both must be there.
        bool framedAnywhere;
    };
    // The query alone does not open a page to framing: /api/segments/list?mode=archive stays
    // closed because its path is an API route. The position of the parameter does not matter, as
    // /?x=1&mode=archive shows, but a second mode=recording after mode=archive closes the page
    // again.
    const std::vector<Case> cases = {
        {"GET", "/", false},
        {"GET", "/some/deep/link", false},
        {"GET", "/api?mode=recording", false},
        {"GET", "/api/?mode=archive&mode=recording", false},
        {"GET", "/api/status", false},
        {"GET", "/api/nothing", false},
        {"GET", "/api/me", false},
        {"POST", "/api/recording/stop", false},
        {"GET", "/ws", false},
        {"GET", "/api/segments/list?mode=archive", false},
        {"GET", "/api/stream/none/live", false},
        {"GET", "/api/export/span/plan?mode=archive", false},
        {"GET", "/api?mode=archive", true},
        {"GET", "/api/?mode=archive", true},
        {"GET", "/?x=1&mode=archive", true},
    };
    // No password is set in this test, so the remote client's API rows are refusals by the gate;
    // this way the headers are checked on those answers as well as on the normal ones.
    for (const HttpTestClient* client : {&local, &remote}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.method + " " + c.target + (client == &local ? " local" : " remote"));
            HttpTestRequest request;
            request.method = c.method;
            request.target = c.target;
            const HttpReply reply = client->send(request);
            // The rows that want both headers missing would also pass on a reply without any
            // headers, so a status of 0 ends the test before they are looked at.
            ASSERT_NE(reply.status, 0);
            EXPECT_EQ(reply.hasHeader("Content-Security-Policy"), !c.framedAnywhere);
            EXPECT_EQ(reply.hasHeader("X-Frame-Options"), !c.framedAnywhere);
            // rfind with position 0 can match only at the very start, so a result of 0 means that
            // the policy begins with the framing directive.
            if (!c.framedAnywhere) {
                // A route may add its own directives after the framing one.
                EXPECT_EQ(reply.header("Content-Security-Policy").rfind("frame-ancestors 'self'", 0), 0u)
                    << reply.header("Content-Security-Policy");
                EXPECT_EQ(reply.header("X-Frame-Options"), "SAMEORIGIN");
            }
        }
    }
    // Also the answer to a request whose framing cannot be trusted.
    const HttpReply bad = local.raw("GET /api/status HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n");
    // HTTP/1.1 asks for a 400 when a request has two Host headers. The refusal must carry the
    // framing header like any other answer.
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.header("X-Frame-Options"), "SAMEORIGIN");
}

// The requests come from loopback on a server without a password, so the login gate lets them
// through and a 403 can be put down to the Origin header.
TEST_F(RouterGateIT, StateChangingRequestsFromAnotherSiteAreRefused)
{
    // An origin is scheme, host and port together: the DELETE row names the same host with port 1
    // and is refused as another site.
    const std::string self = "http://127.0.0.1:" + std::to_string(server.port());
    struct Case {
        std::string method;
        std::string origin;
        int status;
    };
    // The status tells how far a request got: 403 is the origin check, 400 means that it was
    // passed. GET passes with a foreign origin, because the check is for methods that change
    // state. "null" is the text browsers send for a page without a usable origin, and it counts as
    // foreign.
    const std::vector<Case> cases = {
        {"POST", "http://evil.example", 403},
        {"POST", "null", 403},
        {"PUT", "http://evil.example", 403},
        {"DELETE", "http://127.0.0.1:1", 403},
        {"POST", self, 400}, // same site: reaches the handler, which wants a body
        {"POST", "", 400},   // no Origin: not a browser page
        {"GET", "http://evil.example", 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.origin);
        HttpTestRequest request;
        request.method = c.method;
        request.target = "/api/recording/stop";
        // An empty origin in the table means no header at all, not a header with an empty value.
        if (!c.origin.empty())
            request.headers.emplace_back("Origin", c.origin);
        const HttpReply reply = local.send(request);
        EXPECT_EQ(reply.status, c.status);
        if (c.status == 403) {
            // The login gate answers 403 as well, so the text is what shows which check refused.
            EXPECT_EQ(reply.json()->getValue<std::string>("error"), "cross-origin request refused");
        }
    }
}

// Bodies are compared as whole strings, so an added member or a changed key order fails here; the
// keys come out sorted, as in "error", "hint", "ok".
TEST_F(RouterGateIT, OwnAnswersFollowTheirFormat)
{
    const HttpReply notFound = local.get("/api/nothing?a=b");
    EXPECT_EQ(notFound.reason, "Not Found");
    EXPECT_EQ(notFound.header("Content-Type"), "application/json");
    EXPECT_EQ(notFound.header("Content-Length"), std::to_string(notFound.body.size()));
    EXPECT_EQ(notFound.body, "{\"error\":\"Unknown API route: /api/nothing\",\"hint\":\"The embed mode is "
                             "/api?mode=archive or /api?mode=recording\",\"ok\":false}");

    const HttpReply gone = local.get("/ws");
    EXPECT_EQ(gone.reason, "Gone");
    const auto moved = gone.json();
    ASSERT_TRUE(moved);
    // The port and the enabled flag that a server started without settings of its own reports;
    // RouterSettingsIT covers the case where the settings name others.
    EXPECT_EQ(moved->getValue<int>("wsPort"), 9264);
    EXPECT_TRUE(moved->getValue<bool>("wsEnabled"));
    EXPECT_EQ(moved->getValue<std::string>("hint"),
              "Connect to ws://<host>:9264 instead. Configure the port under Configuration > System.");
    // Unlike the 404 and 403 bodies in this test, the 410 body carries no "ok" member.
    EXPECT_FALSE(moved->has("ok"));

    const HttpReply refused = remote.get("/api/status");
    EXPECT_EQ(refused.reason, "Forbidden");
    EXPECT_EQ(refused.body, "{\"error\":\"Set a password for LAN/WAN login\",\"ok\":false}");
}

// Not a RouterGateIT test, because that fixture creates its server with the default options, while
// the settings have to be there when the server is constructed.
TEST(RouterSettingsIT, WsMovedReadsThePortFromTheSettings)
{
    WebTestServer::Options options;
    // Both values differ from the defaults seen above (9264 and true), so an answer that ignored
    // the settings could not pass.
    options.settingsJson = R"({"wsPort":9400,"wsEnabled":false})";
    WebTestServer server(options);
    const auto moved = HttpTestClient(server.port()).get("/ws").json();
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->getValue<int>("wsPort"), 9400);
    EXPECT_FALSE(moved->getValue<bool>("wsEnabled"));
    EXPECT_EQ(moved->getValue<std::string>("hint"),
              "Connect to ws://<host>:9400 instead. Configure the port under Configuration > System.");
}

} // namespace
