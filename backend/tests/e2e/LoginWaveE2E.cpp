// The built program in its private network, reached from addresses of other machines: while
// four of them guess passwords as fast as the throttle lets them, until their failures pass
// what all clients together may fail in a minute, an operator at a fifth address still logs
// in with the right password, every time.
#include "kit/HttpTestClient.h"
#include "kit/LoggerInstance.h"
#include "kit/Prerequisite.h"
#include "kit/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace std::chrono_literals;

namespace {

constexpr std::uint16_t kWebPort = 9157;
constexpr int kGlobalFailures = 60; // what all clients together may fail in a minute

TEST(LoginWaveE2E, GuessersAtFourAddressesNeverLockOutARightPasswordFromAFifth)
{
    if (!kit::inPrivateNetwork())
        KIT_MISSING_PREREQUISITE("a private network namespace: " + kit::privateNetworkFailure());
    const std::vector<std::string> guessers = {"192.0.2.11", "192.0.2.12", "192.0.2.13", "192.0.2.14"};
    const std::string operatorAddress = "192.0.2.15";
    for (const std::string& address : guessers) {
        std::string why;
        ASSERT_TRUE(kit::addPrivateAddress(address, &why)) << why;
    }
    std::string why;
    ASSERT_TRUE(kit::addPrivateAddress(operatorAddress, &why)) << why;

    kit::TempDir tmp;
    kit::LoggerInstance logger(tmp / "root");
    logger.start();
    ASSERT_TRUE(logger.waitReady()) << logger.output();
    ASSERT_EQ(HttpTestClient(kWebPort).post("/api/password", R"({"password":"correct horse"})").status, 200);

    // Each guesser waits as long as a refusal says (2 s at most) and tries again at once after
    // a failure.
    std::atomic<int> failures{0};
    const auto end = std::chrono::steady_clock::now() + 60s;
    std::vector<std::thread> threads;
    for (const std::string& address : guessers) {
        threads.emplace_back([&, address] {
            const HttpTestClient client(kWebPort, address);
            while (failures < kGlobalFailures && std::chrono::steady_clock::now() < end) {
                const HttpReply reply = client.post("/api/login", R"({"password":"guess"})");
                if (reply.status == 401)
                    ++failures;
                else if (reply.status == 429)
                    std::this_thread::sleep_for(std::min<std::chrono::seconds>(
                        std::chrono::seconds(std::stoi(reply.header("Retry-After"))), 2s));
                else
                    break;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    ASSERT_GE(failures.load(), kGlobalFailures) << "the guessers reached the cap within a minute";

    const HttpTestClient operatorClient(kWebPort, operatorAddress);
    for (int i = 0; i < 3; ++i) {
        const HttpReply login = operatorClient.post("/api/login", R"({"password":"correct horse"})");
        EXPECT_EQ(login.status, 200) << "login " << i << ": " << login.body;
        EXPECT_FALSE(login.sessionToken().empty()) << "login " << i;
    }
    // A guesser, whose own failures are in this minute, is still held back: a try straight
    // after its last one is refused, right password or not. A guesser may wait 2 s at most,
    // so a pair of tries counts only when both went within a second and a half (a busy
    // machine can take longer to answer).
    const HttpTestClient guesser(kWebPort, guessers.front());
    bool judged = false;
    for (int i = 0; i < 10 && !judged; ++i) {
        const auto before = std::chrono::steady_clock::now();
        const HttpReply first = guesser.post("/api/login", R"({"password":"guess"})");
        const HttpReply second = guesser.post("/api/login", R"({"password":"correct horse"})");
        if (std::chrono::steady_clock::now() - before > 1500ms)
            continue;
        judged = true;
        EXPECT_TRUE(first.status == 401 || first.status == 429) << first.status;
        EXPECT_EQ(second.status, 429) << second.body;
    }
    EXPECT_TRUE(judged) << "no two tries of the guesser went within 1.5 s";
}

} // namespace
