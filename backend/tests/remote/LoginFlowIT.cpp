// The login as an operator on another machine meets it: the first password is set on the
// machine itself, a remote browser logs in, uses its cookie and logs out; guessing trips the
// throttle for the guesser only.
#include "kit/HttpTestClient.h"
#include "kit/LogCapture.h"
#include "kit/TempDir.h"
#include "kit/WebTestServer.h"
#include "remote/UiAuth.h"

#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeParser.h>
#include <Poco/Timestamp.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

class LoginFlowIT : public ::testing::Test {
protected:
    WebTestServer server;
    HttpTestClient local{server.port(), "127.0.0.1"};
    HttpTestClient remote{server.port(), "127.0.0.2"};
    kit::LogCapture authLog{{"UiAuth"}};

    HttpReply login(const HttpTestClient& client, const std::string& password)
    {
        return client.post("/api/login", "{\"password\":\"" + password + "\"}");
    }
};

TEST_F(LoginFlowIT, FullRemoteFlow)
{
    // No password: the remote machine cannot log in or set one.
    EXPECT_EQ((login(remote, "guess")).errorText(), "Set a password for LAN/WAN login");
    EXPECT_EQ(remote.post("/api/password", R"({"password":"mine"})").status, 403);
    EXPECT_FALSE(std::filesystem::exists(server.passwordPath()));

    // The operator sets it on the machine itself.
    const HttpReply set = local.post("/api/password", R"({"password":"s3cret pass"})");
    ASSERT_EQ(set.status, 200);
    EXPECT_EQ(set.body, "{\"loginRequired\":true,\"ok\":true}");
    const std::string record = kit::readFileOrEmpty(server.passwordPath());
    EXPECT_EQ(record.size(), 111u);
    struct stat st {};
    ASSERT_EQ(::stat(server.passwordPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(std::filesystem::exists(server.passwordPath() + ".tmp"));

    // A wrong password gets no cookie.
    const HttpReply wrong = login(remote, "S3cret pass");
    EXPECT_EQ(wrong.status, 401);
    EXPECT_EQ(wrong.errorText(), "wrong password");
    EXPECT_FALSE(wrong.hasHeader("Set-Cookie"));
    EXPECT_TRUE(authLog.contains("failed UI login from 127.0.0.2:"));

    const Poco::Timestamp before;
    const HttpReply ok = login(remote, "s3cret pass");
    ASSERT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, "{\"ok\":true}");
    const std::string cookie = ok.header("Set-Cookie");
    EXPECT_TRUE(std::regex_match(cookie, std::regex("logger_session=[0-9a-f]{64}; path=/; expires=[A-Z][a-z]{2}, "
                                                    "\\d\\d [A-Z][a-z]{2} \\d{4} \\d\\d:\\d\\d:\\d\\d GMT; "
                                                    "SameSite=Lax; HttpOnly")))
        << cookie;
    int tz = 0;
    const std::string expires = cookie.substr(cookie.find("expires=") + 8, 29);
    const Poco::Timestamp expiry = Poco::DateTimeParser::parse(Poco::DateTimeFormat::HTTP_FORMAT, expires, tz).timestamp();
    EXPECT_NEAR(static_cast<double>(expiry.epochTime() - before.epochTime()), 604800.0, 5.0);

    HttpTestClient browser = remote;
    browser.sessionCookie = ok.sessionToken();
    EXPECT_EQ(browser.get("/api/status").status, 200);
    const auto me = browser.get("/api/me").json();
    EXPECT_TRUE(me->getValue<bool>("authed"));
    EXPECT_FALSE(me->getValue<bool>("local"));

    // The cookie passes from another machine too (the server knows no addresses of sessions),
    // until logout ends it.
    const HttpReply logout = browser.post("/api/logout", "", "");
    EXPECT_EQ(logout.status, 200);
    EXPECT_TRUE(std::regex_match(logout.header("Set-Cookie"),
                                 std::regex("logger_session=; path=/; expires=[A-Z][a-z]{2}, .* GMT")))
        << logout.header("Set-Cookie");
    EXPECT_EQ(browser.get("/api/status").status, 401);

    // A new password ends every session; the loopback caller stays authorised.
    browser.sessionCookie = (login(remote, "s3cret pass")).sessionToken();
    ASSERT_EQ(browser.get("/api/status").status, 200);
    ASSERT_EQ(browser.post("/api/password", R"({"password":"changed it","currentPassword":"s3cret pass"})").status,
              200);
    EXPECT_EQ(browser.get("/api/status").status, 401);
    EXPECT_EQ(local.get("/api/status").status, 200);
    EXPECT_EQ(login(remote, "s3cret pass").status, 401);

    // Clearing the password deletes the file and shuts the network out again.
    const HttpReply cleared = local.post("/api/password", R"({"password":""})");
    EXPECT_EQ(cleared.body, "{\"loginRequired\":false,\"ok\":true}");
    EXPECT_FALSE(std::filesystem::exists(server.passwordPath()));
    EXPECT_EQ(remote.get("/api/status").status, 403);
}

TEST_F(LoginFlowIT, PasswordRequestsNeedTheMember)
{
    for (const std::string body : {"{}", R"({"password":null})", "[]", "not json"}) {
        const HttpReply reply = local.post("/api/password", body);
        EXPECT_EQ(reply.status, 400) << body;
        EXPECT_EQ(reply.errorText(), "password required (empty string clears it)") << body;
    }
    EXPECT_EQ(local.post("/api/password", R"({"password":"x"})", "text/plain").status, 400);
    // A number is taken as its text.
    ASSERT_EQ(local.post("/api/password", R"({"password":12345678})").status, 200);
    EXPECT_TRUE(server.auth().passwords().checkPassword("12345678"));
}

// A session left open somewhere may not take the login over: a remote session changes the
// password only with the current one and cannot clear it; this machine needs neither. Short
// passwords are refused everywhere.
TEST_F(LoginFlowIT, PasswordChangesNeedTheCurrentOneFromAnotherMachine)
{
    ASSERT_EQ(local.post("/api/password", R"({"password":"first pass"})").status, 200);
    HttpTestClient browser = remote;
    browser.sessionCookie = login(remote, "first pass").sessionToken();
    ASSERT_FALSE(browser.sessionCookie.empty());
    const std::string tooShort = "The password must have at least 8 characters";
    struct Case {
        const HttpTestClient* client;
        std::string body;
        int status;
        std::string error;
    };
    const std::vector<Case> cases = {
        {&browser, R"({"password":"taken over"})", 403, "The current password is wrong"},
        {&browser, R"({"password":"taken over","currentPassword":"guess"})", 403, "The current password is wrong"},
        {&browser, R"({"password":"taken over","currentPassword":null})", 403, "The current password is wrong"},
        {&browser, R"({"password":"","currentPassword":"first pass"})", 403,
         "The password can be cleared only on the logger's own machine"},
        {&browser, R"({"password":"seven77","currentPassword":"first pass"})", 400, tooShort},
        {&local, R"({"password":"seven77"})", 400, tooShort},
        // Eight characters of which some take more than one byte.
        {&local, R"({"password":"éééééé7"})", 400, tooShort},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const HttpReply reply = c.client->post("/api/password", c.body);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.errorText(), c.error);
    }
    // Nothing above changed the password or ended the session.
    EXPECT_TRUE(server.auth().passwords().checkPassword("first pass"));
    EXPECT_EQ(browser.get("/api/status").status, 200);

    // With the current password the change goes through and ends every session.
    const HttpReply changed = browser.post("/api/password", R"({"password":"été 2026","currentPassword":"first pass"})");
    EXPECT_EQ(changed.status, 200) << changed.body;
    EXPECT_TRUE(server.auth().passwords().checkPassword("\xc3\xa9t\xc3\xa9 2026"));
    EXPECT_EQ(browser.get("/api/status").status, 401);
    // This machine changes and clears it without the current one.
    EXPECT_EQ(local.post("/api/password", R"({"password":"local change"})").status, 200);
    EXPECT_EQ(local.post("/api/password", R"({"password":""})").status, 200);
    EXPECT_FALSE(server.auth().passwords().hasPassword());
}

// Guessing the current password through a stolen session is throttled like a login.
TEST_F(LoginFlowIT, CurrentPasswordGuessesAreThrottled)
{
    ASSERT_EQ(local.post("/api/password", R"({"password":"first pass"})").status, 200);
    HttpTestClient browser = remote;
    browser.sessionCookie = login(remote, "first pass").sessionToken();
    // Wrong guesses until the throttle refuses one (the fifth, unless a busy machine spaced
    // them wider than the growing wait); by then the wait is long enough that the right
    // password sent at once is refused too.
    int status = 0;
    for (int i = 0; i < 12 && status != 429; ++i) {
        status = browser.post("/api/password", R"({"password":"taken over","currentPassword":"guess"})").status;
        ASSERT_TRUE(status == 403 || (status == 429 && i >= 4)) << i << ": " << status;
    }
    ASSERT_EQ(status, 429);
    const HttpReply refused = browser.post("/api/password", R"({"password":"taken over","currentPassword":"first pass"})");
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.errorText(), "too many login attempts, slow down");
    EXPECT_TRUE(server.auth().passwords().checkPassword("first pass"));
}

// Logins beyond 64 live sessions end the oldest one; the others go on.
TEST_F(LoginFlowIT, SixtyFifthLoginEndsTheOldestSession)
{
    // "pw" with one PBKDF2 round, so that 65 logins take no time.
    std::ofstream(server.passwordPath()) << "pbkdf2$1$salt$6f4ad8c78ec365c060e648eb694ee40dea58484b0371fbd61715ac4410b7380a";
    server.auth().load(server.passwordPath());
    std::vector<HttpTestClient> browsers(65, remote);
    for (HttpTestClient& browser : browsers) {
        browser.sessionCookie = login(remote, "pw").sessionToken();
        ASSERT_FALSE(browser.sessionCookie.empty());
    }
    EXPECT_EQ(browsers[0].get("/api/status").status, 401);
    for (size_t i = 1; i < browsers.size(); ++i)
        EXPECT_EQ(browsers[i].get("/api/status").status, 200) << "session " << i;
}

TEST_F(LoginFlowIT, LoopbackLoginWithoutPasswordIsAWrongPassword)
{
    const HttpReply reply = login(local, "");
    EXPECT_EQ(reply.status, 401);
    EXPECT_EQ(reply.errorText(), "wrong password");
}

TEST_F(LoginFlowIT, WrongPasswordsTripTheThrottleOfTheGuesserOnly)
{
    // A stored record of one iteration keeps each check cheap, so the timing is the
    // throttle's own.
    std::ofstream(server.passwordPath()) << "pbkdf2$1$salt$6f4ad8c78ec365c060e648eb694ee40dea58484b0371fbd61715ac4410b7380a";
    server.auth().load(server.passwordPath());
    ASSERT_TRUE(server.auth().passwords().checkPassword("pw"));

    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(login(remote, "guess").status, 401) << "attempt " << i;
    const HttpReply throttled = login(remote, "pw");
    EXPECT_EQ(throttled.status, 429);
    EXPECT_EQ(throttled.errorText(), "too many login attempts, slow down");
    EXPECT_FALSE(throttled.hasHeader("Set-Cookie"));
    // The fifth attempt needs 250 ms after the fourth: the refusal says to wait a second.
    EXPECT_EQ(throttled.header("Retry-After"), "1");

    // The operator on another address is not locked out by the guesser.
    HttpTestClient colleague(server.port(), "127.0.0.3");
    EXPECT_EQ(login(colleague, "pw").status, 200);

    // The refused attempt counted: the next one must wait 500 ms. After that the right
    // password gets in and the count starts again.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(login(remote, "pw").status, 200);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(login(remote, "guess").status, 401) << "after success, attempt " << i;
}

TEST_F(LoginFlowIT, RecordWithAnotherIterationCountVerifies)
{
    std::ofstream(server.passwordPath())
        << "pbkdf2$100000$0123456789abcdef0123456789abcdef$"
           "42fbc32a79f4b4c0afcc167cd29bbec835bd8580f8ca83776abe04a70b7f6664\r\n";
    server.auth().load(server.passwordPath());
    EXPECT_EQ(login(remote, "secret").status, 200);
}

TEST_F(LoginFlowIT, FailedPersistAnswers500)
{
    kit::TempDir elsewhere;
    const std::string blocker = elsewhere.write("plain-file", "x");
    server.auth().load(blocker + "/ui_password.dat");
    const HttpReply reply = local.post("/api/password", R"({"password":"long enough"})");
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.errorText(), "could not persist password");
}

// The login state belongs to its web port: a second one in the same process keeps its own
// password, sessions and throttle.
TEST_F(LoginFlowIT, EachWebPortKeepsItsOwnLoginState)
{
    WebTestServer other;
    HttpTestClient otherLocal{other.port(), "127.0.0.1"};
    HttpTestClient otherRemote{other.port(), "127.0.0.2"};
    ASSERT_EQ(local.post("/api/password", R"({"password":"first port"})").status, 200);
    ASSERT_EQ(otherLocal.post("/api/password", R"({"password":"second port"})").status, 200);
    remote.sessionCookie = login(remote, "first port").sessionToken();
    ASSERT_FALSE(remote.sessionCookie.empty());
    EXPECT_EQ(login(otherRemote, "first port").status, 401);
    otherRemote.sessionCookie = remote.sessionCookie;
    EXPECT_EQ(otherRemote.get("/api/status").status, 401) << "a session of one port is unknown to the other";
    EXPECT_EQ(remote.get("/api/status").status, 200);
    for (int i = 0; i < 4; ++i)
        (void)login(remote, "guess");
    EXPECT_EQ(login(otherRemote, "second port").status, 200) << "the other port's throttle has not counted";
}

} // namespace
