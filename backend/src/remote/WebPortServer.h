#pragma once
#include "platform/GuardedListener.h"
#include "remote/AppContext.h"

#include <Poco/AutoPtr.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/ThreadPool.h>

#include <memory>

// The web port's server shape: at most 32 handler threads and 100 queued connections, a
// 10-second socket time-out, and a pool of 4 to 32 threads whose idle threads end after
// 60 s. Long answers (event streams, live audio, previews) hold a pool thread for their
// whole duration; together they get at most half the threads.
constexpr unsigned webPortMaxThreads = 32;
constexpr unsigned webPortLongAnswers = webPortMaxThreads / 2;

Poco::AutoPtr<Poco::Net::HTTPServerParams> webPortServerParams();
std::unique_ptr<Poco::ThreadPool> makeWebPortThreadPool();

// The listening socket's limits: the head of a request within 10 s of its first byte and at
// most 32 KiB, and at most half the threads' worth of connections per client address (but
// the machine's own), so slow or greedy clients leave the port to the others.
platform::GuardedListener::Limits webPortListenerLimits();

// The web port's server on a bound guarded listener, with the router over `context`; not
// started yet. The pool must outlive it.
std::unique_ptr<Poco::Net::HTTPServer> makeWebPortServer(const AppContext& context, Poco::ThreadPool& pool,
                                                         const platform::GuardedListener& socket);
