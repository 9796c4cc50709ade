#pragma once
#include "core/LogRateLimit.h"

#include <Poco/Logger.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPServerParams.h>

#include <string>

// The web port server's parameters with its own limit on the warnings that requests from
// outside cause (bad bodies, queries, paths and origins): at most twenty lines in ten
// seconds (two a second, a short burst shown whole), the rest counted and the count named in
// the next line let through. Each server instance has its own, so a flood at one leaves
// another's log (and another test's) alone.
class WebPortParams : public Poco::Net::HTTPServerParams {
public:
    LogRateLimit& warnings() const { return limit; }

private:
    mutable LogRateLimit limit{std::chrono::seconds(10), 20};
};

// Logs `text` as a warning on `logger` under the limit of the web port server that received
// `request`; a request that no such server received (a handler called on its own) has its
// warning logged as it is. Any thread.
void requestWarning(const Poco::Net::HTTPRequest& request, Poco::Logger& logger, const std::string& text);
