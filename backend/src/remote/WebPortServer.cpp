#include "remote/WebPortServer.h"

Poco::AutoPtr<Poco::Net::HTTPServerParams> webPortServerParams()
{
    Poco::AutoPtr<Poco::Net::HTTPServerParams> params(new Poco::Net::HTTPServerParams);
    params->setMaxQueued(100);
    params->setMaxThreads(32);
    params->setTimeout(Poco::Timespan(10, 0));
    return params;
}

std::unique_ptr<Poco::ThreadPool> makeWebPortThreadPool()
{
    return std::make_unique<Poco::ThreadPool>(4, 32, 60);
}
