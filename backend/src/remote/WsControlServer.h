#pragma once
#include "platform/GuardedListener.h"
#include "remote/WebSocketHandler.h"

#include <Poco/Net/HTTPServer.h>
#include <Poco/ThreadPool.h>

#include <memory>

class AudioEngine;
class SettingsStore;
class EventBus;
class LocalRequestPolicy;

// The WebSocket control port's server shape: a handler thread for each of the 8 sessions and
// 4 more, so that a client beyond the sessions is answered 503 at once rather than queued
// behind them, and 16 queued connections, from a pool of 1 to 12 threads. A connection gets
// a thread only once its upgrade request has come (within 10 s, at most 8 KiB), so slow
// clients cannot hold the few threads.
std::unique_ptr<Poco::ThreadPool> makeWsControlThreadPool();
platform::GuardedListener::Limits wsControlListenerLimits();

// The control server on a bound guarded listener, with a WsControlFactory over the
// components and the local-request policy (not owned; they outlive the server) and the
// session limits; not started yet. The pool must outlive it.
std::unique_ptr<Poco::Net::HTTPServer> makeWsControlServer(AudioEngine* engine, SettingsStore* settings,
                                                           EventBus* eventBus, const LocalRequestPolicy& policy,
                                                           Poco::ThreadPool& pool,
                                                           const platform::GuardedListener& socket,
                                                           const WsSessionLimits& limits = WsSessionLimits());
