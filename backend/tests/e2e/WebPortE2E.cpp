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
#include "kit/WavBuilder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <fstream>
#include <functional>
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
    std::chrono::milliseconds ceiling{500}; // a probe slower than this failed

    void probe(const HttpTestClient& client)
    {
        const auto start = Clock::now();
        const int status = client.get("/api/status").status;
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        ++count;
        slowest = std::max(slowest, took);
        if (status != 200 || took > ceiling)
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

// The LAN side of a test: a second namespace with the attackers' machines and an operator's,
// threads that work there until stop(), and what went wrong in them.
class Lan {
public:
    ~Lan() { stop(); }

    // Why the LAN cannot be made; empty when it stands.
    std::string make(std::vector<std::string> machines, const std::string& operatorMachine)
    {
        if (!kit::inPrivateNetwork())
            return "needs a private network namespace: " + kit::privateNetworkFailure();
        operatorAddress = operatorMachine;
        machines.push_back(operatorMachine);
        std::string why;
        return net.create(machines, &why) ? std::string() : "cannot make the second network namespace: " + why;
    }

    // Runs `work` on a thread of the LAN; with `every`, again and again until stop().
    void run(std::function<void()> work, std::chrono::milliseconds every = std::chrono::milliseconds(0))
    {
        threads.emplace_back([this, work = std::move(work), every] {
            std::string reason;
            if (!net.enter(&reason))
                return fail(reason);
            do {
                work();
                std::this_thread::sleep_for(every);
            } while (every.count() > 0 && working);
        });
    }

    // The operator logs in from its machine, then asks for the status every 250 ms.
    void operatorProbes(Probes& probes)
    {
        run([this, &probes] {
            HttpTestClient client(9157, operatorAddress, kit::RemoteNetwork::hostAddress);
            client.sessionCookie = client.post("/api/login", R"({"password":"op pass 7"})").sessionToken();
            if (client.sessionCookie.empty())
                return fail("the operator could not log in");
            loggedIn = true;
            while (working) {
                probes.probe(client);
                std::this_thread::sleep_for(250ms);
            }
        });
    }

    void stop()
    {
        working = false;
        for (std::thread& t : threads)
            t.join();
        threads.clear();
    }

    std::string failures() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return failure;
    }

    std::atomic<bool> loggedIn{false};

private:
    void fail(const std::string& text)
    {
        std::lock_guard<std::mutex> lock(mutex);
        failure += text + "\n";
    }

    kit::RemoteNetwork net;
    std::string operatorAddress;
    std::atomic<bool> working{true};
    std::vector<std::thread> threads;
    mutable std::mutex mutex;
    std::string failure;
};

TEST(WebPortE2E, SlowClientsOfTwelveMachinesNeverKeepTheOperatorsWaiting)
{
    const std::vector<std::string> holders = kit::remoteAddresses(10, 12);
    Lan lan;
    if (const std::string why = lan.make(holders, "10.77.0.100"); !why.empty())
        KIT_MISSING_PREREQUISITE(why);

    kit::TempDir tmp;
    kit::LoggerInstance logger(tmp.path());
    logger.start();
    ASSERT_TRUE(logger.waitReady()) << logger.output();
    HttpTestClient local(9157);
    ASSERT_EQ(local.post("/api/password", R"({"password":"op pass 7"})").status, 200);

    // Per machine more than its share of 16 connections, kept up throughout: six logins
    // whose bodies never come (more than the threads open to all, were each to hold one),
    // the rest heads that never end.
    HoldingClients clients(holders, 12, 6);
    lan.run([&] { clients.round(); }, 500ms);

    // The operator logs in while the holders are at it, then asks for the status.
    std::this_thread::sleep_for(2s);
    Probes remote;
    lan.operatorProbes(remote);
    const bool operatorIn = kit::waitUntil([&] { return lan.loggedIn.load() || !lan.failures().empty(); }, 10s);
    // Longer than the head deadline, so the holders meet it and come back.
    Probes machine;
    const auto until = Clock::now() + 15s;
    while (operatorIn && Clock::now() < until) {
        machine.probe(local);
        std::this_thread::sleep_for(250ms);
    }
    lan.stop();

    ASSERT_TRUE(operatorIn) << "the operator's login took longer than 10 s";
    ASSERT_EQ(lan.failures(), "");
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

// Downloads that read a few bytes and then nothing, as a slow or stalled client does, each
// with the session cookie of a logged-in operator: per address `perAddress` of them, each
// given up after 11 s and asked again, so that the server threads they hold never come free.
class SlowReaders {
public:
    SlowReaders(std::vector<std::string> addresses, int perAddress, std::string request)
        : addresses(std::move(addresses))
        , slots(this->addresses.size() * perAddress)
        , perAddress(perAddress)
        , request(std::move(request))
    {
    }

    void round()
    {
        for (std::size_t i = 0; i < slots.size(); ++i) {
            Slot& slot = slots[i];
            if (slot.open && Clock::now() - slot.since > 11s) {
                slot.socket.close();
                slot.open = false;
            }
            if (!slot.open) {
                try {
                    slot.socket = HttpTestClient(9157, addresses[i / perAddress], kit::RemoteNetwork::hostAddress).connect();
                    slot.socket.setReceiveBufferSize(4096);
                } catch (const Poco::Exception&) {
                    continue;
                }
                slot.open = true;
                slot.sawHead = false;
                slot.since = Clock::now();
                ++opened;
                trySend(slot.socket, request);
            } else if (!slot.sawHead && slot.socket.poll(Poco::Timespan(0), Poco::Net::Socket::SELECT_READ)) {
                char head[16] = {};
                try {
                    slot.sawHead = slot.socket.receiveBytes(head, sizeof head) > 0;
                } catch (const Poco::Exception&) {
                }
                if (std::string(head, 12) == "HTTP/1.1 200")
                    ++served;
            }
        }
    }

    int opened = 0;
    int served = 0; // downloads the program began to send

private:
    struct Slot {
        Poco::Net::StreamSocket socket;
        bool open = false;
        bool sawHead = false;
        Clock::time_point since;
    };
    const std::vector<std::string> addresses;
    std::vector<Slot> slots;
    const int perAddress;
    const std::string request;
};

// Ten machines of the LAN each hold 16 slow downloads of a long segment with a logged-in
// operator's session: downloads count against each machine's share like anyone's, so the
// machine itself and a second operator on the LAN are answered throughout.
TEST(WebPortE2E, SlowDownloadsOfASessionFromTenMachinesLeaveTheOperatorsAnswered)
{
    const std::vector<std::string> readers = kit::remoteAddresses(30, 10);
    Lan lan;
    if (const std::string why = lan.make(readers, "10.77.0.101"); !why.empty())
        KIT_MISSING_PREREQUISITE(why);

    kit::TempDir tmp;
    const std::time_t now = std::time(nullptr);
    std::tm today{};
    ::localtime_r(&now, &today);
    char day[16];
    std::strftime(day, sizeof day, "%Y-%m-%d", &today);
    const std::string segment = tmp / "archive/ch1/" + std::string(day) + "/10-00-00.wav";
    {
        const std::vector<std::uint8_t> head = WavBuilder().fmt(1, 2, 48000, 16).data({}, 64u << 20).bytes();
        kit::writeFile(segment, std::string(head.begin(), head.end()));
        std::ofstream(segment, std::ios::app | std::ios::binary) << std::string(64u << 20, '\0');
    }
    kit::LoggerInstance logger(tmp / "root", R"({"archiveDir":")" + tmp / "archive"
                                                  + R"(","channels":{"ch1":{"enabled":false,"sourceType":"soundcard"}}})");
    logger.start();
    ASSERT_TRUE(logger.waitReady()) << logger.output();
    HttpTestClient machine(9157);
    ASSERT_EQ(machine.post("/api/password", R"({"password":"op pass 7"})").status, 200);

    // One operator's session, taken to ten machines.
    std::string cookie;
    lan.run([&] {
        cookie = HttpTestClient(9157, readers.front(), kit::RemoteNetwork::hostAddress)
                     .post("/api/login", R"({"password":"op pass 7"})")
                     .sessionToken();
    });
    ASSERT_TRUE(kit::waitUntil([&] { return !cookie.empty() || !lan.failures().empty(); }, 20s)) << lan.failures();
    SlowReaders slow(readers, 16,
                     "GET /api/audio/segment?path=" + segment + " HTTP/1.1\r\nHost: 10.77.0.1:9157\r\n"
                         + "Cookie: logger_session=" + cookie + "\r\n\r\n");
    std::atomic<int> rounds{0};
    lan.run([&] {
        slow.round();
        ++rounds;
    }, 200ms);
    ASSERT_TRUE(kit::waitUntil([&] { return rounds.load() >= 10 || !lan.failures().empty(); }, 20s));

    // While they hold, the machine itself and a second operator ask for the status.
    Probes remote;
    remote.ceiling = 5s; // generous for a busy machine; the slowest is printed
    lan.operatorProbes(remote);
    Probes local;
    local.ceiling = 5s;
    const auto until = Clock::now() + 15s;
    while (Clock::now() < until) {
        local.probe(machine);
        std::this_thread::sleep_for(250ms);
    }
    lan.stop();

    ASSERT_EQ(lan.failures(), "");
    EXPECT_TRUE(lan.loggedIn);
    // The downloads held the threads they were given: more than the threads there are.
    EXPECT_GT(slow.served, 32) << slow.opened << " downloads asked";
    EXPECT_GE(local.count, 20);
    EXPECT_GE(remote.count, 20);
    EXPECT_TRUE(local.failures.empty()) << testing::PrintToString(local.failures);
    EXPECT_TRUE(remote.failures.empty()) << testing::PrintToString(remote.failures);
    std::cout << "slowest /api/status under " << slow.opened << " slow downloads (" << slow.served
              << " begun): machine " << local.slowest.count() << " ms of " << local.count << ", operator "
              << remote.slowest.count() << " ms of " << remote.count << std::endl;
}

} // namespace
