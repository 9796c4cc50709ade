// The UDP control port's pure parts: command parsing, channel resolving, the sender list
// and the rate limit of its refusal lines.
#include "core/LogRateLimit.h"
#include "remote/SenderAllowList.h"
#include "remote/UdpControlServer.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

// Checks parsing, channel lookup, sender filtering and log limiting as plain calls, without a
// socket. In the first two tests a command text is split into keyword and target, and a target is
// then turned into a channel id by position, id or name. The sender list is built once and asked
// about several addresses. The last test depends on real time, since it sleeps past an interval to
// see the count of held lines come back.
TEST(UdpControlTest, ParseCommandTable)
{
    // keyword and target are compared for known commands alone, so the unknown rows leave them
    // empty.
    struct Case {
        const char* text;
        bool known;
        const char* keyword;
        const char* target;
    };
    // A keyword must be followed by whitespace or the end of the text, so "RECORD 2" is not REC
    // with a target. Whitespace around the target goes, but the space inside "Main Studio" stays.
    const Case cases[] = {
        {"rec 1", true, "REC", "1"},
        {"REC\t2", true, "REC", "2"},
        {"   REC 2\r\n", true, "REC", "2"},
        {"Rec  2", true, "REC", "2"},
        {"REC", true, "REC", ""},
        {"stop Main Studio ", true, "STOP", "Main Studio"},
        {"TOGGLE CH2", true, "TOGGLE", "CH2"},
        {"toggle\tstudio\n", true, "TOGGLE", "studio"},
        {"RECORD 2", false, "", ""},
        {"START 1", false, "", ""},
        {"STOPPED", false, "", ""},
        {"RE", false, "", ""},
        {"", false, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto command = UdpControlServer::parseCommand(c.text);
        // The assertion ends the test on a mismatch; a row that is rightly unknown has no value to
        // read and is skipped below.
        ASSERT_EQ(command.has_value(), c.known);
        if (!command)
            continue;
        EXPECT_EQ(command->keyword, c.keyword);
        EXPECT_EQ(command->target, c.target);
    }
}

// Sets the id and name, the two fields the rows below depend on, and leaves the others at their
// defaults.
ChannelEntry entry(const std::string& id, const std::string& name)
{
    ChannelEntry e;
    e.id = id;
    e.name = name;
    return e;
}

TEST(UdpControlTest, ResolveChannelTable)
{
    // "feed ch2" comes first and contains "ch2", but an id match anywhere wins.
    const std::vector<ChannelEntry> channels = {entry("a", "feed ch2"), entry("ch2", "Main Studio"),
                                                entry("9", "Backup 0")};
    struct Case {
        const char* target;
        const char* id;
    };
    // Positions count from 1, so "3" is the third entry with the id "9". With three channels "9"
    // is no position and falls through to the id. Ids match whole and names in part, both whatever
    // the case: "studio" finds "Main Studio".
    const Case cases[] = {
        {"1", "a"},
        {"3", "9"},
        {" 2 ", "ch2"},
        {"CH2", "ch2"},
        {"studio", "ch2"},
        {"FEED", "a"},
        {"0", "9"},                            // no position 0: the name "Backup 0" holds it
        {"9", "9"},                            // past the list: the id "9"
        {"4", ""},                             // past the list, no id, no name
        {"99999999999999999999999999", ""},    // too large to read
        {"", ""},
        {"nothing", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(UdpControlServer::resolveChannel(c.target, channels), c.id);
    }
    EXPECT_EQ(UdpControlServer::resolveChannel("1", {}), "");
}

TEST(UdpControlTest, SenderAllowListTable)
{
    std::vector<std::string> rejected;
    // Four entries are kept and seven refused: a bad entry does not spoil the others, and the
    // refused ones come back in the order given. A leading zero as in "010" is refused too.
    const SenderAllowList list({"10.1.2.3", "192.168.7.0/24", "172.16.0.0/12", "10.9.9.9/32", "bad", "10.1.2",
                                "10.0.0.0/33", "10.0.0.0/", "::1", "010.1.2.3", "10.0.0.0/8x"},
                               &rejected);
    EXPECT_EQ(list.size(), 4u);
    EXPECT_EQ(rejected, (std::vector<std::string> {"bad", "10.1.2", "10.0.0.0/33", "10.0.0.0/", "::1", "010.1.2.3",
                                                    "10.0.0.0/8x"}));
    struct Case {
        const char* address;
        bool allowed;
    };
    const Case cases[] = {
        {"10.1.2.3", true},          {"10.1.2.4", false},       {"192.168.7.200", true},
        {"192.168.8.1", false},      {"172.31.255.255", true},  {"172.32.0.1", false},
        {"10.9.9.9", true},          {"::ffff:10.1.2.3", true}, {"::1", false},
        {"127.0.0.1", false}, // this machine is the server's own rule, not the list's
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(list.allows(Poco::Net::IPAddress(c.address)), c.allowed);
    }
    // Prefix 0 is an edge of its own: shifting a 32-bit value by 32 is undefined in C++, so a mask
    // cannot simply be built that way.
    EXPECT_TRUE(SenderAllowList({"0.0.0.0/0"}).allows(Poco::Net::IPAddress("203.0.113.9")));
    EXPECT_FALSE(SenderAllowList({}).allows(Poco::Net::IPAddress("10.1.2.3")));
    EXPECT_EQ(SenderAllowList::entryProblem("10.0.0.0/24"), "");
    EXPECT_EQ(SenderAllowList::entryProblem("10.0.0.0/40"),
              "'10.0.0.0/40' has no prefix length from 0 to 32 after the '/'");
    EXPECT_EQ(SenderAllowList::entryProblem("host.example"),
              "'host.example' is no IPv4 address or subnet (a.b.c.d or a.b.c.d/n)");
}

TEST(UdpControlTest, RateLimitLetsItsLinesThroughPerIntervalAndCountsTheRest)
{
    // With 1 the first line uses up the interval; with 3 the budget must also hold over several
    // lines.
    for (const std::size_t perInterval : {1u, 3u}) {
        SCOPED_TRACE(perInterval);
        LogRateLimit limit(std::chrono::milliseconds(100), perInterval);
        // Starts at a value that is not expected, so a call that leaves it untouched fails the
        // check for 0.
        std::size_t suppressed = 99;
        for (std::size_t i = 0; i < perInterval; ++i) {
            ASSERT_TRUE(limit.admit(suppressed));
            EXPECT_EQ(suppressed, 0u);
        }
        for (int i = 0; i < 5; ++i)
            EXPECT_FALSE(limit.admit(suppressed));
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
        // The first line admitted after the pause carries the 5 held ones and takes one place of
        // the new interval. The loop below takes the remaining places, so the last call is one too
        // many.
        ASSERT_TRUE(limit.admit(suppressed));
        EXPECT_EQ(suppressed, 5u);
        // The next lines of the new interval report nothing held.
        for (std::size_t i = 1; i < perInterval; ++i) {
            ASSERT_TRUE(limit.admit(suppressed));
            EXPECT_EQ(suppressed, 0u);
        }
        EXPECT_FALSE(limit.admit(suppressed));
    }
}

} // namespace
