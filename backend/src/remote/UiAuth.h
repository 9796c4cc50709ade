#pragma once
#include "remote/LocalRequestPolicy.h"
#include "remote/LoginThrottle.h"
#include "remote/PasswordStore.h"
#include "remote/SessionTable.h"

#include <Poco/Logger.h>

#include <string>

namespace Poco::Net {
class HTTPServerRequest;
}

// The UI login state of the web port: one password for the whole installation, the sessions
// a login hands out, the throttle of the login handler and the policy that tells local
// requests apart. The service creates it, loads it before the web port starts and hands it
// to the router through the AppContext; it outlives every request. Any thread; each part
// keeps its own lock and no lock is held while another part is asked. Logs on "UiAuth".
class UiAuth {
public:
    // The sessions beside the password file, kept across restarts.
    static constexpr const char* sessionsFileName = "ui_sessions.dat";

    // Starts from the password file's record, the sessions kept beside it that were opened
    // under that password and have not expired, and no throttle count.
    void load(const std::string& passwordFilePath);

    // The login gate: a local request (as the router's one question to the policy
    // answered), or a known session cookie while a password is set.
    bool isAuthorized(const Poco::Net::HTTPServerRequest& request, bool local) const;

    // Sets a new password (the empty text clears it); when the record changed, every
    // session ends (also when persisting failed: the new record holds in memory).
    bool setPassword(const std::string& newPassword);

    PasswordStore& passwords() { return passwordStore; }
    const PasswordStore& passwords() const { return passwordStore; }
    SessionTable& sessions() { return sessionTable; }
    LoginThrottle& throttle() { return loginThrottle; }
    const LocalRequestPolicy& policy() const { return localPolicy; }

    static Poco::Logger& logger();

private:
    PasswordStore passwordStore;
    SessionTable sessionTable;
    LoginThrottle loginThrottle;
    const LocalRequestPolicy localPolicy;
};
