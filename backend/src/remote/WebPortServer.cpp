/*
 * Builds the HTTP server of the web port: its thread pool, server parameters, listener limits and
 * the rule for the reserved threads. makeWebPortServer joins these on a pool and listener the
 * caller owns, then gives the listener a callback that judges a waiting request by its peer
 * address and raw head. The callback parses that head itself, because no handler has seen the
 * request yet.
 */
#include "remote/WebPortServer.h"

#include "remote/AppRequestHandlerFactory.h"
#include "remote/RequestWarnings.h"
#include "remote/UiAuth.h"

#include <Poco/Net/HTTPRequest.h>

#include <sstream>

namespace {

// Answers that hold their thread for as long as the client reads (files, exports, streams):
// a session's own count against its address's share like anyone's, or one operator's slow
// downloads would take the threads kept for the others.
constexpr const char* kLongRunningPrefixes[] = {
    "/api/audio/segment", "/api/video/segment", "/api/media/segment", "/api/export",
    "/api/events/stream", "/api/recording/monitor/audio", "/api/stream/",
};

// The query is cut off first and a prefix counts only at position 0: "/api/export?from=1" becomes
// "/api/export" and matches. Without a '?', find gives npos and substr keeps the whole target.
bool runsLong(const std::string& target)
{
    const std::string path = target.substr(0, target.find('?'));
    for (const char* prefix : kLongRunningPrefixes)
        if (path.rfind(prefix, 0) == 0)
            return true;
    return false;
}

// Whether a waiting request may use the threads kept for the operators: this machine's, the
// login, and a session holder's short requests.
bool mayUseReservedThreads(UiAuth* auth, const Poco::Net::SocketAddress& peer, const std::string& head)
{
    Poco::Net::HTTPRequest request;
    std::istringstream in(head);
    request.read(in);
    const bool loopback = auth ? auth->policy().isLoopbackPeer(peer.host())
                               : LocalRequestPolicy::isLoopbackAddress(peer.host());
    // A proxy on this machine connects from loopback on behalf of clients elsewhere, so the
    // address alone does not make a request local.
    if (loopback && !LocalRequestPolicy::forwardedByProxy(request))
        return true;
    const std::string path = request.getURI().substr(0, request.getURI().find('?'));
    if (path == "/api/login")
        return true;
    const std::string token = SessionTable::cookieOf(request);
    // Without a UiAuth or a set password no cookie counts, which leaves only the login and local
    // requests. The session table is asked last, after the cheaper tests.
    return auth && !token.empty() && !runsLong(path) && auth->passwords().hasPassword()
        && auth->sessions().has(token);
}

} // namespace

Poco::Timespan dispatcherIdleTime()
{
    // Seconds and microseconds: 100 ms.
    return Poco::Timespan(0, 100000);
}

Poco::AutoPtr<Poco::Net::HTTPServerParams> webPortServerParams()
{
    Poco::AutoPtr<Poco::Net::HTTPServerParams> params(new WebPortParams);
    params->setMaxQueued(100);
    params->setMaxThreads(static_cast<int>(webPortMaxThreads));
    params->setTimeout(Poco::Timespan(10, 0));
    params->setThreadIdleTime(dispatcherIdleTime());
    return params;
}

std::unique_ptr<Poco::ThreadPool> makeWebPortThreadPool()
{
    return std::make_unique<Poco::ThreadPool>(4, static_cast<int>(webPortMaxThreads), 60);
}

platform::GuardedListener::Limits webPortListenerLimits()
{
    platform::GuardedListener::Limits limits;
    limits.connection.maxHeadBytes = 32768;
    limits.connection.maxBufferedBody = 65536;
    limits.headTimeout = std::chrono::seconds(10);
    // With 32 threads this gives 16 connections per address; the 8 reserved below leave 24 threads
    // open to other requests.
    limits.connectionsPerClient = webPortMaxThreads / 2;
    limits.maxWaiting = 512;
    limits.serverThreads = webPortMaxThreads;
    limits.reservedThreads = webPortReservedThreads;
    return limits;
}

std::unique_ptr<Poco::Net::HTTPServer> makeWebPortServer(const AppContext& context, Poco::ThreadPool& pool,
                                                         const platform::GuardedListener& socket)
{
    auto server = std::make_unique<Poco::Net::HTTPServer>(new AppRequestHandlerFactory(context, webPortLongAnswers),
                                                          pool, socket, webPortServerParams());
    // The callback keeps this plain pointer, which may be null; a UiAuth must live for as long as
    // the listener can call it.
    UiAuth* auth = context.uiAuth;
    socket.setPrivileged([auth](const Poco::Net::SocketAddress& peer, const std::string& head) {
        return mayUseReservedThreads(auth, peer, head);
    });
    return server;
}
