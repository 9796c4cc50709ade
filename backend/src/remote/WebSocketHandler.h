#pragma once
#include "core/LogRateLimit.h"
#include "remote/LoginThrottle.h"
#include "platform/ClientSlots.h"

#include <Poco/JSON/Object.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>

#include <atomic>
#include <chrono>
#include <string>

class AudioEngine;
class SettingsStore;
class EventBus;
class LocalRequestPolicy;

namespace Poco::Net {
class WebSocket;
}

// How long a session may go without a frame from its client (a ping counts) before it is
// closed, and how many sessions one client address may hold at once (the machine itself,
// 127.0.0.1 and ::1, where a reverse proxy connects from, up to the total), so that neither
// forgotten nor greedy clients keep the others out.
struct WsSessionLimits {
    std::chrono::milliseconds idle{120000};
    unsigned perClient = 4;
};

// What the sessions of one control port share: their limits, the sessions each client
// address holds, the limit on refusal lines and whether the unreadable stored token was
// reported already.
struct WsControlShared {
    explicit WsControlShared(const WsSessionLimits& limits)
        : limits(limits)
        , perClient(limits.perClient, {"127.0.0.1", "::1"})
    {
    }

    const WsSessionLimits limits;
    platform::ClientSlots perClient;
    // Token guesses are slowed down per address as password guesses are at the login.
    LoginThrottle tokenGuesses;
    LogRateLimit refusals;
    std::atomic<bool> unreadableTokenLogged{false};
};

// One session of the WebSocket control port, on a pool thread of the control server for
// its whole length: the gate (no Origin; the token, or a peer on this machine when none is
// set; a free session slot, within the client address's share), the handshake, then one JSON
// reply per JSON message until the client closes, stays silent for the idle time, a protocol
// error or shutdown. The engine, settings and shared state are not
// owned; the service keeps them alive until the control server has stopped.
class WebSocketHandler : public Poco::Net::HTTPRequestHandler {
public:
    WebSocketHandler(AudioEngine* engine, SettingsStore* settings, EventBus* eventBus,
                     const LocalRequestPolicy& policy, WsControlShared& shared, Poco::Logger& logger);
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

    // The reply to one message text (a JSON object with "action" and "channel").
    std::string reply(const std::string& message);

private:
    // The gate before the handshake; answers the refusal and returns false for a request
    // that may not open a session.
    bool admitted(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response);
    void refuse(Poco::Net::HTTPServerResponse& response, int status, const std::string& reason,
                const std::string& why, const std::string& client);
    void session(Poco::Net::WebSocket& ws, const std::string& client);
    void carryOut(const std::string& action, const std::string& channel, Poco::JSON::Object& answer);
    bool start(const std::string& channel, std::string* error);

    AudioEngine* engine;
    SettingsStore* settings;
    EventBus* eventBus; // handed on by the factory; sessions send no events
    const LocalRequestPolicy& policy;
    WsControlShared& shared;
    Poco::Logger& logger;
};

// The factory of the WebSocket control server (which owns it): a new handler per request,
// whatever its path and method. Called on the server's accept thread.
class WsControlFactory : public Poco::Net::HTTPRequestHandlerFactory {
public:
    // The policy tells this machine's clients apart; it outlives the factory.
    WsControlFactory(AudioEngine* engine, SettingsStore* settings, EventBus* eventBus,
                     const LocalRequestPolicy& policy, const WsSessionLimits& limits);
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest& request) override;

private:
    AudioEngine* engine;
    SettingsStore* settings;
    EventBus* eventBus;
    const LocalRequestPolicy& policy;
    WsControlShared shared;
};
