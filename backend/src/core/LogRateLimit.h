#pragma once
#include <chrono>
#include <cstddef>
#include <mutex>

// Lets one log line of a kind through per interval and counts the ones it held back, so a
// flood from outside (refused peers, dropped datagrams) shows in the log without filling
// the disk. Any thread.
class LogRateLimit {
public:
    explicit LogRateLimit(std::chrono::milliseconds interval = std::chrono::seconds(10));

    // True when a line may be logged now; `suppressed` then gets the number of lines held
    // back since the last one that was let through.
    bool admit(std::size_t& suppressed);

private:
    const std::chrono::milliseconds interval;
    std::mutex mutex;
    bool logged = false;
    std::chrono::steady_clock::time_point last;
    std::size_t held = 0;
};
