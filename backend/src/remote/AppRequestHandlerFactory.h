#pragma once
#include "remote/AppContext.h"

#include <Poco/Logger.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>

// The router of the web port: one handler object per request, created on a pool thread.
// The web server owns it.
class AppRequestHandlerFactory : public Poco::Net::HTTPRequestHandlerFactory {
public:
    explicit AppRequestHandlerFactory(const AppContext& context);

    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest& request) override;

private:
    AppContext ctx;
    Poco::Logger& logger;
};
