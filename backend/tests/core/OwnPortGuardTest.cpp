// Which targets the program's own requests may not reach: its ports on any address of this
// machine, judged after resolving the name.
#include "core/OwnPortGuard.h"

#include <Poco/Net/NetworkInterface.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

const std::string kOwn = "one of this logger's own ports";

TEST(OwnPortGuardTest, OwnPortsOnAnyAddressOfThisMachineAreRefused)
{
    const OwnPortGuard guard(std::set<std::uint16_t>{9157, 9264});
    struct Case {
        std::string host;
        std::uint16_t port;
        bool refused;
    };
    std::vector<Case> cases = {
        {"127.0.0.1", 9157, true},
        {"127.0.0.9", 9157, true},
        {"localhost", 9157, true},
        {"LOCALHOST", 9264, true},
        {"0.0.0.0", 9157, true},
        {"::1", 9157, true},
        {"::", 9264, true},
        {"::ffff:127.0.0.1", 9157, true},
        {"127.0.0.1", 9158, false},
        {"127.0.0.1", 80, false},
        {"192.0.2.1", 9157, false}, // another machine
    };
    // Every address of this machine's interfaces, whatever they are here.
    for (const Poco::Net::NetworkInterface& nic : Poco::Net::NetworkInterface::list(true, false)) {
        for (const auto& entry : nic.addressList()) {
            const std::string text = entry.get<Poco::Net::NetworkInterface::IP_ADDRESS>().toString();
            cases.push_back({text.substr(0, text.find('%')), 9157, true}); // a name carries no scope
        }
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host + ":" + std::to_string(c.port));
        const std::string problem = guard.problem(c.host, c.port, 5s);
        EXPECT_EQ(problem.find(kOwn) != std::string::npos, c.refused) << problem;
        EXPECT_EQ(guard.problem(Poco::Net::SocketAddress(
                                    Poco::Net::IPAddress(c.host == "localhost" || c.host == "LOCALHOST" ? "127.0.0.1" : c.host),
                                    c.port))
                          .empty(),
                  !c.refused);
    }
}

TEST(OwnPortGuardTest, ANameThatCannotBeResolvedIsRefusedOnlyOnAnOwnPort)
{
    const OwnPortGuard guard(std::set<std::uint16_t>{9157});
    const std::string problem = guard.problem("no-such-host.invalid", 9157, 5s);
    EXPECT_EQ(problem.rfind("cannot tell whether no-such-host.invalid:9157 is this logger itself: ", 0), 0u) << problem;
    EXPECT_EQ(guard.problem("no-such-host.invalid", 443, 5s), ""); // not even looked up
}

TEST(OwnPortGuardTest, WithoutSettingsTheDefaultPortsAreOwn)
{
    EXPECT_EQ(OwnPortGuard(nullptr).ports(), (std::set<std::uint16_t>{9157, 9263, 9264}));
}

} // namespace
