// The program's web port, in a private network namespace, against a client that opens more
// slow connections than its share: the program refuses the rest at once and keeps
// answering the machine itself. (The limits themselves are tested over the same server in
// the remote suite; this shows the program runs its web port with them.)
#include "kit/HttpTestClient.h"
#include "kit/LoggerInstance.h"
#include "kit/Prerequisite.h"
#include "kit/Process.h"
#include "kit/TempDir.h"
#include "kit/Wait.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace std::chrono_literals;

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
    }, 3s)) << refused;

    HttpTestClient local(9157);
    for (int i = 0; i < 3; ++i) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(local.get("/api/status").status, 200);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    }
    EXPECT_TRUE(kit::waitUntil([&] { return logger.output().find("Refused 1 connection(s), the last from 127.0.0.3: "
                                                                 "a client may hold 16 connections at once")
                                            != std::string::npos; }, 3s))
        << logger.output();
}

} // namespace
