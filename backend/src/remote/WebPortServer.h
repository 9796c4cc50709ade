#pragma once
#include "platform/GuardedListener.h"
#include "remote/AppContext.h"

#include <Poco/AutoPtr.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/ThreadPool.h>

#include <memory>

// The web port's server shape: at most 32 handler threads and 100 queued connections, a
// 10-second socket time-out, its own limit on the warnings requests cause
// (RequestWarnings.h), and a pool of 4 to 32 threads whose idle threads end after 60 s. Long
// answers (event streams, live audio, previews) hold a pool thread for their whole
// duration; together they get at most half the threads.
constexpr unsigned webPortMaxThreads = 32;
constexpr unsigned webPortLongAnswers = webPortMaxThreads / 2;

Poco::AutoPtr<Poco::Net::HTTPServerParams> webPortServerParams();

// How long a server's dispatcher thread waits for its next connection before it looks again
// whether the server stopped (both servers). The framework's stop wakes only the threads
// that wait at that moment: one that was between two connections then waits out this time,
// and the shutdown joins it (its default, 10 s, held every restart up by as much).
Poco::Timespan dispatcherIdleTime();
std::unique_ptr<Poco::ThreadPool> makeWebPortThreadPool();

// Threads that only the machine itself, the login and logged-in clients' short requests get:
// however many requests others send, these stay free for the operators.
constexpr unsigned webPortReservedThreads = webPortMaxThreads / 4;

// The listening socket's limits: a connection gets a thread only once its request's head
// (at most 32 KiB, within 10 s of the accept or of the previous request's end) and up to
// 64 KiB of its body have arrived; at most half the threads' worth of connections per client
// address (but the machine's own) and 512 waiting in all, so slow or greedy clients leave the
// port to the others.
platform::GuardedListener::Limits webPortListenerLimits();

// The web port's server on a bound guarded listener, with the router over `context`; not
// started yet. The reserved threads go to requests from this machine (as the local-request
// policy tells them, and no proxy forwarded them), to the login, and to the short requests
// of a live session (not its downloads, exports and streams). The pool must outlive it.
std::unique_ptr<Poco::Net::HTTPServer> makeWebPortServer(const AppContext& context, Poco::ThreadPool& pool,
                                                         const platform::GuardedListener& socket);
