#pragma once
#include <Poco/Logger.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>

class AudioEngine;
class SettingsStore;
class EventBus;

// One session of the WebSocket control port.
class WebSocketHandler : public Poco::Net::HTTPRequestHandler {
public:
    WebSocketHandler(AudioEngine* engine, SettingsStore* settings, EventBus* eventBus, Poco::Logger& logger);
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

private:
    AudioEngine* engine;
    SettingsStore* settings;
    EventBus* eventBus;
    Poco::Logger& logger;
};

// The factory of the WebSocket control server (which owns it): a new handler per request.
class WsControlFactory : public Poco::Net::HTTPRequestHandlerFactory {
public:
    WsControlFactory(AudioEngine* engine, SettingsStore* settings, EventBus* eventBus);
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest& request) override;

private:
    AudioEngine* engine;
    SettingsStore* settings;
    EventBus* eventBus;
};
