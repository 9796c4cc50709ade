#pragma once
#include "core/OwnPortGuard.h"
#include "core/AlarmEvent.h"

#include <Poco/JSON/Object.h>
#include <Poco/Logger.h>

#include <chrono>
#include <string>

// One alarm transition as an e-mail through an SMTP relay. The relay's settings are the
// "smtp" object of the alarm settings: host, port, user, password, from, to.
namespace alarmmail {

// Why `address` cannot serve as the mail's recipient (or, with `sender`, as its sender, which
// may also be written "Display Name <address>"); empty when it can. A line break or any other
// control character, a space or one of <>()[],;:\" inside the address, or more than 254
// bytes are refused: each would let the text change the SMTP commands or the headers.
std::string addressProblem(const std::string& address, bool sender);

// "[ALARM] Vexmora Logger: <name> - <type>", or "[OK RESOLVED] ..." for a cleared alarm; not
// yet word-encoded. Line breaks and other control characters of the texts become spaces,
// so the subject stays one header line.
std::string subject(const AlarmEvent& event);
// The text of the mail, lines ended by LF; the time is the alarm's own, in UTC. Each text of
// the event stays on its own line (control characters become spaces).
std::string body(const AlarmEvent& event);

// Sends the mail and logs the outcome on `logger`; never throws. Returns why it failed, or
// the empty text when it was sent or there was nothing to send (no recipient). Each network
// step (connect, send, receive) may take up to `timeout`. When the relay offers STARTTLS the
// dialogue switches to TLS (the relay's certificate verified against the system's trust
// store, for the host name of the settings) before any credential is sent; a failed switch
// ends the attempt rather than falling back to plain text. A login goes only over TLS,
// or in plain text to a relay on this machine's loopback.
// The sender and recipient are checked again before the dialogue, and the message goes out
// with CRLF line ends only and every line that begins with "." doubled, so no text of the
// alarm can end the message early or add a command. A relay that `guard` refuses (the
// logger's own web or control port) gets not even a greeting: the connection closes first.
std::string send(const AlarmEvent& event, const Poco::JSON::Object& smtp, Poco::Logger& logger,
                 std::chrono::milliseconds timeout, const OwnPortGuard& guard);

} // namespace alarmmail
