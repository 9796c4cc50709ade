#pragma once
#include "remote/AppContext.h"

#include <Poco/Logger.h>
#include <Poco/Net/HTTPRequestHandler.h>

// The login API of the web port over the context's login state (UiAuth). Each handler
// serves one request on its pool thread. Answers are JSON; without a login state every one
// is 503.

// /api/me (outside the gate, any method): what the browser needs to choose its first screen.
class ApiMeHandler : public Poco::Net::HTTPRequestHandler {
public:
    explicit ApiMeHandler(const AppContext& context);
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

private:
    AppContext ctx;
};

// POST /api/login (outside the gate): checks the password under the throttle and hands out
// the session cookie (HttpOnly, SameSite=Lax). A remote client gets no cookie without the
// password, and none at all while no password is set.
class ApiLoginHandler : public Poco::Net::HTTPRequestHandler {
public:
    ApiLoginHandler(const AppContext& context, Poco::Logger& logger);
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

private:
    AppContext ctx;
    Poco::Logger& logger;
};

// POST /api/logout: ends the caller's session and clears its cookie.
class ApiLogoutHandler : public Poco::Net::HTTPRequestHandler {
public:
    explicit ApiLogoutHandler(const AppContext& context);
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

private:
    AppContext ctx;
};

// POST /api/password {"password": new, "currentPassword": ...}: sets, changes or (with the
// empty text) clears the password; every session ends. A new password has at least 8
// characters. A remote session must give the current password (checked under the login
// throttle) and cannot clear it; this machine itself needs neither.
class ApiPasswordHandler : public Poco::Net::HTTPRequestHandler {
public:
    explicit ApiPasswordHandler(const AppContext& context);
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

private:
    AppContext ctx;
};
