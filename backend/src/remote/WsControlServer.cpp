/*
 * Builds what the WebSocket control port runs on: a thread pool, the limits of its guarded
 * listener and the HTTP server itself. The caller makes a listener from the limits, binds it,
 * passes it with the pool to makeWsControlServer and starts the result. One thread count goes into
 * the pool, the listener limits and the server parameters, so they agree on how many connections
 * can be handled at once.
 */
#include "remote/WsControlServer.h"

#include "remote/WebPortServer.h"

#include "remote/WebSocketHandler.h"
#include "remote/WsSessionSlot.h"

#include <Poco/Net/HTTPServerParams.h>

namespace {

constexpr int kThreads = wsSessionLimit + 4;

} // namespace

std::unique_ptr<Poco::ThreadPool> makeWsControlThreadPool()
{
    return std::make_unique<Poco::ThreadPool>(1, kThreads, 60);
}

platform::GuardedListener::Limits wsControlListenerLimits()
{
    platform::GuardedListener::Limits limits;
    limits.connection.maxHeadBytes = 8192;
    limits.connection.maxBufferedBody = 0;
    limits.connection.streamAfterRequest = true;
    limits.headTimeout = std::chrono::seconds(10);
    limits.connectionsPerClient = wsSessionLimit;
    limits.maxWaiting = 64;
    limits.serverThreads = kThreads;
    limits.loggerName = "WebSocketHandler";
    return limits;
}

std::unique_ptr<Poco::Net::HTTPServer> makeWsControlServer(AudioEngine* engine, SettingsStore* settings,
                                                           EventBus* eventBus, const LocalRequestPolicy& policy,
                                                           Poco::ThreadPool& pool,
                                                           const platform::GuardedListener& socket,
                                                           const WsSessionLimits& limits)
{
    Poco::AutoPtr<Poco::Net::HTTPServerParams> params(new Poco::Net::HTTPServerParams);
    params->setMaxQueued(16);
    params->setMaxThreads(kThreads);
    params->setTimeout(Poco::Timespan(10, 0));
    params->setThreadIdleTime(dispatcherIdleTime());
    // The server takes over the factory in a shared pointer and shares params by reference count;
    // the pool is only borrowed.
    auto server = std::make_unique<Poco::Net::HTTPServer>(new WsControlFactory(engine, settings, eventBus, policy, limits), pool,
                                                          socket, params);
    return server;
}
