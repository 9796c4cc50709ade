// Name resolution with a time-out, through the system's resolver.
#include "platform/HostLookup.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace std::chrono_literals;

namespace {

TEST(HostLookupIT, NamesAndLiteralsResolveAndUnknownNamesSayWhy)
{
    std::string error;
    const auto local = platform::resolveHost("localhost", 8443, 10s, error);
    EXPECT_EQ(error, "");
    ASSERT_FALSE(local.empty());
    EXPECT_TRUE(std::all_of(local.begin(), local.end(), [](const auto& a) { return a.port() == 8443 && a.host().isLoopback(); }));

    const auto literal = platform::resolveHost("127.0.0.1", 443, 10s, error);
    ASSERT_EQ(literal.size(), 1u);
    EXPECT_EQ(literal[0].toString(), "127.0.0.1:443");

    // No answer for a reserved name: refused by the resolver or, without a reachable DNS
    // server, given up on at the time-out.
    error.clear();
    const auto none = platform::resolveHost("no-such-host.invalid", 443, 3s, error);
    EXPECT_TRUE(none.empty());
    EXPECT_TRUE(error.rfind("cannot resolve no-such-host.invalid: ", 0) == 0
                || error == "name resolution of no-such-host.invalid timed out")
        << error;
}

} // namespace
