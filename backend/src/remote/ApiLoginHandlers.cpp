/*
 * Answers the four login requests of the web port: login state, login, logout and password change.
 * Each handler first fetches the shared login state through loginState; on null the 503 is already
 * sent and the handler just returns. Login and password change read a body of at most 4 KiB and
 * leave the password check to passesUnderThrottle, which also sends its own refusal, so a false
 * from it means that the request is answered. A login enters a random token in the session table
 * and gives it to the browser in the cookie logger_session, by which logout finds the session
 * again.
 */
#include "remote/ApiLoginHandlers.h"

#include "core/Log.h"
#include "core/TextUtil.h"
#include "remote/ApiFrame.h"
#include "remote/UiAuth.h"
#include "remote/RequestWarnings.h"

#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Timestamp.h>

#include <algorithm>

using Poco::Net::HTTPResponse;

namespace {

// Seven days (7 x 86400 s), counted from the login; used here for the cookie's expiry.
constexpr std::int64_t kSessionSeconds = 604800;
constexpr std::size_t minPasswordLength = 8;

// Characters of a UTF-8 text: every byte but continuation bytes.
std::size_t characterCount(const std::string& text)
{
    // Continuation bytes have the form 10xxxxxx. An "ä" is C3 A4: C3 & C0 is C0 and counts, A4 &
    // C0 is 80 and does not, which makes one character.
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string httpDate(const Poco::Timestamp& when)
{
    return Poco::DateTimeFormatter::format(when, Poco::DateTimeFormat::HTTP_FORMAT);
}

// The password member as text; nothing when it is absent or null.
std::optional<std::string> passwordMember(const Poco::JSON::Object::Ptr& body)
{
    // The null body of an unreadable request ends here too. An empty password still comes back as
    // a value, because to the password change it means "clear", not "missing".
    if (!body || !hasNonNullMember(*body, "password"))
        return std::nullopt;
    return memberText(*body, "password");
}

// Address with port, for log lines; a failure to read it gives "?" so that logging cannot break
// the answer.
std::string clientText(const Poco::Net::HTTPServerRequest& request)
{
    try {
        return request.clientAddress().toString();
    } catch (...) {
        return "?";
    }
}

// Address without the port, the key of the throttle: a client's next connection usually comes from
// another port and would otherwise count as a new client.
std::string clientHost(const Poco::Net::HTTPServerRequest& request)
{
    try {
        return request.clientAddress().host().toString();
    } catch (...) {
        return "?";
    }
}

// The answer to a wrong password and the start of its log line (the client follows).
struct Refusal {
    HTTPResponse::HTTPStatus status;
    std::string error;
    std::string logText;
};

// Checks a password of the client under the login throttle; otherwise answers the refusal:
// 429 with the throttle's text and a Retry-After of the seconds to wait, or `wrong` (each
// wrong one counts for the client and for all clients together).
bool passesUnderThrottle(UiAuth& auth, const Poco::Net::HTTPServerRequest& request,
                         Poco::Net::HTTPServerResponse& response, const std::string& password, const Refusal& wrong,
                         Poco::Logger& logger)
{
    const std::string client = clientHost(request);
    std::int64_t waitMs = 0;
    // Asked before the password is looked at, so while a client has to wait even the right
    // password gets 429. A wait of 1500 ms gives (1500 + 999) / 1000 = 2 s; a wait of 0 gives 0
    // and is raised to 1.
    if (const std::string refusal = auth.throttle().admit(client, &waitMs); !refusal.empty()) {
        // Whole seconds, rounded up, so that a client that waits them gets through.
        response.set("Retry-After", std::to_string(std::max<std::int64_t>(1, (waitMs + 999) / 1000)));
        sendJson(response, HTTPResponse::HTTP_TOO_MANY_REQUESTS, jsonError(refusal));
        return false;
    }
    if (!auth.passwords().checkPassword(password)) {
        auth.throttle().failed(client);
        LOG_WARNING(logger, wrong.logText + clientText(request));
        sendJson(response, wrong.status, jsonError(wrong.error));
        return false;
    }
    // An admitted try is reported back once its password is checked, as failed above or as
    // succeeded here.
    auth.throttle().succeeded(client);
    return true;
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
    // True for a remote client while no password is set: ApiLoginHandler would answer it 403
    // whatever it sends.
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
        // A body that is missing, not JSON or without a password goes on as the empty text, and
        // the password check decides on it.
        password = passwordMember(readJsonBody(request, maxLoginBody, &oversized)).value_or(std::string());
    } catch (const std::exception& e) {
        requestWarning(request, logger, "login body parse failed: " + exceptionText(e));
    }
    // Needed before the check: an oversized body has also left the password empty and would
    // otherwise be treated as a login try.
    if (oversized) {
        sendJson(response, HTTPResponse::HTTP_REQUEST_ENTITY_TOO_LARGE, jsonError(bodyTooLarge(maxLoginBody)));
        return;
    }
    // Stands before the throttle, so this refusal is not counted as a wrong password. A local
    // client passes even when no password is set.
    if (!auth->policy().isLocalRequest(request) && !auth->passwords().hasPassword()) {
        sendJson(response, HTTPResponse::HTTP_FORBIDDEN, jsonError("Set a password for LAN/WAN login"));
        return;
    }
    if (!passesUnderThrottle(*auth, request, response, password,
                             {HTTPResponse::HTTP_UNAUTHORIZED, "wrong password", "failed UI login from "}, logger))
        return;
    const std::string first = PasswordStore::randomToken();
    const std::string second = PasswordStore::randomToken();
    // An empty token means that no random text could be made. Tested before the two are joined, so
    // that no session starts with half a token or none.
    if (first.empty() || second.empty()) {
        sendJson(response, HTTPResponse::HTTP_INTERNAL_SERVER_ERROR, jsonError("could not create session"));
        return;
    }
    const std::string token = first + second;
    // Entered before the answer leaves, so the token is already known when the browser first sends
    // it back.
    auth->sessions().add(token);
    try {
        Poco::Timestamp expires;
        // The timestamp starts at the present moment: a login on Monday noon gives a cookie that
        // ends the next Monday noon.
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
    // A caller without a cookie has no session to end but still gets the clearing cookie and the
    // ok.
    if (!token.empty())
        auth->sessions().end(token);
    try {
        // An expiry of now makes the browser drop the cookie. Name and path must match those set
        // at login, or the browser would take it for a different cookie.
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
    Poco::JSON::Object::Ptr body;
    bool oversized = false;
    try {
        body = readJsonBody(request, maxLoginBody, &oversized);
    } catch (const std::exception& e) {
        sendJson(response, HTTPResponse::HTTP_BAD_REQUEST, jsonError(exceptionText(e)));
        return;
    }
    // Comes before the password test, since the body is null here as well and the client would get
    // the 400 for a missing password instead of the 413.
    if (oversized) {
        sendJson(response, HTTPResponse::HTTP_REQUEST_ENTITY_TOO_LARGE, jsonError(bodyTooLarge(maxLoginBody)));
        return;
    }
    const std::optional<std::string> password = passwordMember(body);
    if (!password) {
        sendJson(response, HTTPResponse::HTTP_BAD_REQUEST, jsonError("password required (empty string clears it)"));
        return;
    }
    const bool local = auth->policy().isLocalRequest(request);
    // Cleared, the password would leave every remote client, the caller included, locked out.
    if (password->empty() && !local) {
        sendJson(response, HTTPResponse::HTTP_FORBIDDEN,
                 jsonError("The password can be cleared only on the logger's own machine"));
        return;
    }
    // Characters count, not bytes: "ääää" has 8 bytes but 4 characters and is refused. The empty
    // text passes, and by now it can only come from a local client.
    if (!password->empty() && characterCount(*password) < minPasswordLength) {
        sendJson(response, HTTPResponse::HTTP_BAD_REQUEST,
                 jsonError("The password must have at least " + std::to_string(minPasswordLength) + " characters"));
        return;
    }
    // A session alone, perhaps one left open on a shared screen, may not take the login over.
    if (!local && auth->passwords().hasPassword()) {
        const Refusal wrong{HTTPResponse::HTTP_FORBIDDEN, "The current password is wrong",
                            "password change with a wrong current password from "};
        // The body cannot be null here, as a password was found in it. A missing currentPassword
        // is checked as the empty text and, if wrong, counts like a mistyped one.
        if (!passesUnderThrottle(*auth, request, response,
                                 memberText(*body, "currentPassword").value_or(std::string()), wrong, UiAuth::logger()))
            return;
    }
    // Last step, after every refusal, so that a refused request changes nothing.
    if (!auth->setPassword(*password)) {
        sendJson(response, HTTPResponse::HTTP_INTERNAL_SERVER_ERROR, jsonError("could not persist password"));
        return;
    }
    Poco::JSON::Object object;
    // Read again after the change: false once the password was cleared.
    object.set("loginRequired", auth->passwords().hasPassword());
    object.set("ok", true);
    sendJson(response, HTTPResponse::HTTP_OK, toJsonText(object));
}
