// The web port against clients that try to hold it: slow request heads, too many
// connections from one address, long answers beyond their share, requests whose framing can
// be read two ways and bodies left unread. Over real sockets on 127.0.0.x; 127.0.0.1 is the
// machine itself, the other addresses stand for other clients.
#include "core/SettingsStore.h"
#include "kit/HttpTestClient.h"
#include "kit/LogCapture.h"
#include "kit/Wait.h"
#include "kit/WebTestServer.h"

#include <Poco/Net/NetException.h>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// How long /api/status takes from the machine itself, and whether it answered 200.
std::chrono::milliseconds statusTime(const HttpTestClient& local, bool& ok)
{
    const auto start = Clock::now();
    ok = local.get("/api/status").status == 200;
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// Answered at once: well under the 10 s that a request held behind the others would wait,
// with room for a busy machine.
constexpr std::chrono::milliseconds atOnce = 3s;

TEST(WebPortLimitsIT, SlowClientsLeaveThePortToTheMachineItself)
{
    WebTestServer server;
    HttpTestClient local(server.port());
    HttpTestClient slow(server.port(), "127.0.0.3");

    // 40 connections from one address that never finish their request head.
    std::vector<Poco::Net::StreamSocket> sockets;
    for (int i = 0; i < 40; ++i) {
        sockets.push_back(slow.connect());
        trySend(sockets.back(), "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    }
    const auto opened = Clock::now();
    std::size_t refused = 0;
    ASSERT_TRUE(kit::waitUntil([&] {
        refused = 0;
        for (auto& s : sockets)
            refused += closedByServer(s) ? 1 : 0;
        return refused >= 24;
    }, 6s)) << refused; // at once, long before the 10 s head deadline

    // While they trickle one header line after another, the machine itself is served at once.
    int round = 0;
    while (Clock::now() - opened < 12s) {
        for (auto& s : sockets)
            trySend(s, "X-Slow-" + std::to_string(round) + ": 1\r\n");
        bool ok = false;
        const auto took = statusTime(local, ok);
        EXPECT_TRUE(ok);
        EXPECT_LT(took, atOnce) << "round " << round;
        ++round;
        std::this_thread::sleep_for(500ms);
    }
    // The head deadline (10 s from the first byte) has ended every one of them.
    std::size_t open = 0;
    for (auto& s : sockets)
        open += closedByServer(s) ? 0 : 1;
    EXPECT_EQ(open, 0u);
    EXPECT_EQ(refused, 40u - 16u) << "a client holds at most 16 connections";
}

TEST(WebPortLimitsIT, KeptAliveConnectionsWaitForTheirNextRequestWithoutAThread)
{
    WebTestServer server;
    HttpTestClient local(server.port());
    const std::string get = "GET /favicon.svg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    // More connections than the server has threads, from three addresses (each within its
    // share), each answered once and kept open.
    std::vector<KeptAliveConnection> idle;
    for (int i = 0; i < 48; ++i) {
        idle.push_back({HttpTestClient(server.port(), "127.0.0." + std::to_string(3 + i / 16)).connect(), ""});
        idle.back().socket.setReceiveTimeout(Poco::Timespan(5, 0));
        trySend(idle.back().socket, get);
        ASSERT_EQ(idle.back().next().status, 200) << "connection " << i;
    }
    // While they all think, the machine itself is answered at once...
    bool ok = false;
    EXPECT_LT(statusTime(local, ok), atOnce);
    EXPECT_TRUE(ok);
    // ... and every one of them again on its own connection, two requests sent at once too.
    for (std::size_t i = 0; i < idle.size(); ++i) {
        SCOPED_TRACE(i);
        trySend(idle[i].socket, get + get);
        const HttpReply first = idle[i].next();
        const HttpReply second = idle[i].next();
        EXPECT_EQ(first.status, 200);
        EXPECT_EQ(second.status, 200);
        EXPECT_EQ(first.body, second.body);
        EXPECT_FALSE(closedByServer(idle[i].socket));
    }
}

TEST(WebPortLimitsIT, AClientThatAsksToSendItsBodyIsToldToGoOnAndAnswered)
{
    WebTestServer server;
    HttpTestClient client(server.port());
    const std::string body = R"({"password":"guess"})";
    Poco::Net::StreamSocket socket = client.connect();
    trySend(socket, "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                    "Content-Length: " + std::to_string(body.size()) + "\r\nExpect: 100-continue\r\n\r\n");
    KeptAliveConnection connection{socket, ""};
    EXPECT_EQ(connection.next().status, 100);
    trySend(socket, body);
    HttpReply answer = connection.next();
    while (answer.status == 100) // the server thread may say so once more
        answer = connection.next();
    EXPECT_EQ(answer.status, 401);
    EXPECT_EQ(answer.errorText(), "wrong password");
}

TEST(WebPortLimitsIT, RequestsThatCanBeReadTwoWaysAreRefusedAndClosed)
{
    WebTestServer server;
    HttpTestClient client(server.port());
    const std::string host = "Host: 127.0.0.1\r\n";
    const std::string chunked = "POST /api/status HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n";
    const struct {
        const char* name;
        std::string bytes;
        int status;
        const char* error; // empty: not a JSON answer of ours
    } rows[] = {
        {"plain HTTP/1.0", "GET /api/status HTTP/1.0\r\n\r\n", 200, ""},
        {"two Hosts", "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n\r\n", 400,
         "Duplicate Host header"},
        {"two lengths", "POST /api/status HTTP/1.1\r\n" + host + "Content-Length: 2\r\nContent-Length: 40\r\n\r\n{}",
         400, "Duplicate Content-Length header"},
        {"length and chunks",
         "POST /api/status HTTP/1.1\r\n" + host + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         400, "Content-Length together with Transfer-Encoding"},
        {"negative length", "POST /api/status HTTP/1.1\r\n" + host + "Content-Length: -5\r\n\r\n", 400,
         "Invalid Content-Length"},
        {"other coding", "POST /api/status HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip, chunked\r\n\r\n", 400,
         "Unsupported Transfer-Encoding"},
        {"HTTP/1.2", "GET /api/status HTTP/1.2\r\n" + host + "\r\n", 400, "Unsupported HTTP version"},
        {"HTTP/2.0", "GET /api/status HTTP/2.0\r\n" + host + "\r\n", 400, "Unsupported HTTP version"},
        {"a head past 32 KiB", "GET /api/status HTTP/1.1\r\n" + host + "X-Big: " + std::string(40000, 'a') + "\r\n\r\n",
         400, ""},
        {"a folded header line", "GET /api/status HTTP/1.1\r\n" + host + "X-A: 1\r\n  folded\r\n\r\n", 400,
         "Folded header line"},
        // A lenient reader skips to the LF and loses the Host line.
        {"a bare CR", "GET /api/status HTTP/1.1\rHost: evil.example\r\n" + host + "\r\n", 400,
         "Bare CR in the request head"},
        {"bare LF line ends", "GET /api/status HTTP/1.1\nHost: 127.0.0.1\n\n", 400, "Bare LF in the request head"},
        {"a method that is no token", "G@T /api/status HTTP/1.1\r\n" + host + "\r\n", 400, "Invalid request method"},
        {"TRACE", "TRACE /api/status HTTP/1.1\r\n" + host + "\r\n", 400, "Unsupported method"},
        {"CONNECT", "CONNECT 127.0.0.1:9157 HTTP/1.1\r\n" + host + "\r\n", 400, "Unsupported method"},
        {"NUL in a header value", "GET /api/status HTTP/1.1\r\n" + host + std::string("X-Evil: a\0b\r\n\r\n", 15), 400,
         "Control character in a header value"},
        {"chunk size 10000000000000002", chunked + "10000000000000002\r\nab\r\n0\r\n\r\n", 400, "Invalid chunk size"},
        {"chunk size -2", chunked + "-2\r\nab\r\n0\r\n\r\n", 400, "Invalid chunk size"},
        {"a 22-digit chunk size", chunked + "1234567890123456789012\r\nab\r\n0\r\n\r\n", 400, "Invalid chunk size"},
    };
    // A second request on the same connection, which a refused one must never reach.
    const std::string next = "GET /api/status HTTP/1.1\r\n" + host + "\r\n";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // raw() reads until the server closes: a refused request must end its connection.
        const auto start = Clock::now();
        const HttpReply reply = client.raw(row.bytes + next);
        EXPECT_LT(Clock::now() - start, 5s) << "the connection stayed open";
        EXPECT_EQ(reply.status, row.status);
        if (*row.error) {
            EXPECT_EQ(reply.errorText(), row.error);
        }
        EXPECT_EQ(reply.body.find("HTTP/1."), std::string::npos) << "a second answer: " << reply.body;
    }
    EXPECT_EQ(client.get("/api/status").status, 200);
    // A Host header with more than a name after it does not name this machine.
    EXPECT_EQ(client.get("/api/status", {{"Host", "127.0.0.1 evil"}}).status, 403);
}

TEST(WebPortLimitsIT, ABodyLeftUnreadIsNeverReadAsTheNextRequest)
{
    WebTestServer server;
    HttpTestClient client(server.port());
    // What a page of another site can make a browser send: a plain-text body whose bytes
    // form a second request without the Origin header that would give it away.
    const std::string inner = "{\"playbackDevice\":\"smuggled\"}";
    const std::string smuggled = "POST /api/settings HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                 "Content-Length: "
        + std::to_string(inner.size()) + "\r\n\r\n" + inner;
    for (const std::string target : {"/api/status", "/api/recording/state", "/index.html"}) {
        SCOPED_TRACE(target);
        const std::string outer = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://127.0.0.1:"
            + std::to_string(server.port()) + "\r\nContent-Type: text/plain\r\nContent-Length: "
            + std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled;
        Poco::Net::StreamSocket socket = client.connect();
        trySend(socket, outer);
        std::string answer;
        char buf[4096];
        const auto until = Clock::now() + 5s;
        while (Clock::now() < until) {
            if (!socket.poll(Poco::Timespan(0, 200000), Poco::Net::Socket::SELECT_READ))
                continue;
            int n = 0;
            try {
                n = socket.receiveBytes(buf, sizeof buf);
            } catch (const Poco::Exception&) {
            }
            if (n <= 0)
                break;
            answer.append(buf, static_cast<std::size_t>(n));
        }
        EXPECT_LT(Clock::now(), until) << "the connection stayed open";
        EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << answer;
    }
    EXPECT_EQ(server.settings()->playbackDevice(), "");
}

TEST(WebPortLimitsIT, BodiesStopAtTheCapOfTheirRoute)
{
    WebTestServer server;
    HttpTestClient client(server.port());
    // A JSON object of exactly `size` bytes.
    const auto body = [](const char* member, std::size_t size) {
        const std::string head = std::string("{\"") + member + "\":\"";
        return head + std::string(size - head.size() - 2, 'a') + "\"}";
    };
    const struct {
        const char* target;
        std::string body;
        int status;
    } rows[] = {
        {"/api/login", body("password", 4096), 401}, // read, and the password is wrong
        {"/api/login", body("password", 4097), 413},
        {"/api/password", body("password", 4097), 413},
        {"/api/settings", body("playbackDevice", 1048577), 413},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.target) + " " + std::to_string(row.body.size()));
        const HttpReply reply = client.post(row.target, row.body);
        EXPECT_EQ(reply.status, row.status);
        if (row.status == 413) {
            EXPECT_EQ(reply.errorText(), row.body.size() > 5000 ? "The request body is larger than 1 MiB"
                                                                : "The request body is larger than 4 KiB");
        }
    }
    EXPECT_EQ(server.settings()->playbackDevice(), "");
}

TEST(WebPortLimitsIT, LongAnswersTakeAtMostHalfTheThreads)
{
    WebTestServer server;
    HttpTestClient local(server.port());
    // Two addresses, since one client may hold only 16 connections itself.
    HttpTestClient first(server.port(), "127.0.0.3");
    HttpTestClient second(server.port(), "127.0.0.4");
    std::vector<std::unique_ptr<HttpStreamReader>> streams;
    for (int i = 0; i < 16; ++i) {
        streams.push_back(std::make_unique<HttpStreamReader>(i % 2 ? first : second,
                                                             HttpTestRequest{"GET", "/api/events/stream", {}, ""}));
        ASSERT_TRUE(streams.back()->waitFor("retry: 3000", 5s)) << i << ": " << streams.back()->head();
    }
    const HttpReply refused = first.get("/api/events/stream");
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.header("Content-Type"), "application/json");
    EXPECT_EQ(refused.errorText(), "Too many live streams are open on the web port; try again later");
    bool ok = false;
    EXPECT_LT(statusTime(local, ok), atOnce);
    EXPECT_TRUE(ok);

    // A stream that ends gives its slot to the next.
    streams.front()->close();
    std::unique_ptr<HttpStreamReader> next;
    EXPECT_TRUE(kit::waitUntil([&] {
        next = std::make_unique<HttpStreamReader>(second, HttpTestRequest{"GET", "/api/events/stream", {}, ""});
        return next->waitFor("retry: 3000", 1s);
    }, 10s));
}

// A flood of bad requests leaves a few warning lines a second, and every request held back is
// counted in the next line let through; the limit is each server's own, so a flood at one
// leaves another's warnings as they are.
TEST(WebPortLimitsIT, WarningsOfAFloodOfBadRequestsAreFewAndCountedPerServer)
{
    kit::LogCapture log{{"Api"}};
    WebTestServer flooded;
    WebTestServer other;
    const HttpTestClient local(flooded.port());
    constexpr int kFlood = 1000;
    const auto start = Clock::now();
    for (int i = 0; i < kFlood; ++i)
        ASSERT_EQ(local.get("/api/segments/dates?channel=%zz&flood").status, 200) << i;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    HttpTestClient(other.port()).get("/api/segments/dates?channel=%zz&other");
    std::this_thread::sleep_for(10100ms);
    local.get("/api/segments/dates?channel=%zz&flood"); // names the count held back

    const std::regex held(R"(\((\d+) more held back before\)$)");
    std::size_t floodLines = 0;
    std::size_t counted = 0;
    std::vector<std::string> otherLines;
    for (const auto& line : log.matching("Bad query string on")) {
        if (line.text.find("&other") != std::string::npos) {
            otherLines.push_back(line.text);
            continue;
        }
        ++floodLines;
        std::smatch m;
        if (std::regex_search(line.text, m, held))
            counted += std::stoul(m[1]);
    }
    EXPECT_EQ(floodLines + counted, std::size_t(kFlood + 1)) << floodLines << " lines";
    EXPECT_LE(floodLines, 20 * (static_cast<std::size_t>(seconds / 10) + 2)) << kFlood << " requests in " << seconds << " s";
    ASSERT_EQ(otherLines.size(), 1u);
    EXPECT_EQ(otherLines[0].find("held back"), std::string::npos) << otherLines[0];
}

} // namespace
