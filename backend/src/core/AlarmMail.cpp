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
};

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

std::string subject(const AlarmEvent& event)
{
    return std::string(event.active ? "[ALARM]" : "[OK RESOLVED]") + " Vexmora Logger: " + event.channelName + " - "
           + event.alarmType;
}

std::string body(const AlarmEvent& event)
{
    char level[64];
    std::snprintf(level, sizeof level, "%.6f", event.levelDb);
    return "Vexmora Broadcast Logger Alarm Notification\n"
           "\n"
           "Status: "
           + std::string(event.active ? "ACTIVE (ALARM)" : "RESOLVED (NORMAL)") + "\n"
           + "Channel: " + event.channelName + " (" + event.channelId + ")\n"
           + "Alarm Type: " + event.alarmType + "\n"
           + "Details: " + event.details + "\n"
           + "Level: " + level + " dBFS\n"
           + "Timestamp: " + Poco::DateTimeFormatter::format(alarmTime(event), "%Y-%m-%d %H:%M:%S") + "\n";
}

void send(const AlarmEvent& event, const Poco::JSON::Object& smtp, Poco::Logger& logger,
          std::chrono::milliseconds timeout)
{
    try {
        const std::string host = setting<std::string>(smtp, "host", "localhost");
        const auto port = static_cast<Poco::UInt16>(setting<int>(smtp, "port", 25));
        const std::string user = setting<std::string>(smtp, "user", "");
        const std::string password = setting<std::string>(smtp, "password", "");
        const std::string from = setting<std::string>(smtp, "from", defaultSender);
        const std::string to = setting<std::string>(smtp, "to", "");
        if (to.empty())
            return;

        Poco::Net::MailMessage message;
        message.setSender(from);
        message.addRecipient(Poco::Net::MailRecipient(Poco::Net::MailRecipient::PRIMARY_RECIPIENT, to));
        message.setSubject(Poco::Net::MailMessage::encodeWord(subject(event), "UTF-8"));
        // Channel names may hold any letters; without a charset a reader would take them for ASCII.
        message.setContentType("text/plain; charset=UTF-8");
        message.setContent(body(event), Poco::Net::MailMessage::ENCODING_QUOTED_PRINTABLE);
        // The alarm's own time: a mail that waited in the queue still says when it happened.
        message.setDate(alarmTime(event));

        const Poco::Timespan span(static_cast<long>(timeout.count() / 1000), static_cast<long>(timeout.count() % 1000) * 1000);
        Poco::Net::StreamSocket socket;
        socket.connect(Poco::Net::SocketAddress(host, port), span);
        socket.setSendTimeout(span);
        socket.setReceiveTimeout(span);

        Session session(socket);
        session.setTimeout(span);
        const std::string clientName = Poco::Environment::nodeName();
        const std::string answer = session.greet(clientName);
        if (offersStartTls(answer)) {
            session.switchToTls(host, timeout);
            session.greet(clientName);
        }
        if (!user.empty())
            session.authLogin(user, password);
        session.sendMessage(message);
        session.close();
        LOG_INFO(logger, "Alarm email sent to " + escapeForLog(to) + " for " + escapeForLog(event.channelId));
    } catch (const Poco::Net::SMTPException& e) {
        LOG_WARNING(logger, "Failed to send alarm email (SMTP): " + escapeForLog(e.displayText()));
    } catch (const Poco::Exception& e) {
        LOG_WARNING(logger, "Failed to send alarm email: " + escapeForLog(e.displayText()));
    } catch (const std::exception& e) {
        LOG_WARNING(logger, "Failed to send alarm email: " + escapeForLog(e.what()));
    }
}

} // namespace alarmmail
