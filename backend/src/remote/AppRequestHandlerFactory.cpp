#include "remote/AppRequestHandlerFactory.h"

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>

namespace {

// Until the web frame lands: the root answers with a small page, everything else is 404.
class PlaceholderHandler : public Poco::Net::HTTPRequestHandler {
public:
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override
    {
        if (request.getURI() == "/" || request.getURI() == "/index.html") {
            response.setContentType("text/html; charset=utf-8");
            response.send() << "<!doctype html><title>Vexmora Logger</title><h1>Vexmora Logger</h1>";
            return;
        }
        response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_NOT_FOUND);
        response.setContentType("application/json");
        response.send() << "{\"error\":\"Not found\",\"ok\":false}";
    }
};

} // namespace

AppRequestHandlerFactory::AppRequestHandlerFactory(const AppContext& context)
    : ctx(context)
    , logger(Poco::Logger::get("AppRequestHandlerFactory"))
{
}

Poco::Net::HTTPRequestHandler* AppRequestHandlerFactory::createRequestHandler(const Poco::Net::HTTPServerRequest&)
{
    return new PlaceholderHandler;
}
