#pragma once
#include <Poco/Logger.h>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>

// Lets so many log lines of a kind through per interval (one, unless told otherwise) and
// counts the ones it held back, so a flood from outside (refused peers, dropped or accepted
// datagrams) shows in the log without filling the disk. Any thread.
class LogRateLimit {
public:
    explicit LogRateLimit(std::chrono::milliseconds interval = std::chrono::seconds(10),
                          std::size_t linesPerInterval = 1);

    // True when a line may be logged now; `suppressed` then gets the number of lines held
    // back since the last one that was let through.
    bool admit(std::size_t& suppressed);
    // Logs `text` as a warning on `logger` when admit lets it through, with the count of the
    // lines held back before it.
    void warn(Poco::Logger& logger, const std::string& text);

private:
    const std::chrono::milliseconds interval;
    const std::size_t linesPerInterval;
    std::mutex mutex;
    bool started = false;
    std::chrono::steady_clock::time_point windowStart; // of the interval that began with a line let through
    std::size_t inWindow = 0;
    std::size_t held = 0;
};

// The one limit for warnings that requests from outside cause (bad bodies, queries and
// origins): at most three lines a second, however many requests come.
LogRateLimit& httpWarnings();
