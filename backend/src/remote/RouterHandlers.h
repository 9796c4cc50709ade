#pragma once
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPResponse.h>

#include <string>

class SettingsStore;

// The answers that the router gives itself. Each handler serves one request on its pool
// thread and is destroyed by the HTTP server afterwards.

// A fixed JSON answer; the request body is not read.
class FixedJsonHandler : public Poco::Net::HTTPRequestHandler {
public:
    FixedJsonHandler(Poco::Net::HTTPResponse::HTTPStatus status, std::string body);
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

private:
    Poco::Net::HTTPResponse::HTTPStatus status;
    std::string body;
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
