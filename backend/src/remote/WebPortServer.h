#pragma once
#include <Poco/AutoPtr.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/ThreadPool.h>

#include <memory>

// The web port's server shape: at most 32 handler threads and 100 queued connections, a
// 10-second socket time-out, and a pool of 4 to 32 threads whose idle threads end after
// 60 s. Long requests (the event stream) hold a pool thread for their whole duration.
Poco::AutoPtr<Poco::Net::HTTPServerParams> webPortServerParams();
std::unique_ptr<Poco::ThreadPool> makeWebPortThreadPool();
