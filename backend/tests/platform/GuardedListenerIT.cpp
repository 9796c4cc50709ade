// The guarded listener under an HTTP server with small limits, over real sockets on
// 127.0.0.x (127.0.0.1 is the machine itself, the other addresses stand for other clients):
// how its waiting room fills, whom it makes room for, and whom the reserved threads serve;
// and kept-alive connections going back and forth between server threads and the waiting
// room from many clients at once (the race suite runs it under ThreadSanitizer too).
#include "kit/HttpTestClient.h"
#include "kit/Wait.h"
#include "platform/GuardedListener.h"
#include "platform/Listener.h"

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerResponse.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;

namespace {

// "/hold" answers once the test lets go; anything else at once, with a length, so that the
// connection can carry the next request.
class Gate {
public:
    void wait()
    {
        std::unique_lock<std::mutex> lock(mutex);
        ++held;
        changed.notify_all();
        changed.wait(lock, [&] { return open; });
        --held;
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        changed.notify_all();
    }
    int holding()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return held;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    int held = 0;
};

class Handler : public Poco::Net::HTTPRequestHandler {
public:
    explicit Handler(Gate& gate)
        : gate(gate)
    {
    }
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override
    {
        if (request.getURI() == "/hold")
            gate.wait();
        response.setContentLength(2);
        response.send() << "ok";
        // The answer is complete: a kept-alive connection waits for its next request in the
        // waiting room (as the web port's request scope says after each request).
        platform::GuardedConnection::startNextRequest(dynamic_cast<Poco::Net::HTTPServerRequestImpl&>(request).socket());
    }

private:
    Gate& gate;
};

class Factory : public Poco::Net::HTTPRequestHandlerFactory {
public:
    explicit Factory(Gate& gate)
        : gate(gate)
    {
    }
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override
    {
        return new Handler(gate);
    }

private:
    Gate& gate;
};

class GuardedListenerIT : public ::testing::Test {
protected:
    // At most 8 connections wait, 4 per address; of 4 threads 2 are kept for 127.0.0.1.
    void start()
    {
        platform::GuardedListener::Limits limits;
        limits.headTimeout = 10s;
        limits.connectionsPerClient = 4;
        limits.maxWaiting = 8;
        limits.serverThreads = 4;
        limits.reservedThreads = 2;
        limits.loggerName = "GuardedListenerIT";
        listener = std::make_unique<platform::GuardedListener>(limits);
        platform::bindListener(*listener, Poco::Net::SocketAddress("127.0.0.1", 0), 64);
        listener->setPrivileged([](const Poco::Net::SocketAddress& peer, const std::string&) {
            return peer.host().toString() == "127.0.0.1";
        });
        pool = std::make_unique<Poco::ThreadPool>(1, 4, 60);
        Poco::AutoPtr<Poco::Net::HTTPServerParams> params(new Poco::Net::HTTPServerParams);
        params->setMaxThreads(4);
        params->setMaxQueued(100);
        server = std::make_unique<Poco::Net::HTTPServer>(new Factory(gate), *pool, *listener, params);
        server->start();
    }

    void TearDown() override
    {
        gate.release();
        if (server)
            platform::GuardedListener::stopServer(*server);
    }

    std::uint16_t port() const { return listener->address().port(); }

    // A connection that sends a head it never ends.
    Poco::Net::StreamSocket slowHead(const std::string& from)
    {
        Poco::Net::StreamSocket socket = HttpTestClient(port(), from).connect();
        trySend(socket, "GET / HTTP/1.1\r\nHost: x\r\n");
        return socket;
    }

    Gate gate;
    std::unique_ptr<platform::GuardedListener> listener;
    std::unique_ptr<Poco::ThreadPool> pool;
    std::unique_ptr<Poco::Net::HTTPServer> server;
};

// Whether the server closed each socket, within a moment.
std::vector<bool> closedOnes(std::vector<Poco::Net::StreamSocket>& sockets)
{
    std::this_thread::sleep_for(300ms);
    std::vector<bool> out;
    for (auto& socket : sockets)
        out.push_back(closedByServer(socket));
    return out;
}

TEST_F(GuardedListenerIT, AFullWaitingRoomMakesRoomFromTheAddressThatHoldsTheMost)
{
    start();
    std::vector<Poco::Net::StreamSocket> sockets;
    // Two addresses fill the room; a fifth of one address is beyond its share.
    for (const char* from : {"127.0.0.3", "127.0.0.3", "127.0.0.3", "127.0.0.3", "127.0.0.4", "127.0.0.4",
                             "127.0.0.4", "127.0.0.4", "127.0.0.3"})
        sockets.push_back(slowHead(from));
    EXPECT_EQ(closedOnes(sockets), (std::vector<bool>{false, false, false, false, false, false, false, false, true}));

    // A newcomer takes the place of the oldest of the address that holds the most, until it
    // would hold as many itself.
    for (int i = 0; i < 3; ++i)
        sockets.push_back(slowHead("127.0.0.5"));
    EXPECT_EQ(closedOnes(sockets), (std::vector<bool>{true, false, false, false, true, false, false, false, true,
                                                      false, false, true}));
    // The machine itself always finds room, and its request is answered.
    EXPECT_EQ(HttpTestClient(port()).get("/").status, 200);
}

TEST_F(GuardedListenerIT, OthersWaitForAThreadWhileThePrivilegedUseTheReservedOnes)
{
    start();
    HttpTestClient other(port(), "127.0.0.3");
    std::vector<std::unique_ptr<HttpStreamReader>> held;
    for (int i = 0; i < 3; ++i)
        held.push_back(std::make_unique<HttpStreamReader>(other, HttpTestRequest{"GET", "/hold", {}, ""}));
    // Two threads are open to others: the third request waits, read, without one.
    ASSERT_TRUE(kit::waitUntil([&] { return gate.holding() == 2; }, 5s));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(gate.holding(), 2);
    // Another client's quick request waits too; the machine's own is answered at once.
    HttpStreamReader quick(other, HttpTestRequest{"GET", "/", {}, ""});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(HttpTestClient(port()).get("/").status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_FALSE(quick.waitFor("ok", 300ms));

    // Once the held ones end, the waiting ones are served in their turn.
    gate.release();
    EXPECT_TRUE(quick.waitFor("ok", 5s));
    for (auto& reader : held)
        EXPECT_TRUE(reader->waitFor("ok", 5s));
}

// The listener waits for connections seconds at a time, not the server's quarter of a
// second (an idle service wakes seldom), yet an idle server answers at once, a request that
// waits for a thread gets one the moment it frees, and stopServer ends the wait at once.
TEST_F(GuardedListenerIT, ALongIdleWaitAnswersAtOnceAndEndsWithTheStop)
{
    start();
    std::this_thread::sleep_for(1500ms); // well past several of the server's own polls
    auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(HttpTestClient(port(), "127.0.0.3").get("/").status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 1s);

    HttpTestClient other(port(), "127.0.0.3");
    std::vector<std::unique_ptr<HttpStreamReader>> held;
    // Closed after their answers: the threads come free without a connection coming back.
    for (int i = 0; i < 2; ++i)
        held.push_back(std::make_unique<HttpStreamReader>(other, HttpTestRequest{"GET", "/hold", {{"Connection", "close"}}, ""}));
    ASSERT_TRUE(kit::waitUntil([&] { return gate.holding() == 2; }, 5s));
    HttpStreamReader waiting(other, HttpTestRequest{"GET", "/", {}, ""});
    EXPECT_FALSE(waiting.waitFor("ok", 300ms));
    begun = std::chrono::steady_clock::now();
    gate.release();
    EXPECT_TRUE(waiting.waitFor("ok", 5s));
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 2s) << "the freed thread was not handed over at once";

    std::this_thread::sleep_for(500ms);
    begun = std::chrono::steady_clock::now();
    platform::GuardedListener::stopServer(*server);
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 2s);
    server.reset();
}

TEST_F(GuardedListenerIT, AHeadThatDoesNotArriveInTimeIsClosed)
{
    platform::GuardedListener::Limits limits;
    limits.headTimeout = 500ms;
    limits.loggerName = "GuardedListenerIT";
    listener = std::make_unique<platform::GuardedListener>(limits);
    platform::bindListener(*listener, Poco::Net::SocketAddress("127.0.0.1", 0), 64);
    pool = std::make_unique<Poco::ThreadPool>(1, 4, 60);
    server = std::make_unique<Poco::Net::HTTPServer>(new Factory(gate), *pool, *listener,
                                                     new Poco::Net::HTTPServerParams);
    server->start();
    // Silent, trickling, and a kept-alive one that says nothing after its first answer.
    Poco::Net::StreamSocket silent = HttpTestClient(port(), "127.0.0.3").connect();
    Poco::Net::StreamSocket trickling = slowHead("127.0.0.3");
    Poco::Net::StreamSocket keptAlive = HttpTestClient(port(), "127.0.0.3").connect();
    trySend(keptAlive, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    std::vector<Poco::Net::StreamSocket*> all{&silent, &trickling, &keptAlive};
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < 400ms) {
        trySend(trickling, "X: 1\r\n");
        std::this_thread::sleep_for(50ms);
    }
    for (auto* socket : all)
        EXPECT_TRUE(kit::waitUntil([&] { return closedByServer(*socket); }, 20s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// A kept-alive client that asks again at once is served by the thread it had, but never ahead
// of a request that waits for a thread; a next head that comes in parts, with a pause past
// the thread's grace between them, is read on by the waiting room and answered all the same.
TEST_F(GuardedListenerIT, ANextRequestAtOnceKeepsItsThreadOnlyWhileNoOneWaits)
{
    start();
    HttpTestClient other(port(), "127.0.0.3");
    HttpStreamReader held(other, HttpTestRequest{"GET", "/hold", {}, ""});
    ASSERT_TRUE(kit::waitUntil([&] { return gate.holding() == 1; }, 5s));

    // One thread open to others is left: a client keeps it busy asking again and again.
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::thread busy([&] {
        KeptAliveConnection connection{HttpTestClient(port(), "127.0.0.4").connect(), ""};
        while (!stop) {
            trySend(connection.socket, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
            if (connection.next().body != "ok")
                return;
            ++answered;
        }
    });
    ASSERT_TRUE(kit::waitUntil([&] { return answered > 50; }, 20s));
    HttpTestClient third(port(), "127.0.0.5");
    HttpStreamReader waiting(third, HttpTestRequest{"GET", "/", {}, ""});
    EXPECT_TRUE(waiting.waitFor("ok", 20s)) << "the busy client gave its thread up";
    stop = true;
    busy.join();
    EXPECT_GT(answered, 50);

    KeptAliveConnection parts{HttpTestClient(port(), "127.0.0.4").connect(), ""};
    trySend(parts.socket, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(parts.next().body, "ok");
    trySend(parts.socket, "GET / HTTP/1.1\r\nHo");
    std::this_thread::sleep_for(200ms);
    trySend(parts.socket, "st: x\r\n\r\n");
    EXPECT_EQ(parts.next().body, "ok");
}

class GuardedListenerRace : public GuardedListenerIT {
};

TEST_F(GuardedListenerRace, ManyKeptAliveClientsAtOnceAreEachAnsweredInTurn)
{
    start();
    constexpr int kClients = 8;
    constexpr int kRequests = 40;
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            // Two requests at a time on one connection, and now and then a connection that
            // leaves in the middle of a head.
            KeptAliveConnection connection{HttpTestClient(port()).connect(), ""};
            for (int r = 0; r < kRequests; r += 2) {
                trySend(connection.socket, "GET / HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n");
                for (int i = 0; i < 2; ++i) {
                    if (connection.next().body != "ok")
                        return;
                }
                answered += 2;
                if (r % 10 == c % 10) {
                    Poco::Net::StreamSocket quitter = HttpTestClient(port()).connect();
                    trySend(quitter, "GET / HTT");
                }
            }
        });
    }
    for (auto& client : clients)
        client.join();
    EXPECT_EQ(answered.load(), kClients * kRequests);
}

} // namespace
