#include "remote/WebPortServer.h"

#include "remote/AppRequestHandlerFactory.h"

Poco::AutoPtr<Poco::Net::HTTPServerParams> webPortServerParams()
{
    Poco::AutoPtr<Poco::Net::HTTPServerParams> params(new Poco::Net::HTTPServerParams);
    params->setMaxQueued(100);
    params->setMaxThreads(static_cast<int>(webPortMaxThreads));
    params->setTimeout(Poco::Timespan(10, 0));
    return params;
}

std::unique_ptr<Poco::ThreadPool> makeWebPortThreadPool()
{
    return std::make_unique<Poco::ThreadPool>(4, static_cast<int>(webPortMaxThreads), 60);
}

platform::GuardedListener::Limits webPortListenerLimits()
{
    platform::GuardedListener::Limits limits;
    limits.head.headTimeout = std::chrono::seconds(10);
    limits.head.maxHeadBytes = 32768;
    limits.connectionsPerClient = webPortMaxThreads / 2;
    return limits;
}

std::unique_ptr<Poco::Net::HTTPServer> makeWebPortServer(const AppContext& context, Poco::ThreadPool& pool,
                                                         const platform::GuardedListener& socket)
{
    auto server = std::make_unique<Poco::Net::HTTPServer>(new AppRequestHandlerFactory(context, webPortLongAnswers),
                                                          pool, socket, webPortServerParams());
    server->setConnectionFilter(socket.connectionFilter());
    return server;
}
