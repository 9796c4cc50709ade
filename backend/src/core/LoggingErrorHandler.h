#pragma once
#include <Poco/ErrorHandler.h>
#include <Poco/Logger.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

// The process-wide handler for exceptions that escape the framework's threads (request
// handlers, accept loops, pooled threads): one line each on its logger, ordinary network
// noise at debug level, everything at debug level once stopping, and at most maxPerWindow
// error-level lines per window. Called on whatever thread the exception escaped from;
// serialised by its mutex; never throws.
class LoggingErrorHandler : public Poco::ErrorHandler {
public:
    LoggingErrorHandler(Poco::Logger& logger, int maxPerWindow, std::int64_t windowSeconds,
                        std::function<bool()> isStopping);
    ~LoggingErrorHandler() override;

    void exception() override;
    void exception(const std::exception& exc) override;
    void exception(const Poco::Exception& exc) override;

private:
    void logUncaught(int priority, std::string text);
    void write(int priority, const std::string& line);

    Poco::Logger& logger;
    std::size_t maxPerWindow;
    std::int64_t windowMs;
    std::function<bool()> isStopping;
    std::mutex mutex;
    std::int64_t windowStart = 0; // monotonic nanoseconds; 0 until the first error-level report
    std::size_t loggedInWindow = 0;
    std::size_t suppressedInWindow = 0;
};
