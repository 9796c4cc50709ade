#pragma once
#include "remote/LongAnswerSlots.h"

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPResponse.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

class SettingsStore;

// The answers that the router gives itself. Each handler serves one request on its pool
// thread and is destroyed by the HTTP server afterwards.

// The scope of every request the router hands a handler for: runs that handler, holds the
// long-answer tickets the request was admitted with (if any) until it ends, and leaves the
// connection fit for the next request. A body the handler left unread closes the connection
// after the answer, since its bytes would otherwise be read as the next request (one that no
// gate saw come from a browser page); otherwise the next request's head is guarded again.
//
// Every answer may be framed only by the UI's own pages, so that a page of another site
// cannot lay the UI under its own and turn a click into a stopped recording; with
// `framedAnywhere` (the read-only embedded archive page) any site may frame it.
class RequestScopeHandler : public Poco::Net::HTTPRequestHandler {
public:
    // Takes ownership of the handler.
    RequestScopeHandler(Poco::Net::HTTPRequestHandler* handler, std::vector<LongAnswerSlots::Ticket> tickets,
                        bool framedAnywhere = false);
    // Runs a handler that outlives it (made once, shared by every request of its route).
    RequestScopeHandler(Poco::Net::HTTPRequestHandler& shared, bool framedAnywhere);
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

private:
    std::unique_ptr<Poco::Net::HTTPRequestHandler> owned;
    Poco::Net::HTTPRequestHandler* handler;
    std::vector<LongAnswerSlots::Ticket> tickets;
    bool framedAnywhere;
};

// Adds a directive to the answer's Content-Security-Policy after the framing one that
// RequestScopeHandler set, so that a handler's own policy never drops it.
void addSecurityPolicy(Poco::Net::HTTPServerResponse& response, const std::string& directive);

// A fixed JSON answer; the request body is not read. With `closes` the connection ends after
// it (for a request whose framing cannot be trusted).
class FixedJsonHandler : public Poco::Net::HTTPRequestHandler {
public:
    FixedJsonHandler(Poco::Net::HTTPResponse::HTTPStatus status, std::string body, bool closes = false);
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

private:
    Poco::Net::HTTPResponse::HTTPStatus status;
    std::string body;
    bool closes;
};

// A request that the login gate refuses: 403 when a remote client meets an installation
// without a password (it cannot log in at all), otherwise 401.
class UnauthorizedHandler : public FixedJsonHandler {
public:
    explicit UnauthorizedHandler(bool passwordMissing);
};

// An unknown route under /api/: 404 naming the path (printable ASCII only), sent with a
// length after the body has been drained, so the connection can carry the next request.
class ApiNotFoundHandler : public Poco::Net::HTTPRequestHandler {
public:
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;
};

// The old address of the WebSocket control API: 410 with the port it moved to. The
// settings store is not owned and may be null.
class WsMovedHandler : public Poco::Net::HTTPRequestHandler {
public:
    explicit WsMovedHandler(SettingsStore* settings);
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

private:
    SettingsStore* settings;
};
