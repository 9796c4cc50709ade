// The program's web port, in a private network namespace, against clients that try to hold
// it: one client that opens more slow connections than its share, and many machines of a
// second namespace (behind a veth pair) that send their requests slowly or hold their
// bodies back, while the machine itself and a logged-in operator on the LAN are answered
// throughout. (The limits themselves are tested over the same server in the remote suite;
// this shows the program runs its web port with them.)
#include "kit/HttpTestClient.h"
#include "kit/LoggerInstance.h"
#include "kit/Prerequisite.h"
#include "kit/Process.h"
#include "kit/RemoteNetwork.h"
#include "kit/TempDir.h"
#include "kit/Wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

TEST(WebPortE2E, ASlowClientGetsItsShareAndTheMachineItselfIsStillAnswered)
{
    if (!kit::inPrivateNetwork())
        KIT_MISSING_PREREQUISITE("needs a private network namespace: " + kit::privateNetworkFailure());
    kit::TempDir tmp;
    kit::LoggerInstance logger(tmp.path());
    logger.start();
    ASSERT_TRUE(logger.waitReady()) << logger.output();

    HttpTestClient slow(9157, "127.0.0.3");
    std::vector<Poco::Net::StreamSocket> sockets;
    for (int i = 0; i < 24; ++i) {
        sockets.push_back(slow.connect());
        trySend(sockets.back(), "GET /api/status HTTP/1.1\r\nHost: localhost\r\n");
    }
    std::size_t refused = 0;
    EXPECT_TRUE(kit::waitUntil([&] {
        refused = 0;
        for (auto& s : sockets)
            refused += closedByServer(s) ? 1 : 0;
        return refused == 8;
    }, 6s)) << refused; // at once, long before the 10 s head deadline

    HttpTestClient local(9157);
    for (int i = 0; i < 3; ++i) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(local.get("/api/status").status, 200);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s); // not the slow heads' 10 s
    }
    EXPECT_TRUE(kit::waitUntil([&] { return logger.output().find("Refused 1 connection(s), the last from 127.0.0.3: "
                                                                 "a client may hold 16 connections at once")
                                            != std::string::npos; }, 20s))
        << logger.output();
}

// What the probes of one client saw: how many, how many failed, the slowest.
struct Probes {
    int count = 0;
    std::vector<std::string> failures;
    std::chrono::milliseconds slowest{0};

    void probe(const HttpTestClient& client)
    {
        const auto start = Clock::now();
        const int status = client.get("/api/status").status;
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        ++count;
        slowest = std::max(slowest, took);
        if (status != 200 || took > 500ms)
            failures.push_back("probe " + std::to_string(count) + ": " + std::to_string(status) + " after "
                               + std::to_string(took.count()) + " ms");
    }
};

// Connections that hold what they send: most send a request head a line at a time and never
// end it; some end a login's head with "Expect: 100-continue" and never send the body, which
// a server thread would wait for. A connection the server closes is opened again.
class HoldingClients {
public:
    HoldingClients(std::vector<std::string> addresses, int slowHeads, int heldBodies)
        : addresses(std::move(addresses))
        , slowHeads(slowHeads)
        , heldBodies(heldBodies)
    {
    }

    // One round: opens what is closed, sends each slow head its next line.
    void round()
    {
        const int perAddress = slowHeads + heldBodies;
        sockets.resize(addresses.size() * perAddress);
        for (std::size_t i = 0; i < sockets.size(); ++i) {
            auto& socket = sockets[i];
            const bool slowHead = static_cast<int>(i % perAddress) >= heldBodies;
            if (!socket.open || closedByServer(socket.socket)) {
                try {
                    socket.socket = HttpTestClient(9157, addresses[i / perAddress], kit::RemoteNetwork::hostAddress)
                                        .connect();
                    socket.open = true;
                    ++opened;
                } catch (const Poco::Exception&) {
                    socket.open = false;
                    continue;
                }
                trySend(socket.socket, slowHead ? "GET /api/status HTTP/1.1\r\nHost: 10.77.0.1:9157\r\n"
                                                : "POST /api/login HTTP/1.1\r\nHost: 10.77.0.1:9157\r\n"
                                                  "Content-Type: application/json\r\nContent-Length: 64\r\n"
                                                  "Expect: 100-continue\r\n\r\n");
            } else if (slowHead) {
                trySend(socket.socket, "X-Slow-" + std::to_string(rounds) + ": 1\r\n");
            }
        }
        ++rounds;
    }

    int opened = 0;

private:
    struct Held {
        Poco::Net::StreamSocket socket;
        bool open = false;
    };
    const std::vector<std::string> addresses;
    const int slowHeads;
    const int heldBodies;
    std::vector<Held> sockets;
    int rounds = 0;
};

TEST(WebPortE2E, SlowClientsOfTwelveMachinesNeverKeepTheOperatorsWaiting)
{
    if (!kit::inPrivateNetwork())
        KIT_MISSING_PREREQUISITE("needs a private network namespace: " + kit::privateNetworkFailure());
    const std::vector<std::string> holders = kit::remoteAddresses(10, 12);
    const std::string operatorAddress = "10.77.0.100";
    std::vector<std::string> farAddresses = holders;
    farAddresses.push_back(operatorAddress);
    kit::RemoteNetwork lan;
    std::string why;
    if (!lan.create(farAddresses, &why))
        KIT_MISSING_PREREQUISITE("cannot make the second network namespace: " + why);

    kit::TempDir tmp;
    kit::LoggerInstance logger(tmp.path());
    logger.start();
    ASSERT_TRUE(logger.waitReady()) << logger.output();
    HttpTestClient local(9157);
    ASSERT_EQ(local.post("/api/password", R"({"password":"op pass 7"})").status, 200);

    std::atomic<bool> holding{true};
    std::atomic<bool> loggedIn{false};
    std::string failure; // of a thread in the second namespace
    std::mutex failureMutex;
    auto fail = [&](const std::string& text) {
        std::lock_guard<std::mutex> lock(failureMutex);
        failure += text + "\n";
    };

    // Per machine more than its share of 16 connections, kept up throughout: six logins
    // whose bodies never come (more than the threads open to all, were each to hold one),
    // the rest heads that never end.
    HoldingClients clients(holders, 12, 6);
    std::thread attack([&] {
        std::string reason;
        if (!lan.enter(&reason))
            return fail(reason);
        while (holding) {
            clients.round();
            std::this_thread::sleep_for(500ms);
        }
    });

    // The operator logs in while the holders are at it, then asks for the status.
    std::this_thread::sleep_for(2s);
    Probes remote;
    std::thread operatorThread([&] {
        std::string reason;
        if (!lan.enter(&reason))
            return fail(reason);
        HttpTestClient client(9157, operatorAddress, kit::RemoteNetwork::hostAddress);
        client.sessionCookie = client.post("/api/login", R"({"password":"op pass 7"})").sessionToken();
        if (client.sessionCookie.empty())
            return fail("the operator could not log in");
        loggedIn = true;
        while (holding) {
            remote.probe(client);
            std::this_thread::sleep_for(250ms);
        }
    });

    const bool operatorIn = kit::waitUntil([&] { return loggedIn.load() || !failure.empty(); }, 10s);
    // Longer than the head deadline, so the holders meet it and come back.
    Probes machine;
    const auto until = Clock::now() + 15s;
    while (operatorIn && Clock::now() < until) {
        machine.probe(local);
        std::this_thread::sleep_for(250ms);
    }
    holding = false;
    attack.join();
    operatorThread.join();

    ASSERT_TRUE(operatorIn) << "the operator's login took longer than 10 s";
    ASSERT_EQ(failure, "");
    EXPECT_GT(clients.opened, 12 * 20) << "the holders were closed and came back";
    EXPECT_GE(machine.count, 40);
    EXPECT_GE(remote.count, 40);
    EXPECT_TRUE(machine.failures.empty()) << testing::PrintToString(machine.failures);
    EXPECT_TRUE(remote.failures.empty()) << testing::PrintToString(remote.failures);
    std::cout << "slowest /api/status: machine " << machine.slowest.count() << " ms, operator "
              << remote.slowest.count() << " ms; " << clients.opened << " holding connections opened" << std::endl;
    const std::string log = logger.output();
    EXPECT_NE(log.find("a client may hold 16 connections at once"), std::string::npos);
    EXPECT_NE(log.find("the request did not arrive within 10 s"), std::string::npos);
}

} // namespace
