#include "remote/WebSocketHandler.h"

#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>

WebSocketHandler::WebSocketHandler(AudioEngine* e, SettingsStore* s, EventBus* b, Poco::Logger& log)
    : engine(e)
    , settings(s)
    , eventBus(b)
    , logger(log)
{
}

void WebSocketHandler::handleRequest(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response)
{
    // The control actions come with the control-port issue; until then sessions are refused.
    response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_SERVICE_UNAVAILABLE);
    response.setContentType("application/json");
    response.send() << "{\"error\":\"WebSocket control is not available yet\",\"ok\":false}";
}

WsControlFactory::WsControlFactory(AudioEngine* e, SettingsStore* s, EventBus* b)
    : engine(e)
    , settings(s)
    , eventBus(b)
{
}

Poco::Net::HTTPRequestHandler* WsControlFactory::createRequestHandler(const Poco::Net::HTTPServerRequest&)
{
    return new WebSocketHandler(engine, settings, eventBus, Poco::Logger::get("WebSocketHandler"));
}
