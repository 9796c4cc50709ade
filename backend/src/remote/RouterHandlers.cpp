/*
 * Holds the router's own answers and the wrapper that runs around a handler. RequestScopeHandler
 * sets the framing headers, runs the handler, then decides from the state of the body whether the
 * connection may carry another request. The other handlers build small JSON answers without
 * looking at the request, except ApiNotFoundHandler, which reads the body to its end and so lets
 * the wrapper keep the connection.
 */
#include "remote/RouterHandlers.h"

#include "core/SettingsStore.h"
#include "platform/GuardedConnection.h"
#include "remote/ApiFrame.h"

#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerResponse.h>

using Poco::Net::HTTPResponse;

namespace {

// eof() turns true only once a read has run into the end. A handler that reads exactly the
// declared length and stops there still counts as leaving the body unread, which costs the
// connection but never mixes two requests.
bool bodyLeftUnread(Poco::Net::HTTPServerRequest& request)
{
    const bool hasBody = (request.hasContentLength() && request.getContentLength64() > 0)
        || request.getChunkedTransferEncoding();
    return hasBody && !request.stream().eof();
}

} // namespace

RequestScopeHandler::RequestScopeHandler(Poco::Net::HTTPRequestHandler* h, std::vector<LongAnswerSlots::Ticket> t,
                                         bool anywhere)
    : owned(h)
    , handler(h)
    , tickets(std::move(t))
    , framedAnywhere(anywhere)
{
}

// owned stays null here, so destroying this object leaves the shared handler alive; handler is the
// pointer used in both cases.
RequestScopeHandler::RequestScopeHandler(Poco::Net::HTTPRequestHandler& shared, bool anywhere)
    : handler(&shared)
    , framedAnywhere(anywhere)
{
}

void RequestScopeHandler::handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response)
{
    // Set before the handler runs, because headers can no longer be added once it has started
    // sending its answer.
    if (!framedAnywhere) {
        response.set("Content-Security-Policy", "frame-ancestors 'self'");
        response.set("X-Frame-Options", "SAMEORIGIN"); // for browsers without frame-ancestors
    }
    handler->handleRequest(request, response);
    if (bodyLeftUnread(request))
        response.setKeepAlive(false); // read by the server after the handler, before the next request
    else if (auto* impl = dynamic_cast<Poco::Net::HTTPServerRequestImpl*>(&request))
        platform::GuardedConnection::startNextRequest(impl->socket());
}

// Joins with "; " into one header, as set() replaces the old value: "frame-ancestors 'self'" and
// "sandbox" become "frame-ancestors 'self'; sandbox".
void addSecurityPolicy(Poco::Net::HTTPServerResponse& response, const std::string& directive)
{
    const std::string current = response.get("Content-Security-Policy", "");
    response.set("Content-Security-Policy", current.empty() ? directive : current + "; " + directive);
}

FixedJsonHandler::FixedJsonHandler(HTTPResponse::HTTPStatus s, std::string b, bool c)
    : status(s)
    , body(std::move(b))
    , closes(c)
{
}

void FixedJsonHandler::handleRequest(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response)
{
    // Must come before sendJson(), so that the header going out already announces the close.
    if (closes)
        response.setKeepAlive(false);
    sendJson(response, status, body);
}

UnauthorizedHandler::UnauthorizedHandler(bool passwordMissing)
    : FixedJsonHandler(passwordMissing ? HTTPResponse::HTTP_FORBIDDEN : HTTPResponse::HTTP_UNAUTHORIZED,
                       jsonError(passwordMissing ? "Set a password for LAN/WAN login" : "login required"))
{
}

void ApiNotFoundHandler::handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response)
{
    if (request.hasContentLength() || request.getChunkedTransferEncoding()) {
        std::istream& in = request.stream();
        char buf[16384];
        // Runs until a read comes up short or empty. Either sets the end-of-file state that
        // bodyLeftUnread() looks for afterwards.
        while (in.good()) {
            in.read(buf, sizeof buf);
            if (in.gcount() == 0)
                break;
        }
    }
    const std::string& target = request.getURI();
    std::string path = target.substr(0, target.find('?'));
    for (char& c : path)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e)
            c = '?';
    Poco::JSON::Object object;
    object.set("ok", false);
    object.set("error", "Unknown API route: " + path);
    object.set("hint", "The embed mode is /api?mode=archive or /api?mode=recording");
    const std::string body = toJsonText(object);
    response.setStatusAndReason(HTTPResponse::HTTP_NOT_FOUND);
    response.setContentType("application/json");
    response.sendBuffer(body.data(), body.size());
}

WsMovedHandler::WsMovedHandler(SettingsStore* s)
    : settings(s)
{
}

void WsMovedHandler::handleRequest(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response)
{
    // Without a settings store the answer names port 9264 and reports the API as enabled.
    const unsigned port = settings ? settings->wsPort() : 9264;
    const bool enabled = settings ? settings->wsEnabled() : true;
    Poco::JSON::Object object;
    object.set("error", "The WebSocket control API moved to its own port");
    object.set("wsPort", port);
    object.set("wsEnabled", enabled);
    object.set("hint", "Connect to ws://<host>:" + std::to_string(port)
                           + " instead. Configure the port under Configuration > System.");
    sendJson(response, HTTPResponse::HTTP_GONE, toJsonText(object));
}
