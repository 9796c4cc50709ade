#pragma once
#include "core/AlarmEvent.h"

#include <Poco/JSON/Object.h>
#include <Poco/Logger.h>

#include <chrono>
#include <string>

// One alarm transition as an e-mail through an SMTP relay. The relay's settings are the
// "smtp" object of the alarm settings: host, port, user, password, from, to.
namespace alarmmail {

// "[ALARM] Vexmora Logger: <name> - <type>", or "[OK RESOLVED] ..." for a cleared alarm; not
// yet word-encoded.
std::string subject(const AlarmEvent& event);
// The text of the mail, lines ended by LF; the time is the alarm's own, in UTC.
std::string body(const AlarmEvent& event);

// Sends the mail and logs the outcome on `logger`; never throws. Each network step (connect,
// send, receive) may take up to `timeout`. When the relay offers STARTTLS the dialogue
// switches to TLS (the relay's certificate verified against the system's trust store, for
// the host name of the settings) before any credential is sent; a failed switch ends the
// attempt rather than falling back to plain text.
void send(const AlarmEvent& event, const Poco::JSON::Object& smtp, Poco::Logger& logger,
          std::chrono::milliseconds timeout);

} // namespace alarmmail
