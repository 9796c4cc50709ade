// The pure parts of the UI login: the record format, PBKDF2, the address and Host tests,
// the Origin check and the login throttle.
#include "remote/LoginThrottle.h"
#include "remote/UiAuth.h"

#include <Poco/Net/DNS.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/String.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(UiAuthTest, Pbkdf2MatchesReferenceValues)
{
    // Reference values computed independently (Python's hashlib.pbkdf2_hmac, SHA-256, 32 bytes).
    EXPECT_EQ(PasswordStore::pbkdf2Hex("password", "salt", 1),
              "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b");
    EXPECT_EQ(PasswordStore::pbkdf2Hex("password", "salt", 4096),
              "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a");
    // The salt is used as its text, not decoded from hex.
    EXPECT_EQ(PasswordStore::pbkdf2Hex("secret", "0123456789abcdef0123456789abcdef", 200000),
              "67f06acd5ce4751a0b99d325570ba0d81eb03296bfc59b8d4c0e12a5a03a5809");
    EXPECT_THROW(PasswordStore::pbkdf2Hex("password", "salt", 0), std::runtime_error);
}

TEST(UiAuthTest, ParseRecordTable)
{
    struct Case {
        std::string record;
        bool ok;
        int iterations;
        std::string salt;
        std::string hash;
    };
    const std::vector<Case> cases = {
        {"pbkdf2$200000$abc$def", true, 200000, "abc", "def"},
        {"pbkdf2$ 100000x$s$h", true, 100000, "s", "h"},
        {"pbkdf2$+7$s$h", true, 7, "s", "h"},
        {"pbkdf2$5$s$h$more", true, 5, "s", "h$more"}, // the hash is the rest of the line
        {"pbkdf2$5$s$h\nsecond line", true, 5, "s", "h"},
        {"pbkdf2$0$s$h", false, 0, "", ""},
        {"pbkdf2$-3$s$h", false, 0, "", ""},
        {"pbkdf2$x1$s$h", false, 0, "", ""},
        {"pbkdf2$99999999999$s$h", false, 0, "", ""},
        {"pbkdf2$5$$h", false, 0, "", ""},
        {"pbkdf2$5$s$", false, 0, "", ""},
        {"pbkdf2$5$s", false, 0, "", ""},
        {"pbkdf2$$s$h", false, 0, "", ""},
        {"\npbkdf2$5$s$h", false, 0, "", ""},
        {" pbkdf2$5$s$h", false, 0, "", ""},
        {"pbkdf2$", false, 0, "", ""},
        {"sha256$5$s$h", false, 0, "", ""},
        {"", false, 0, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.record);
        int iterations = 0;
        std::string salt;
        std::string hash;
        ASSERT_EQ(PasswordStore::parseRecord(c.record, iterations, salt, hash), c.ok);
        if (c.ok) {
            EXPECT_EQ(iterations, c.iterations);
            EXPECT_EQ(salt, c.salt);
            EXPECT_EQ(hash, c.hash);
        }
    }
}

TEST(UiAuthTest, RandomTokensAreFreshHex)
{
    const std::string a = PasswordStore::randomToken();
    const std::string b = PasswordStore::randomToken();
    ASSERT_EQ(a.size(), 32u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, b);
}

TEST(UiAuthTest, StripDefaultPortTable)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"h:80", "h"}, {"h:443", "h"}, {"h:8080", "h:8080"}, {":80", ":80"}, {":443", ":443"},
        {"h", "h"},     {"h:44380", "h:44380"}, {"[::1]:80", "[::1]"}, {"", ""},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(LocalRequestPolicy::stripDefaultPort(in), out) << in;
}

TEST(UiAuthTest, CheckOriginTable)
{
    struct Case {
        const char* origin; // null: no header
        const char* host;   // null: no header
        bool pass;
    };
    const std::vector<Case> cases = {
        {nullptr, nullptr, true},
        {nullptr, "h:9157", true},
        {"http://h", "h:80", true},
        {"http://h", "h", true},
        {"https://h", "h", true},
        {"http://H", "h", true}, // the URI parser gives the host in lower case
        {"http://h:9157", "h:9157", true},
        {"http://h:9157", "h:9264", false},
        {"http://other:9157", "h:9157", false},
        {"null", "h:9157", false},
        {"http://h", nullptr, false},
        {"http://[::1]:9157", "[::1]:9157", true},
        {"http://[::1", "h", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.origin ? c.origin : "(none)") + " / " + (c.host ? c.host : "(none)"));
        Poco::Net::HTTPRequest request("POST", "/api/x");
        if (c.origin)
            request.set("Origin", c.origin);
        if (c.host)
            request.set("Host", c.host);
        else
            request.erase("Host");
        EXPECT_EQ(LocalRequestPolicy::checkOrigin(request), c.pass);
    }
}

TEST(UiAuthTest, LoopbackAddressTable)
{
    const std::vector<std::pair<std::string, bool>> cases = {
        {"127.0.0.1", true},        {"127.255.255.254", true}, {"::1", true},      {"::ffff:127.0.0.1", true},
        {"::ffff:10.0.0.1", false}, {"0.0.0.0", false},        {"192.0.2.1", false}, {"::2", false},
        {"::", false},
    };
    for (const auto& [text, loopback] : cases)
        EXPECT_EQ(LocalRequestPolicy::isLoopbackAddress(Poco::Net::IPAddress(text)), loopback) << text;
}

TEST(UiAuthTest, HostNamesThisMachineTable)
{
    const Poco::Net::IPAddress loopback("127.0.0.1");
    const Poco::Net::IPAddress lan("192.0.2.7");
    const std::string hostname = Poco::toUpper(Poco::Net::DNS::hostName());
    struct Case {
        std::string host;
        const Poco::Net::IPAddress* local;
        bool names;
    };
    const std::vector<Case> cases = {
        {"", &loopback, true}, // not a browser
        {"localhost", &loopback, true},
        {"LOCALHOST:9157", &loopback, true},
        {"localhost.:9157", &loopback, true},
        {"127.0.0.1:9157", &loopback, true},
        {"127.1.2.3", &loopback, true},
        {"[::1]:9157", &loopback, true},
        {"[::1]", &loopback, true},
        {hostname, &loopback, true},
        {hostname + ":9157", &loopback, true},
        {"192.0.2.7:9157", &lan, true}, // the address the connection arrived at
        {"192.0.2.7:9157", &loopback, false},
        {"192.0.2.8", &lan, false},
        {"evil.example:9157", &loopback, false}, // a rebound DNS name
        {"localhost.evil.example", &loopback, false},
        {hostname + ".evil.example", &loopback, false},
        {"::1", &loopback, false},
        {"localhost:abc", &loopback, false},
        {"[::1", &loopback, false},
        {"127.0.0.1:9157:1", &loopback, false},
        {"127.0.0.1 evil", &loopback, false}, // the address parser stops at the space
        {"localhost evil:9157", &loopback, false},
        {"[::1 x]", &loopback, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(LocalRequestPolicy::hostNamesThisMachine(c.host, *c.local), c.names) << c.host;
}

// The throttle's arithmetic on a clock the test moves.
class LoginThrottleTest : public ::testing::Test {
protected:
    std::int64_t nowMs = 1'000'000;
    LoginThrottle throttle{[this] { return nowMs * 1'000'000; }};

    bool attemptAt(std::int64_t ms, const std::string& client = "a")
    {
        nowMs = ms;
        return throttle.admit(client).empty();
    }
};

TEST_F(LoginThrottleTest, GapGrowsAfterFourAttemptsAndRefusalsCount)
{
    struct Step {
        std::int64_t atMs;
        bool admitted;
    };
    const std::int64_t t = nowMs;
    const std::vector<Step> steps = {
        {t + 0, true},    {t + 10, true},   {t + 20, true},    {t + 30, true}, // four pass freely
        {t + 100, false},                                                     // 70 ms < 250 ms
        {t + 400, false},                                                     // counted: now 500 ms needed
        {t + 1000, false},                                                    // 600 ms < 750 ms
        {t + 2000, true},                                                     // 1000 ms = the gap for n=7
        {t + 3249, false},                                                    // n=8 needs 1250 ms
    };
    for (const Step& s : steps)
        EXPECT_EQ(attemptAt(s.atMs), s.admitted) << "at +" << s.atMs - t << " ms";
}

TEST_F(LoginThrottleTest, GapIsCappedAtTwoSeconds)
{
    std::int64_t at = nowMs;
    for (int i = 0; i < 20; ++i)
        attemptAt(at += 1);
    EXPECT_FALSE(attemptAt(at += 1999));
    EXPECT_TRUE(attemptAt(at += 2000));
}

TEST_F(LoginThrottleTest, SuccessAndQuietGapStartAfresh)
{
    std::int64_t at = nowMs;
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(attemptAt(at += 1));
    ASSERT_FALSE(attemptAt(at += 1));
    throttle.succeeded("a");
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(attemptAt(at += 1)) << "after success, attempt " << i;
    EXPECT_FALSE(attemptAt(at += 1));
    EXPECT_TRUE(attemptAt(at += 60001)); // a quiet minute: the count restarts
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(attemptAt(at += 1)) << "after the quiet gap, attempt " << i;
    EXPECT_FALSE(attemptAt(at += 1));
}

// Many addresses each get their free attempts, but their failures add up: past the cap an
// address that failed this minute keeps the longest gap from its first attempt on, while an
// address that has not failed logs in as ever, however many others guess.
TEST_F(LoginThrottleTest, AWaveOfFailuresHoldsBackOnlyTheAddressesThatFailed)
{
    const std::int64_t start = nowMs;
    std::int64_t at = start;
    const size_t cap = LoginThrottle::defaultGlobalFailures;
    for (size_t i = 0; i < cap; ++i) {
        const std::string guesser = "guesser-" + std::to_string(i / 4);
        ASSERT_TRUE(attemptAt(at += 1, guesser)) << "attempt " << i;
        throttle.failed(guesser);
    }
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(attemptAt(at += 1, "operator")) << "an address that never failed, attempt " << i;

    // The operator mistypes once: its next attempt waits the longest gap, as a guesser's does.
    throttle.failed("operator");
    EXPECT_FALSE(attemptAt(at += 1999, "operator"));
    EXPECT_TRUE(attemptAt(at += 2000, "operator"));
    EXPECT_TRUE(attemptAt(at += 1, "guesser-0")); // its last attempt is seconds old
    EXPECT_FALSE(attemptAt(at += 1, "guesser-0"));
    EXPECT_TRUE(attemptAt(at += 2000, "guesser-0"));
    EXPECT_TRUE(attemptAt(at += 1, "guesser-new"));
    // The wave over (a minute without failures), a failed address has its free attempts back.
    at = start + cap + 60000 + 10;
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(attemptAt(at += 1, "guesser-1")) << "after the wave, attempt " << i;
}

// A refusal says how long to wait, and the attempt made after just that long passes: for a
// client that came too soon, as its gap grows to the cap, and for a failed client once all
// of them together failed too often.
TEST_F(LoginThrottleTest, ARefusalSaysHowLongToWait)
{
    std::int64_t at = nowMs;
    for (int i = 0; i < 4; ++i)
        attemptAt(at += 1, "guesser");
    std::int64_t longest = 0;
    for (int refusal = 1; refusal <= 10; ++refusal) {
        nowMs = at += 1;
        std::int64_t wait = -1;
        ASSERT_FALSE(throttle.admit("guesser", &wait).empty()) << "attempt right after, round " << refusal;
        EXPECT_GE(wait, longest) << "round " << refusal;
        EXPECT_LE(wait, 2000) << "round " << refusal;
        longest = wait;
        EXPECT_TRUE(attemptAt(at += wait, "guesser")) << "waiting the " << wait << " ms it was told, round " << refusal;
    }
    EXPECT_EQ(longest, 2000);

    LoginThrottle capped([this] { return nowMs * 1'000'000; }, LoginThrottle::defaultMaxClients, 3);
    nowMs = at += 1;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(capped.admit("guesser").empty());
        capped.failed("guesser");
        nowMs += 100;
    }
    std::int64_t wait = -1;
    ASSERT_FALSE(capped.admit("guesser", &wait).empty());
    EXPECT_EQ(wait, 2000) << "past the cap, the longest gap";
    nowMs += wait - 1;
    EXPECT_FALSE(capped.admit("guesser").empty());
    nowMs += wait;
    EXPECT_TRUE(capped.admit("guesser").empty());
}

TEST_F(LoginThrottleTest, ClientsAreCountedApart)
{
    std::int64_t at = nowMs;
    for (int i = 0; i < 6; ++i)
        attemptAt(at += 1, "guesser");
    EXPECT_FALSE(attemptAt(at += 1, "guesser"));
    EXPECT_TRUE(attemptAt(at, "operator"));
}

TEST(LoginThrottleBoundTest, FullTableForgetsTheClientQuietTheLongest)
{
    std::int64_t nowMs = 0;
    LoginThrottle throttle([&] { return nowMs * 1'000'000; }, 2);
    for (int i = 0; i < 5; ++i) {
        nowMs += 1;
        throttle.admit("a");
    }
    nowMs += 1;
    ASSERT_FALSE(throttle.admit("a").empty());
    nowMs += 1;
    throttle.admit("b");
    nowMs += 1;
    throttle.admit("c"); // evicts "a", the one quiet the longest
    nowMs += 1;
    EXPECT_EQ(throttle.admit("a"), "");
}

} // namespace

namespace {

constexpr std::int64_t kHour = 3600LL * 1'000'000'000;

} // namespace

// Sessions on a clock the test moves: 12 hours idle or 7 days in all end one.
TEST(SessionTableTest, IdleAndLifetimeLimitsEndASession)
{
    std::int64_t now = 1000 * kHour;
    SessionTable table([&] { return now; });
    table.add("idle");
    now += 12 * kHour - 1;
    EXPECT_TRUE(table.has("idle")) << "a request just before 12 h keeps it";
    now += 12 * kHour - 1;
    EXPECT_TRUE(table.has("idle"));
    now += 12 * kHour;
    EXPECT_FALSE(table.has("idle")) << "12 h without a request end it";

    table.add("busy");
    const std::int64_t login = now;
    while (now + 11 * kHour < login + 168 * kHour) {
        now += 11 * kHour;
        ASSERT_TRUE(table.has("busy")) << (now - login) / kHour << " h after the login";
    }
    now = login + 168 * kHour;
    EXPECT_FALSE(table.has("busy")) << "7 days after the login, however busy";
}

TEST(SessionTableTest, TheOldestGoesWhenTheTableIsFull)
{
    std::int64_t now = kHour;
    SessionTable table([&] { return now; }, SessionTable::Limits{kHour * 12, kHour * 168, 3});
    for (const char* token : {"a", "b", "c"}) {
        table.add(token);
        now += 1;
    }
    EXPECT_TRUE(table.has("a")); // being used keeps no session from being the oldest
    table.add("d");
    EXPECT_FALSE(table.has("a"));
    EXPECT_TRUE(table.has("b"));
    EXPECT_TRUE(table.has("c"));
    EXPECT_TRUE(table.has("d"));
    // An expired session makes room first.
    now += 11 * kHour;
    EXPECT_TRUE(table.has("c"));
    EXPECT_TRUE(table.has("d"));
    now += 2 * kHour; // "b" has been idle for 13 h
    table.add("e");
    EXPECT_TRUE(table.has("c"));
    EXPECT_TRUE(table.has("d"));
    EXPECT_TRUE(table.has("e"));
}
