#pragma once
#include <chrono>
#include <cstddef>
#include <mutex>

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

private:
    const std::chrono::milliseconds interval;
    const std::size_t linesPerInterval;
    std::mutex mutex;
    bool started = false;
    std::chrono::steady_clock::time_point windowStart; // of the interval that began with a line let through
    std::size_t inWindow = 0;
    std::size_t held = 0;
};
