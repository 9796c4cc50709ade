#include "remote/ApiLoginHandlers.h"

#include "core/Log.h"
#include "core/TextUtil.h"
#include "remote/ApiFrame.h"
#include "remote/UiAuth.h"

#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Timestamp.h>

using Poco::Net::HTTPResponse;

namespace {

constexpr std::int64_t kSessionSeconds = 604800;

std::string httpDate(const Poco::Timestamp& when)
{
    return Poco::DateTimeFormatter::format(when, Poco::DateTimeFormat::HTTP_FORMAT);
}

// The password member as text; nothing when it is absent or null.
std::optional<std::string> passwordMember(const Poco::JSON::Object::Ptr& body)
{
    if (!body || !hasNonNullMember(*body, "password"))
        return std::nullopt;
    return memberText(*body, "password");
}

std::string clientText(const Poco::Net::HTTPServerRequest& request)
{
    try {
        return request.clientAddress().toString();
    } catch (...) {
        return "?";
    }
}

std::string clientHost(const Poco::Net::HTTPServerRequest& request)
{
    try {
        return request.clientAddress().host().toString();
    } catch (...) {
        return "?";
    }
}

// Answers 503 when there is no login state; otherwise it is handed back.
UiAuth* loginState(const AppContext& ctx, Poco::Net::HTTPServerResponse& response)
{
    if (!ctx.uiAuth)
        sendJson(response, HTTPResponse::HTTP_SERVICE_UNAVAILABLE, jsonError("Login state not available"));
    return ctx.uiAuth;
}

} // namespace

ApiMeHandler::ApiMeHandler(const AppContext& context)
    : ctx(context)
{
}

void ApiMeHandler::handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response)
{
    UiAuth* auth = loginState(ctx, response);
    if (!auth)
        return;
    const bool local = auth->policy().isLocalRequest(request);
    const bool password = auth->passwords().hasPassword();
    Poco::JSON::Object object;
    object.set("loginRequired", password);
    object.set("authed", auth->isAuthorized(request, local));
    object.set("local", local);
    object.set("needsPassword", !local && !password);
    object.set("defaultPassword", false);
    object.set("defaultPasswordActive", false);
    sendJson(response, HTTPResponse::HTTP_OK, toJsonText(object));
}

ApiLoginHandler::ApiLoginHandler(const AppContext& context, Poco::Logger& log)
    : ctx(context)
    , logger(log)
{
}

void ApiLoginHandler::handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response)
{
    UiAuth* auth = loginState(ctx, response);
    if (!auth)
        return;
    std::string password;
    bool oversized = false;
    try {
        password = passwordMember(readJsonBody(request, maxLoginBody, &oversized)).value_or(std::string());
    } catch (const std::exception& e) {
        LOG_WARNING(logger, "login body parse failed: " + exceptionText(e));
    }
    if (oversized) {
        sendJson(response, HTTPResponse::HTTP_REQUEST_ENTITY_TOO_LARGE, jsonError(bodyTooLarge(maxLoginBody)));
        return;
    }
    if (!auth->policy().isLocalRequest(request) && !auth->passwords().hasPassword()) {
        sendJson(response, HTTPResponse::HTTP_FORBIDDEN, jsonError("Set a password for LAN/WAN login"));
        return;
    }
    const std::string client = clientHost(request);
    if (const std::string refusal = auth->throttle().admit(client); !refusal.empty()) {
        sendJson(response, HTTPResponse::HTTP_TOO_MANY_REQUESTS, jsonError(refusal));
        return;
    }
    if (!auth->passwords().checkPassword(password)) {
        auth->throttle().failed();
        LOG_WARNING(logger, "failed UI login from " + clientText(request));
        sendJson(response, HTTPResponse::HTTP_UNAUTHORIZED, jsonError("wrong password"));
        return;
    }
    auth->throttle().succeeded(client);
    const std::string first = PasswordStore::randomToken();
    const std::string second = PasswordStore::randomToken();
    if (first.empty() || second.empty()) {
        sendJson(response, HTTPResponse::HTTP_INTERNAL_SERVER_ERROR, jsonError("could not create session"));
        return;
    }
    const std::string token = first + second;
    auth->sessions().add(token);
    try {
        Poco::Timestamp expires;
        expires += Poco::Timespan(kSessionSeconds, 0);
        response.add("Set-Cookie",
                     "logger_session=" + token + "; path=/; expires=" + httpDate(expires) + "; SameSite=Lax; HttpOnly");
    } catch (const std::exception& e) {
        LOG_WARNING(logger, "set-cookie failed: " + exceptionText(e));
    }
    sendOk(response);
}

ApiLogoutHandler::ApiLogoutHandler(const AppContext& context)
    : ctx(context)
{
}

void ApiLogoutHandler::handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response)
{
    UiAuth* auth = loginState(ctx, response);
    if (!auth)
        return;
    const std::string token = SessionTable::cookieOf(request);
    if (!token.empty())
        auth->sessions().end(token);
    try {
        response.add("Set-Cookie", "logger_session=; path=/; expires=" + httpDate(Poco::Timestamp()));
    } catch (...) {
    }
    sendOk(response);
}

ApiPasswordHandler::ApiPasswordHandler(const AppContext& context)
    : ctx(context)
{
}

void ApiPasswordHandler::handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response)
{
    UiAuth* auth = loginState(ctx, response);
    if (!auth)
        return;
    std::optional<std::string> password;
    bool oversized = false;
    try {
        password = passwordMember(readJsonBody(request, maxLoginBody, &oversized));
    } catch (const std::exception& e) {
        sendJson(response, HTTPResponse::HTTP_BAD_REQUEST, jsonError(exceptionText(e)));
        return;
    }
    if (oversized) {
        sendJson(response, HTTPResponse::HTTP_REQUEST_ENTITY_TOO_LARGE, jsonError(bodyTooLarge(maxLoginBody)));
        return;
    }
    if (!password) {
        sendJson(response, HTTPResponse::HTTP_BAD_REQUEST, jsonError("password required (empty string clears it)"));
        return;
    }
    if (!auth->setPassword(*password)) {
        sendJson(response, HTTPResponse::HTTP_INTERNAL_SERVER_ERROR, jsonError("could not persist password"));
        return;
    }
    Poco::JSON::Object object;
    object.set("loginRequired", auth->passwords().hasPassword());
    object.set("ok", true);
    sendJson(response, HTTPResponse::HTTP_OK, toJsonText(object));
}
