#pragma once
#include "remote/AppContext.h"

#include <Poco/Logger.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>

// The router of the web port. For every request, on the server's pool thread, it applies the
// login gate, refuses state-changing API requests sent by a page of another site, and
// creates one handler object (owned by the server) by the request path: the API routes,
// the router's own answers, or an embedded web file. It returns null, which the server
// answers with 501, for a path with ".." outside the API and when routing fails. Immutable
// after construction, so it takes no lock of its own. The web server owns it.
class AppRequestHandlerFactory : public Poco::Net::HTTPRequestHandlerFactory {
public:
    explicit AppRequestHandlerFactory(const AppContext& context);

    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest& request) override;

private:
    Poco::Net::HTTPRequestHandler* route(const Poco::Net::HTTPServerRequest& request, const std::string& path);

    AppContext ctx;
    Poco::Logger& logger;
};
