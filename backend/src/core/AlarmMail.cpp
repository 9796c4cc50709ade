#include "core/AlarmMail.h"

#include "core/Log.h"
#include "core/TextUtil.h"
#include "platform/TlsClientContext.h"

#include <Poco/DateTimeFormatter.h>
#include <Poco/Environment.h>
#include <Poco/Net/MailMessage.h>
#include <Poco/Net/MailRecipient.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SecureSMTPClientSession.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/String.h>
#include <Poco/Timestamp.h>

#include <cstdio>
#include <set>
#include <sstream>

namespace alarmmail {

namespace {

const char* const defaultSender = "vexmora-logger@localhost";

// A member of the settings; absent, null or not convertible gives the default.
template <typename T>
T setting(const Poco::JSON::Object& o, const std::string& key, const T& fallback)
{
    try {
        if (!o.has(key) || o.isNull(key))
            return fallback;
        return o.getValue<T>(key);
    } catch (const Poco::Exception&) {
        return fallback;
    }
}

// The framework's SMTP session with the steps it keeps to itself: the EHLO answer (to see
// whether the relay offers STARTTLS), the switch to TLS for the configured host name (the
// framework's own switch checks the certificate against the peer's address instead), and
// AUTH LOGIN without a second greeting.
class Session : public Poco::Net::SecureSMTPClientSession {
public:
    using Poco::Net::SecureSMTPClientSession::SecureSMTPClientSession;

    // Reads the greeting when not done yet; EHLO, or HELO when EHLO is refused for good.
    // Returns the server's answer.
    std::string greet(const std::string& clientName)
    {
        std::string response;
        login(clientName, response);
        return response;
    }

    void switchToTls(const std::string& peerHost, std::chrono::milliseconds timeout)
    {
        std::string response;
        const int status = sendCommand("STARTTLS", response);
        if (!isPositiveCompletion(status))
            throw Poco::Net::SMTPException("STARTTLS failed", response, status);
        Poco::Net::SecureStreamSocket tls =
            Poco::Net::SecureStreamSocket::attach(socket(), peerHost, platform::makeTlsClientContext());
        const Poco::Timespan span(static_cast<long>(timeout.count() / 1000), static_cast<long>(timeout.count() % 1000) * 1000);
        tls.setSendTimeout(span);
        tls.setReceiveTimeout(span);
        socket() = tls;
    }

    void authLogin(const std::string& user, const std::string& password) { loginUsingLogin(user, password); }

    // MAIL FROM, RCPT TO and DATA, then the message as it is to go over the wire.
    void transfer(const std::string& from, const std::string& to, const std::string& data)
    {
        sendAddresses(from, Recipients{to});
        sendData();
        std::istringstream in(data);
        sendMessage(in);
    }
};

bool isControl(unsigned char c)
{
    return c < 0x20 || c == 0x7F;
}

// "<what> contains a line break" (or "a control character"), or the empty text.
std::string controlProblem(const std::string& text, const char* what)
{
    if (text.find_first_of("\r\n") != std::string::npos)
        return std::string(what) + " contains a line break";
    for (char c : text) {
        if (isControl(static_cast<unsigned char>(c)))
            return std::string(what) + " contains a control character";
    }
    return std::string();
}

// A text of the alarm on one line: each control character (CR and LF among them) becomes a
// space.
std::string oneLine(std::string text)
{
    for (char& c : text) {
        if (isControl(static_cast<unsigned char>(c)))
            c = ' ';
    }
    return text;
}

// The message with every line ended by CRLF (a lone CR or LF counts as a line end), the last
// line too: a relay that took a lone LF for a line end could otherwise read a "." line of
// the text as the end of the message. The framework's mail stream then doubles every "." that
// begins a line.
std::string crlfLines(const std::string& message)
{
    std::string out;
    out.reserve(message.size() + message.size() / 32 + 2);
    bool lineStart = true;
    for (std::size_t i = 0; i < message.size(); ++i) {
        const char c = message[i];
        if (c == '\r' || c == '\n') {
            if (c == '\r' && i + 1 < message.size() && message[i + 1] == '\n')
                ++i;
            out += "\r\n";
            lineStart = true;
            continue;
        }
        out += c;
        lineStart = false;
    }
    if (!lineStart)
        out += "\r\n";
    return out;
}

// The name this machine greets the relay with; "localhost" when the system's name is no
// plain host name.
std::string greetingName()
{
    const std::string name = Poco::Environment::nodeName();
    const bool plain = !name.empty() && name.size() <= 253
        && name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") == std::string::npos;
    return plain ? name : "localhost";
}

// The address inside "Display Name <address>", or the whole text.
std::string envelopeAddress(const std::string& sender)
{
    const std::size_t open = sender.find('<');
    if (open == std::string::npos)
        return sender;
    return sender.substr(open + 1, sender.size() - open - 2);
}

bool offersStartTls(const std::string& ehloAnswer)
{
    // One extension per line: "250-STARTTLS" or "250 STARTTLS".
    const std::string upper = Poco::toUpper(ehloAnswer);
    for (std::size_t at = upper.find("STARTTLS"); at != std::string::npos; at = upper.find("STARTTLS", at + 1)) {
        const bool startsLine = at >= 4 && (upper[at - 1] == '-' || upper[at - 1] == ' ');
        const std::size_t end = at + 8;
        const bool endsLine = end == upper.size() || upper[end] == '\r' || upper[end] == '\n' || upper[end] == ' ';
        if (startsLine && endsLine)
            return true;
    }
    return false;
}

Poco::Timestamp alarmTime(const AlarmEvent& event)
{
    return Poco::Timestamp(static_cast<Poco::Timestamp::TimeVal>(event.timestamp) * 1000);
}

} // namespace

std::string addressProblem(const std::string& address, bool sender)
{
    const std::size_t open = address.find('<');
    if (sender && open != std::string::npos) {
        const std::string display = address.substr(0, open);
        if (address.back() != '>' || address.find('>') != address.size() - 1)
            return "the address in \"Name <address>\" must end the text with \">\"";
        if (const std::string why = controlProblem(display, "the name"); !why.empty())
            return why;
        const std::string inner = address.substr(open + 1, address.size() - open - 2);
        return inner.empty() ? "the address between < and > is empty" : addressProblem(inner, false);
    }
    if (address.size() > 254)
        return "the address is longer than 254 bytes";
    if (const std::string why = controlProblem(address, "the address"); !why.empty())
        return why;
    if (address.find_first_of(" <>()[],;:\\\"") != std::string::npos)
        return "the address contains a space or one of <>()[],;:\\\"";
    return std::string();
}

std::string subject(const AlarmEvent& event)
{
    return oneLine(std::string(event.active ? "[ALARM]" : "[OK RESOLVED]") + " Vexmora Logger: " + event.channelName
                   + " - " + event.alarmType);
}

std::string body(const AlarmEvent& event)
{
    char level[64];
    std::snprintf(level, sizeof level, "%.6f", event.levelDb);
    return "Vexmora Broadcast Logger Alarm Notification\n"
           "\n"
           "Status: "
           + std::string(event.active ? "ACTIVE (ALARM)" : "RESOLVED (NORMAL)") + "\n"
           + "Channel: " + oneLine(event.channelName) + " (" + oneLine(event.channelId) + ")\n"
           + "Alarm Type: " + oneLine(event.alarmType) + "\n"
           + "Details: " + oneLine(event.details) + "\n"
           + "Level: " + level + " dBFS\n"
           + "Timestamp: " + Poco::DateTimeFormatter::format(alarmTime(event), "%Y-%m-%d %H:%M:%S") + "\n";
}

std::string send(const AlarmEvent& event, const Poco::JSON::Object& smtp, Poco::Logger& logger,
                 std::chrono::milliseconds timeout, const OwnPortGuard& guard)
{
    std::string problem;
    try {
        const std::string host = setting<std::string>(smtp, "host", "localhost");
        const auto port = static_cast<Poco::UInt16>(setting<int>(smtp, "port", 25));
        const std::string user = setting<std::string>(smtp, "user", "");
        const std::string password = setting<std::string>(smtp, "password", "");
        std::string from = setting<std::string>(smtp, "from", defaultSender);
        const std::string to = setting<std::string>(smtp, "to", "");
        if (to.empty())
            return std::string();
        if (from.empty())
            from = defaultSender;
        // The settings API refuses such addresses; a hand-edited file must not get them onto
        // the wire either.
        if (const std::string why = addressProblem(to, false); !why.empty())
            throw Poco::InvalidArgumentException("The recipient (smtp.to) cannot be used: " + why);
        if (const std::string why = addressProblem(from, true); !why.empty())
            throw Poco::InvalidArgumentException("The sender (smtp.from) cannot be used: " + why);

        Poco::Net::MailMessage message;
        message.setSender(from);
        message.addRecipient(Poco::Net::MailRecipient(Poco::Net::MailRecipient::PRIMARY_RECIPIENT, to));
        message.setSubject(Poco::Net::MailMessage::encodeWord(subject(event), "UTF-8"));
        // Channel names may hold any letters; without a charset a reader would take them for ASCII.
        message.setContentType("text/plain; charset=UTF-8");
        message.setContent(body(event), Poco::Net::MailMessage::ENCODING_QUOTED_PRINTABLE);
        // The alarm's own time: a mail that waited in the queue still says when it happened.
        message.setDate(alarmTime(event));
        std::ostringstream composed;
        message.write(composed);

        const Poco::Timespan span(static_cast<long>(timeout.count() / 1000), static_cast<long>(timeout.count() % 1000) * 1000);
        Poco::Net::StreamSocket socket;
        socket.connect(Poco::Net::SocketAddress(host, port), span);
        // Judged on the address really connected to, so no second lookup can tell another story.
        if (const std::string own = guard.problem(socket.peerAddress()); !own.empty())
            throw Poco::Net::SMTPException("The relay " + host + " cannot be used: " + own);
        socket.setSendTimeout(span);
        socket.setReceiveTimeout(span);
        const bool loopback = socket.peerAddress().host().isLoopback();

        Session session(socket);
        session.setTimeout(span);
        const std::string clientName = greetingName();
        const std::string answer = session.greet(clientName);
        bool tls = false;
        if (offersStartTls(answer)) {
            session.switchToTls(host, timeout);
            session.greet(clientName);
            tls = true;
        }
        if (!user.empty()) {
            // A relay elsewhere that cannot encrypt would get the login in clear text.
            if (!tls && !loopback)
                throw Poco::Net::SMTPException("The relay " + host + " does not offer STARTTLS, so the SMTP login "
                                               "is not sent over the unencrypted connection");
            session.authLogin(user, password);
        }
        session.transfer(envelopeAddress(from), to, crlfLines(composed.str()));
        session.close();
        LOG_INFO(logger, "Alarm email sent to " + escapeForLog(to) + " for " + escapeForLog(event.channelId));
    } catch (const Poco::Net::SMTPException& e) {
        problem = "Failed to send alarm email (SMTP): " + escapeForLog(e.displayText());
    } catch (const Poco::Exception& e) {
        problem = "Failed to send alarm email: " + escapeForLog(e.displayText());
    } catch (const std::exception& e) {
        problem = "Failed to send alarm email: " + escapeForLog(e.what());
    }
    if (!problem.empty())
        LOG_WARNING(logger, problem);
    return problem;
}

} // namespace alarmmail
