// Alarm e-mail through a real SMTP dialogue with the kit's aiosmtpd server: what goes over
// the wire (subject, headers, quoted-printable body), authentication, STARTTLS with the
// certificate check, and the failures the notifier logs.
#include "core/AlarmMail.h"
#include "core/AlarmNotifier.h"
#include "core/SettingsStore.h"
#include "kit/LogCapture.h"
#include "kit/Prerequisite.h"
#include "kit/Process.h"
#include "kit/SmtpTestServer.h"
#include "kit/TempDir.h"
#include "kit/TestCa.h"
#include "kit/Wait.h"

#include <Poco/Message.h>
#include <gtest/gtest.h>

#include <algorithm>

using Poco::Message;
using kit::SmtpTestServer;

namespace {

const std::int64_t alarmMs = 1774792800000; // 2026-03-29 14:00:00 UTC

// A server that checks AUTH, and offers STARTTLS with the certificate when one is given.
SmtpTestServer::Options login(const std::string& user, const std::string& password,
                              const kit::TestCa::ServerCert& cert = {})
{
    // The values go in by position, so they must follow the field order of Options. Without a cert
    // both file names come from a default ServerCert, and such a server offers no STARTTLS.
    return {user, password, cert.certFile, cert.keyFile, false};
}

// Builds both ends of one alarm. The tests compare the resulting mails word for word, so a change
// to a text or level here must be repeated in the expected subjects and bodies.
AlarmEvent silence(const std::string& name, bool active)
{
    AlarmEvent e;
    e.channelId = "ch1";
    e.channelName = name;
    e.alarmType = "silence";
    e.active = active;
    // The cleared event carries a different level, so a test can tell that the mail prints the
    // level of the event it was given: -99.0 must come out as "-99.000000 dBFS".
    e.levelDb = active ? -47.3 : -99.0;
    e.thresholdDb = -45.0;
    e.durationSecs = 10;
    e.details = active ? "Silence detected (< -45 dBFS for > 10 seconds)" : "Audio signal recovered";
    e.timestamp = alarmMs;
    return e;
}

// Undoes RFC 2047 Q encoded words (and keeps plain text as it is).
std::string decodeWords(const std::string& text)
{
    // Alternates between copying plain text and decoding one encoded word, with pos always just
    // after the last part handled. It expects well-formed words: for "=?UTF-8?q?A_=C3=84?=" the
    // result is "A ", followed by the bytes C3 and 84. The charset is skipped, so the result stays
    // in whatever bytes the word held.
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = text.find("=?", pos);
        if (start == std::string::npos) {
            out += text.substr(pos);
            break;
        }
        std::string between = text.substr(pos, start - pos);
        // A long subject is split into several encoded words, and RFC 2047 has the blanks between
        // neighbouring words dropped. Keeping them would put extra spaces into the decoded
        // subject. Text that holds anything else is copied with its blanks.
        if (between.find_first_not_of(" \t") != std::string::npos)
            out += between; // blanks between two encoded words do not count
        const std::size_t q = text.find("?q?", start);
        const std::size_t qUpper = text.find("?Q?", start);
        // The encoding letter may be in either case. A find that fails gives npos, the largest
        // value, so min picks the spelling that is there, or the nearer one if both occur.
        const std::size_t marker = std::min(q, qUpper);
        const std::size_t end = text.find("?=", marker + 3);
        const std::string word = text.substr(marker + 3, end - marker - 3);
        for (std::size_t i = 0; i < word.size(); ++i) {
            if (word[i] == '_')
                out += ' ';
            else if (word[i] == '=' && i + 2 < word.size()) {
                // The two hex digits become one raw byte, "C3" giving 195. A UTF-8 character is
                // thus put together again over several rounds; the step of 2 together with the
                // loop's own ++i passes the whole "=C3".
                out += static_cast<char>(std::stoi(word.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else
                out += word[i];
        }
        pos = end + 2;
    }
    return out;
}

class AlarmMailIT : public ::testing::Test {
protected:
    void SetUp() override
    {
        // unavailable() gives the reason why the mail server cannot run, or an empty text when it
        // can. The notifier fixture inherits this check, so it comes before the body of each test
        // here.
        const std::string missing = SmtpTestServer::unavailable();
        if (!missing.empty())
            KIT_MISSING_PREREQUISITE(missing);
    }

    // The login keys are set only when a user is given. The default call therefore yields settings
    // with no "user" or "password" at all, and a password without a user is ignored.
    Poco::JSON::Object smtpFor(const SmtpTestServer& server, const std::string& user = "",
                               const std::string& password = "", const std::string& host = "127.0.0.1")
    {
        Poco::JSON::Object o;
        o.set("host", host);
        o.set("port", server.port());
        o.set("from", "logger@example.test");
        o.set("to", "ops@example.test");
        if (!user.empty()) {
            o.set("user", user);
            o.set("password", password);
        }
        return o;
    }

    // Drops the problem text that alarmmail::send returns; tests that use this helper look at the
    // server and the log instead. Those that need the text call alarmmail::send directly.
    void send(const AlarmEvent& e, const Poco::JSON::Object& smtp)
    {
        alarmmail::send(e, smtp, Poco::Logger::get("AlarmNotifier"), std::chrono::seconds(8), OwnPortGuard(nullptr));
    }

    std::vector<std::string> verbs(const SmtpTestServer& server)
    {
        std::vector<std::string> out;
        // Cuts at the second blank: in "MAIL tls=0 FROM:<a>" the inner find gives 4, the outer one
        // starts at 5 and gives 10, which leaves "MAIL tls=0". With no second blank the outer find
        // gives npos and substr keeps the whole text.
        for (const std::string& c : server.commands())
            out.push_back(c.substr(0, c.find(' ', c.find(' ') + 1))); // "<VERB> tls=<n>"
        return out;
    }

    // The name must be the one of the logger handed to alarmmail::send, or the log checks would
    // see nothing. GoogleTest builds a new fixture for each test, so no lines carry over from one
    // test to the next.
    kit::LogCapture log{{"AlarmNotifier"}};
};

TEST_F(AlarmMailIT, AnAlarmArrivesWithItsSubjectHeadersAndBody)
{
    SmtpTestServer server;
    send(silence("Studio A", true), smtpFor(server));
    // The server receives on its own time, so the test waits here. It has to be an ASSERT, because
    // the next line takes the first element of the list.
    ASSERT_TRUE(server.waitForMessages(1, std::chrono::seconds(5)));
    const auto m = server.messages()[0];

    EXPECT_EQ(m.mailFrom, "logger@example.test");
    EXPECT_EQ(m.rcptTos, std::vector<std::string>{"ops@example.test"});
    EXPECT_EQ(m.header("Subject"), "[ALARM] Vexmora Logger: Studio A - silence");
    EXPECT_EQ(m.header("From"), "logger@example.test");
    EXPECT_NE(m.header("To").find("ops@example.test"), std::string::npos);
    EXPECT_EQ(m.header("Content-Transfer-Encoding"), "quoted-printable");
    EXPECT_EQ(m.header("Content-Type"), "text/plain; charset=UTF-8");
    // The alarm's own time, not the time of sending.
    EXPECT_EQ(m.header("Date"), "Sun, 29 Mar 2026 14:00:00 GMT");
    // decodedBody() is compared with bare LF line ends and the quoted-printable encoding undone;
    // the CRLF form on the wire is checked in a later test through content.
    EXPECT_EQ(m.decodedBody(), "Vexmora Broadcast Logger Alarm Notification\n"
                               "\n"
                               "Status: ACTIVE (ALARM)\n"
                               "Channel: Studio A (ch1)\n"
                               "Alarm Type: silence\n"
                               "Details: Silence detected (< -45 dBFS for > 10 seconds)\n"
                               "Level: -47.300000 dBFS\n"
                               "Timestamp: 2026-03-29 14:00:00\n");
    EXPECT_TRUE(m.login.empty());
    EXPECT_FALSE(m.tls);
    // The whole dialogue is compared, in order. This server was given neither a login nor a
    // certificate, so no AUTH or STARTTLS may appear between EHLO and MAIL.
    EXPECT_EQ(verbs(server), (std::vector<std::string>{"EHLO tls=0", "MAIL tls=0", "RCPT tls=0", "DATA tls=0",
                                                       "QUIT tls=0"}));
    EXPECT_EQ(log.countExact(Message::PRIO_INFORMATION, "Alarm email sent to ops@example.test for ch1"), 1u);
}

TEST_F(AlarmMailIT, AClearedAlarmAndANonAsciiName)
{
    SmtpTestServer server;
    // The name holds a two-byte and a three-byte UTF-8 character, so the header needs encoded
    // words while the body must keep the same bytes after decoding.
    send(silence("Studio \xC3\x84 \xE2\x80\x93 Nord", false), smtpFor(server));
    ASSERT_TRUE(server.waitForMessages(1, std::chrono::seconds(5)));
    const auto m = server.messages()[0];
    const std::string subject = m.header("Subject");
    EXPECT_NE(subject.find("=?UTF-8?q?"), std::string::npos) << subject;
    // The cast matters where char is signed: the byte C3 would be -61 there, below 128, and raw
    // UTF-8 in the header would pass unnoticed.
    EXPECT_TRUE(std::all_of(subject.begin(), subject.end(), [](char c) { return static_cast<unsigned char>(c) < 128; }))
        << subject;
    // Compared after decoding, so the test does not depend on where the sender splits the subject
    // into encoded words.
    EXPECT_EQ(decodeWords(subject), "[OK RESOLVED] Vexmora Logger: Studio \xC3\x84 \xE2\x80\x93 Nord - silence");
    const std::string body = m.decodedBody();
    EXPECT_NE(body.find("Status: RESOLVED (NORMAL)\n"), std::string::npos) << body;
    EXPECT_NE(body.find("Channel: Studio \xC3\x84 \xE2\x80\x93 Nord (ch1)\n"), std::string::npos) << body;
    EXPECT_NE(body.find("Details: Audio signal recovered\n"), std::string::npos) << body;
    EXPECT_NE(body.find("Level: -99.000000 dBFS\n"), std::string::npos) << body;
}

TEST_F(AlarmMailIT, APlainRelayGetsAuthLoginAsConfigured)
{
    SmtpTestServer server(login("alarm-user", "s3cret-pw"));
    send(silence("Studio A", true), smtpFor(server, "alarm-user", "s3cret-pw"));
    ASSERT_TRUE(server.waitForMessages(1, std::chrono::seconds(5)));
    EXPECT_EQ(server.messages()[0].login, "alarm-user");
    // AUTH comes directly after the EHLO at index 0 and without TLS. That is accepted here because
    // the relay is on the loopback address; the test with a relay on another address expects the
    // opposite.
    EXPECT_EQ(verbs(server)[1], "AUTH tls=0");

    // A wrong password: the relay refuses, nothing is sent, the password stays out of the log.
    send(silence("Studio A", true), smtpFor(server, "alarm-user", "wrong-pw"));
    // The "(SMTP)" in the text marks a failure reported within the mail dialogue, such as this
    // refused login. Failures to connect or to agree on TLS are logged without it.
    EXPECT_EQ(log.count("Failed to send alarm email (SMTP): ", Message::PRIO_WARNING), 1u);
    // Still the one message from the first send.
    EXPECT_EQ(server.messages().size(), 1u);
    // The log has not been cleared since the start, so the lines of the accepted login are
    // searched as well as those of the refused one.
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.text.find("s3cret-pw"), std::string::npos) << line.text;
        EXPECT_EQ(line.text.find("wrong-pw"), std::string::npos) << line.text;
    }
}

TEST_F(AlarmMailIT, ARelayThatOffersStartTlsGetsTheCredentialsOnlyOverTls)
{
    // The test CA has to be trusted before the send, otherwise the certificate check would end the
    // dialogue ahead of the login.
    kit::TestCa& ca = kit::TestCa::trustForProcess();
    const auto cert = ca.issue({"localhost", "127.0.0.1"});
    SmtpTestServer server(login("alarm-user", "s3cret-pw", cert));
    send(silence("Studio A", true), smtpFor(server, "alarm-user", "s3cret-pw", "localhost"));
    ASSERT_TRUE(server.waitForMessages(1, std::chrono::seconds(5))) << log.lines().back().text;
    EXPECT_TRUE(server.messages()[0].tls);
    EXPECT_EQ(server.messages()[0].login, "alarm-user");
    // The second EHLO is needed because a client must forget what the server offered before
    // STARTTLS and ask again over TLS. AUTH and all that follows it must show tls=1.
    EXPECT_EQ(verbs(server), (std::vector<std::string>{"EHLO tls=0", "STARTTLS tls=0", "EHLO tls=1", "AUTH tls=1",
                                                       "MAIL tls=1", "RCPT tls=1", "DATA tls=1", "QUIT tls=1"}));
}

TEST_F(AlarmMailIT, ARelayWhoseCertificateFailsTheCheckGetsNoCredentials)
{
    kit::TestCa::trustForProcess();
    // A second CA that is never made trusted. Its certificates can carry the right names and must
    // still be turned down.
    kit::TestCa stranger("Unknown CA");
    struct Case {
        const char* name;
        kit::TestCa::ServerCert cert;
        const char* host;
    };
    // Each case breaks one condition only: the first has a matching host name but an unknown
    // issuer, the second a trusted issuer but a certificate that does not name the address
    // connected to.
    const std::vector<Case> cases = {
        {"an unknown CA", stranger.issue({"localhost", "127.0.0.1"}), "localhost"},
        {"another host name", kit::TestCa::trustForProcess().issue({"mail.example.test"}), "127.0.0.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each round expects exactly one warning, so the lines of the round before have to go.
        log.clear();
        SmtpTestServer server(login("alarm-user", "s3cret-pw", c.cert));
        send(silence("Studio A", true), smtpFor(server, "alarm-user", "s3cret-pw", c.host));
        EXPECT_EQ(log.count("Failed to send alarm email: ", Message::PRIO_WARNING), 1u);
        EXPECT_TRUE(server.messages().empty());
        // rfind with position 0 matches only at the start, so a result of 0 means that the command
        // begins with AUTH. Commands before the TLS handshake are allowed; the login is not.
        for (const std::string& v : verbs(server))
            EXPECT_NE(v.rfind("AUTH", 0), 0u) << v;
    }
}

TEST_F(AlarmMailIT, AnUnreachableRelayIsLoggedAndNotRetried)
{
    // The server lives just long enough to be given a port. After the inner block it is gone and
    // nothing of it listens there, so the connection is refused.
    unsigned short port = 0;
    {
        SmtpTestServer gone;
        port = gone.port();
    }
    Poco::JSON::Object smtp;
    smtp.set("host", "127.0.0.1");
    smtp.set("port", port);
    smtp.set("to", "ops@example.test");
    send(silence("Studio A", true), smtp);
    const auto failed = log.matching("Failed to send alarm email: ", Message::PRIO_WARNING);
    // Exactly one warning also shows that send made no second logged attempt.
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].text.find("(SMTP)"), std::string::npos);
}

TEST_F(AlarmMailIT, AddressesThatWouldChangeTheDialogueNeverReachTheWire)
{
    struct Case {
        const char* field;
        const char* value;
        const char* why;
    };
    // The cases cover CRLF as well as a lone LF, a ">" that would close the address early and add
    // a parameter to RCPT, a control character, and text after the address of a named sender.
    const std::vector<Case> cases = {
        {"to", "ops@example.test\r\nRCPT TO:<forged@example.test>", "line break"},
        {"to", "ops@example.test\nDATA", "line break"},
        {"to", "ops@example.test> NOTIFY=SUCCESS", "a space or one of"},
        {"to", "ops@example.test\x01", "control character"},
        {"from", "logger@example.test\r\nRCPT TO:<forged@example.test>", "line break"},
        {"from", "Logger\r\nBcc: forged@example.test <logger@example.test>", "line break"},
        {"from", "Logger <logger@example.test> x", "must end the text"},
    };
    // One server serves all cases, so its command list adds up over the loop and a single check
    // afterwards covers every case.
    SmtpTestServer server;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        log.clear();
        Poco::JSON::Object smtp = smtpFor(server);
        smtp.set(c.field, std::string(c.value));
        // Called directly because the fixture's send() drops the returned text, which must name
        // the setting, for example "smtp.to", as well as the reason.
        const std::string problem =
            alarmmail::send(silence("Studio A", true), smtp, Poco::Logger::get("AlarmNotifier"), std::chrono::seconds(8),
                            OwnPortGuard(nullptr));
        EXPECT_NE(problem.find(std::string("smtp.") + c.field), std::string::npos) << problem;
        EXPECT_NE(problem.find(c.why), std::string::npos) << problem;
        EXPECT_EQ(log.count("Failed to send alarm email: ", Message::PRIO_WARNING), 1u);
        // The same values are put to the check on its own. The second argument is true only for
        // "from", where a display name before the address is allowed.
        EXPECT_EQ(alarmmail::addressProblem(c.value, std::string(c.field) == "from").empty(), false);
    }
    // Not even a connection was made.
    EXPECT_TRUE(server.commands().empty());

    // The forms that are fine: a bare address and, for the sender, a name with it.
    Poco::JSON::Object smtp = smtpFor(server);
    smtp.set("from", std::string("Vexmora Logger <logger@example.test>"));
    send(silence("Studio A", true), smtp);
    ASSERT_TRUE(server.waitForMessages(1, std::chrono::seconds(5)));
    // The envelope takes the bare address out of the angle brackets, while the From header keeps
    // the name.
    EXPECT_EQ(server.messages()[0].mailFrom, "logger@example.test");
    EXPECT_EQ(server.messages()[0].header("From"), "Vexmora Logger <logger@example.test>");
}

TEST_F(AlarmMailIT, TextsOfTheAlarmStayInTheirHeaderAndLineAndCannotEndTheMessage)
{
    SmtpTestServer server;
    // The name tries to add a header, end the headers with an empty line, end the message with a
    // lone "." and start a new command. Each CR and each LF must become one blank, so "\r\n\r\n"
    // shows up as four blanks in the expected subject.
    AlarmEvent e = silence("Studio A\r\nBcc: forged@example.test\r\n\r\n.\r\nMAIL FROM:<x@example.test>", true);
    // Long enough that the quoted-printable lines break inside it: the continuation lines
    // begin with "." and must be doubled on the wire.
    e.details = "\n.\n" + std::string(300, '.') + "\r.\r\nQUIT";
    // The details also mix lone LF, lone CR and CRLF. By the same rule "\r.\r\nQUIT" must arrive
    // as " .  QUIT", with one blank before the dot and two after it.
    send(e, smtpFor(server));
    ASSERT_TRUE(server.waitForMessages(1, std::chrono::seconds(5)));
    // Give a smuggled command, if any, the time to arrive.
    EXPECT_FALSE(server.waitForCommands(6, std::chrono::milliseconds(300)));
    EXPECT_EQ(verbs(server), (std::vector<std::string>{"EHLO tls=0", "MAIL tls=0", "RCPT tls=0", "DATA tls=0",
                                                       "QUIT tls=0"}));
    const auto messages = server.messages();
    // A body that ended early could leave its rest to be read as a second message, so the count
    // matters as much as the content.
    ASSERT_EQ(messages.size(), 1u);
    const auto& m = messages[0];
    EXPECT_EQ(m.rcptTos, std::vector<std::string>{"ops@example.test"});
    EXPECT_EQ(m.header("Bcc"), "");
    EXPECT_EQ(m.header("Subject"),
              "[ALARM] Vexmora Logger: Studio A  Bcc: forged@example.test    .  MAIL FROM:<x@example.test> - silence");
    const std::string body = m.decodedBody();
    EXPECT_NE(body.find("Channel: Studio A  Bcc: forged@example.test    .  MAIL FROM:<x@example.test> (ch1)\n"),
              std::string::npos)
        << body;
    EXPECT_NE(body.find("Details:  . " + std::string(300, '.') + " .  QUIT\nLevel: "), std::string::npos) << body;
    // Every line of the DATA ended by CRLF: no lone CR or LF for a relay to read its own way.
    for (std::size_t i = 0; i < m.content.size(); ++i) {
        // This walks the raw content, not the decoded body, where the line ends have already been
        // changed. Both directions are needed: an LF must follow a CR, and a CR must be followed
        // by an LF. The index tests keep the look at the neighbour within the text.
        if (m.content[i] == '\n') {
            ASSERT_TRUE(i > 0 && m.content[i - 1] == '\r') << "lone LF at " << i;
        }
        if (m.content[i] == '\r') {
            ASSERT_TRUE(i + 1 < m.content.size() && m.content[i + 1] == '\n') << "lone CR at " << i;
        }
    }
}

TEST_F(AlarmMailIT, TheLoginGoesToARelayElsewhereOnlyOverTls)
{
    // The relay on another address of a private network, so that it is not this machine's
    // loopback.
    std::string why;
    // The address is added only once the private network has been entered, as || stops at the
    // first failure; why then holds the reason of the step that failed.
    if (!kit::enterPrivateNetwork(&why) || !kit::addPrivateAddress("192.0.2.25", &why))
        KIT_MISSING_PREREQUISITE("needs a private network namespace: " + why);
    SmtpTestServer::Options options = login("alarm-user", "s3cret-pw");
    // The server has to listen on the new address itself, and the client settings below name the
    // same one. With the default host the relay would count as loopback, and the login would be
    // sent without TLS.
    options.host = "192.0.2.25";
    SmtpTestServer server(options);
    const std::string problem = alarmmail::send(silence("Studio A", true),
                                                smtpFor(server, "alarm-user", "s3cret-pw", "192.0.2.25"),
                                                Poco::Logger::get("AlarmNotifier"), std::chrono::seconds(8),
                                                OwnPortGuard(nullptr));
    // login() was called without a certificate, so the server offers AUTH but no STARTTLS. The
    // sender must give up by itself, and the returned text must say why.
    EXPECT_NE(problem.find("does not offer STARTTLS"), std::string::npos) << problem;
    EXPECT_EQ(log.count("Failed to send alarm email (SMTP): ", Message::PRIO_WARNING), 1u);
    EXPECT_EQ(log.count("The relay 192.0.2.25 does not offer STARTTLS, so the SMTP login is not sent",
                        Message::PRIO_WARNING),
              1u);
    EXPECT_TRUE(server.messages().empty());
    // Checked before the second send, so that the list holds only the commands of the attempt with
    // a login.
    for (const std::string& v : verbs(server))
        EXPECT_NE(v.rfind("AUTH", 0), 0u) << v;

    // Without a login the same relay gets the mail: there is nothing to protect.
    send(silence("Studio A", true), smtpFor(server, "", "", "192.0.2.25"));
    EXPECT_TRUE(server.waitForMessages(1, std::chrono::seconds(5)));
}

// The notifier's worker reads the settings anew for each event.
class AlarmNotifierIT : public AlarmMailIT {
protected:
    // The text is pasted in as the value of "alarms", so it must be valid JSON by itself. Each
    // call writes the same file again, which is why a test that needs several settings makes a new
    // store each time.
    std::unique_ptr<SettingsStore> storeWith(const std::string& alarmsJson)
    {
        kit::writeFile(tmp / "settings.json", "{\"alarms\":" + alarmsJson + "}");
        return std::make_unique<SettingsStore>(tmp / "settings.json");
    }
    // As a member of the fixture it outlives the stores, which are local to the test bodies and
    // have their file in it.
    kit::TempDir tmp;
};

TEST_F(AlarmNotifierIT, EveryTransitionGoesOutByMailWhenEnabled)
{
    SmtpTestServer server;
    const std::string smtp = "{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(server.port())
                             + ",\"to\":\"ops@example.test\"}";
    auto store = storeWith("{\"emailEnabled\":true,\"smtp\":" + smtp + "}");
    // The notifier gets a plain pointer to the store. It is declared after the store and so
    // destroyed before it; keep that order.
    AlarmNotifier notifier(store.get());
    notifier.notify(silence("Studio A", true)); // queued before the start
    notifier.notify(silence("Studio A", false));
    notifier.start();
    // Both mails must arrive, including the events queued while no worker was running. The
    // subjects below then check that they went out in the order of notify().
    ASSERT_TRUE(server.waitForMessages(2, std::chrono::seconds(10)));
    notifier.stop();
    const auto messages = server.messages();
    EXPECT_EQ(messages[0].header("Subject"), "[ALARM] Vexmora Logger: Studio A - silence");
    EXPECT_EQ(messages[1].header("Subject"), "[OK RESOLVED] Vexmora Logger: Studio A - silence");
    // The built-in sender.
    EXPECT_EQ(messages[0].mailFrom, "vexmora-logger@localhost");
}

TEST_F(AlarmNotifierIT, TheLastFailureIsKeptUntilAMailGoesOut)
{
    SmtpTestServer server;
    const std::string port = std::to_string(server.port());
    // The doubled backslashes leave the escapes \r\n in the JSON file, and parsing turns them into
    // a real line break within the recipient.
    auto store = storeWith("{\"emailEnabled\":true,\"smtp\":{\"host\":\"127.0.0.1\",\"port\":" + port
                           + ",\"to\":\"ops@example.test\\r\\nDATA\"}}");
    AlarmNotifier notifier(store.get());
    EXPECT_EQ(notifier.emailProblem(), "");
    notifier.start();
    notifier.notify(silence("Studio A", true));
    // The worker handles the event on its own thread, so the problem shows up some time after
    // notify() returns.
    ASSERT_TRUE(kit::waitUntil([&] { return !notifier.emailProblem().empty(); }));
    EXPECT_NE(notifier.emailProblem().find("smtp.to"), std::string::npos) << notifier.emailProblem();

    Poco::JSON::Object::Ptr fixed = new Poco::JSON::Object;
    Poco::JSON::Object::Ptr alarms = store->snapshot()->getObject("alarms");
    // getObject() returns a pointer to the nested object, so this change is seen through alarms
    // too. The update thus carries the complete section, with host and port kept and only the
    // recipient replaced.
    alarms->getObject("smtp")->set("to", std::string("ops@example.test"));
    fixed->set("alarms", alarms);
    store->update(fixed);
    // The same running notifier must use the new recipient; it is not restarted.
    notifier.notify(silence("Studio A", false));
    ASSERT_TRUE(server.waitForMessages(1, std::chrono::seconds(10)));
    // Waited for separately, since the server can have the message before the sender has finished
    // and the worker has cleared the problem.
    EXPECT_TRUE(kit::waitUntil([&] { return notifier.emailProblem().empty(); }));
    notifier.stop();
}

TEST_F(AlarmNotifierIT, NoMailWithoutTheSwitchTheRelayOrARecipient)
{
    SmtpTestServer server;
    const std::string port = std::to_string(server.port());
    // The cases are: switched off, no smtp section, smtp as a text instead of an object, and an
    // empty recipient. The plain literals are wrapped in std::string because all elements of the
    // braced list must have one type for the loop to compile.
    for (const std::string& alarms :
         {"{\"emailEnabled\":false,\"smtp\":{\"host\":\"127.0.0.1\",\"port\":" + port + ",\"to\":\"ops@example.test\"}}",
          std::string("{\"emailEnabled\":true}"), std::string("{\"emailEnabled\":true,\"smtp\":\"127.0.0.1\"}"),
          "{\"emailEnabled\":true,\"smtp\":{\"host\":\"127.0.0.1\",\"port\":" + port + ",\"to\":\"\"}}"}) {
        SCOPED_TRACE(alarms);
        auto store = storeWith(alarms);
        AlarmNotifier notifier(store.get());
        notifier.start();
        notifier.notify(silence("Studio A", true));
        // An empty queue shows that the worker has taken the event. Stopping earlier could leave
        // it unhandled, and the test would pass without having tried anything.
        ASSERT_TRUE(kit::waitUntil([&] { return notifier.pending().empty(); }));
        notifier.stop();
    }
    EXPECT_TRUE(server.commands().empty());
    // Missing mail settings are not a failure: the event is passed over without a "Failed to send
    // alarm email" warning.
    EXPECT_EQ(log.count("alarm email"), 0u);
}

} // namespace
