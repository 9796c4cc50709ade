/*
 * Combines password, sessions and login throttle into the access decision for web requests.
 * Sessions are tied to a tag made from the password record, so loading and changing the password
 * both pass the current tag on to the session table.
 */
#include "remote/UiAuth.h"

#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Path.h>

void UiAuth::load(const std::string& passwordFilePath)
{
    // The password must be loaded first, because the session table is opened with the tag of its
    // record.
    passwordStore.load(passwordFilePath);
    // Without a password file there is no data folder: the sessions stay in memory.
    sessionTable.open(passwordFilePath.empty() ? std::string()
                                               : Poco::Path(passwordFilePath).setFileName(sessionsFileName).toString(),
                      SessionTable::tagOf(passwordStore.record()));
    loginThrottle.clear();
}

bool UiAuth::isAuthorized(const Poco::Net::HTTPServerRequest& request, bool local) const
{
    if (local)
        return true;
    // Without a password no remote request gets in, whatever cookie it carries.
    if (!passwordStore.hasPassword())
        return false;
    const std::string token = SessionTable::cookieOf(request);
    return !token.empty() && sessionTable.has(token);
}

bool UiAuth::setPassword(const std::string& newPassword)
{
    const std::string before = passwordStore.record();
    const bool ok = passwordStore.setPassword(newPassword);
    if (ok || passwordStore.record() != before)
        sessionTable.endAll(SessionTable::tagOf(passwordStore.record()));
    return ok;
}

Poco::Logger& UiAuth::logger()
{
    return Poco::Logger::get("UiAuth");
}
