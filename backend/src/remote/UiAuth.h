#pragma once
#include "remote/LoginThrottle.h"

#include <Poco/Logger.h>

#include <string>

namespace Poco::Net {
class HTTPRequest;
class HTTPServerRequest;
class IPAddress;
} // namespace Poco::Net

// The UI login: one password for the whole installation, stored only as a salted
// PBKDF2-HMAC-SHA-256 record in ui_password.dat, and the sessions that a login hands out,
// kept in memory only. Process-wide state behind one lock (the password file's path, the
// record and the session set); the login throttle has its own. Every operation may run on
// any thread and none throws.
//
// Loopback exemption: a client on this machine passes the login gate without a session, but
// only when its Host header names this machine (or it sends none); a browser page of
// another site that reaches us through a rebound DNS name counts as remote.
//
// Test setting: the environment variable VEXMORA_TEST_REMOTE_CLIENTS, a comma-separated
// list of IPv4 or IPv6 addresses, makes clients with those addresses count as remote even
// on a loopback address (tests bind their client to 127.0.0.2). It can only take the
// exemption away, never grant it; it is read once and logged as a warning.
namespace UiAuth {

// Remembers the file's path and reads its record; a missing file means no password.
// Starts from a clean state: no session and no throttle count.
void load(const std::string& passwordFilePath);

bool hasPassword();

// Sets a new password (the empty text clears it) and writes the record file (mode 0600,
// replaced atomically; deleted when cleared). Every session ends. False when hashing or
// persisting failed; after a failed persist the new state still holds in memory.
bool setPassword(const std::string& newPassword);

// Verifies against the stored record with its own salt and iteration count, outside the
// state's lock, comparing in constant time.
bool checkPassword(const std::string& password);

// 32 lower-case hexadecimal digits from a random UUID; empty on failure.
std::string randomToken();

// PBKDF2 with HMAC-SHA-256 and a 32-byte key, as 64 lower-case hexadecimal digits. The salt
// is used as the text it is. Throws std::runtime_error when the computation fails.
std::string pbkdf2Hex(const std::string& password, const std::string& salt, int iterations);

// "pbkdf2$<iterations>$<salt>$<hash>": iterations greater than 0 (its leading number),
// salt and hash non-empty; the hash ends at the first line feed.
bool parseRecord(const std::string& record, int& iterations, std::string& salt, std::string& hash);

// Sessions (tokens of a successful login).
void addSession(const std::string& token);
void endSession(const std::string& token);
bool hasSession(const std::string& token);

// The value of the request's first cookie "logger_session", empty when absent.
std::string sessionCookie(const Poco::Net::HTTPRequest& request);

// 127.0.0.0/8, ::1 and the IPv4-mapped form of a 127.x address.
bool isLoopbackAddress(const Poco::Net::IPAddress& address);
// Whether the TCP peer is on a loopback address (and not listed by the test setting).
bool isLoopbackClient(const Poco::Net::HTTPServerRequest& request);
// Whether a Host header (with or without a port) names this machine: localhost, a loopback
// address, the address the connection arrived at, or the machine's host name. An absent
// (empty) header passes: browsers always send one.
bool hostNamesThisMachine(const std::string& hostHeader, const Poco::Net::IPAddress& localAddress);
// The loopback exemption: a loopback client whose Host header names this machine.
bool isLocalRequest(const Poco::Net::HTTPServerRequest& request);

// The login gate: a local request, or a known session cookie while a password is set.
bool isAuthorized(const Poco::Net::HTTPServerRequest& request);

// Passes a request without Origin, or one whose Origin names the host and port of its Host
// header (the default port of the scheme may be left out on either side).
bool checkOrigin(const Poco::Net::HTTPRequest& request);

// Cuts a trailing ":80" or ":443" from a text longer than that suffix.
std::string stripDefaultPort(const std::string& host);

// The throttle of the login handler, shared by the whole process.
LoginThrottle& loginThrottle();

Poco::Logger& logger();

} // namespace UiAuth
