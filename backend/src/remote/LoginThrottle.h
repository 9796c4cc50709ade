#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

// Slows down password guessing, one count per client address, so that a host that guesses
// cannot lock the other operators out. Four attempts pass freely; from then on each attempt
// must wait 250 ms more after the previous one than the last (at most 2 s); a refused
// attempt counts too. A quiet gap of more than 60 s or a successful login starts a client
// afresh. Any thread; one lock held only for the arithmetic.
class LoginThrottle {
public:
    // Monotonic clock in nanoseconds.
    using Clock = std::function<std::int64_t()>;

    static constexpr size_t defaultMaxClients = 1024;

    explicit LoginThrottle(Clock clock = steadyNanoseconds, size_t maxClients = defaultMaxClients);

    // Counts one attempt of the client; false when it came too soon.
    bool admit(const std::string& client);
    // A successful login: the client's count goes back to 0.
    void succeeded(const std::string& client);
    void clear();

    static std::int64_t steadyNanoseconds();

private:
    struct Entry {
        std::int32_t attempts = 0;
        std::int64_t last = 0;
    };

    void makeRoomLocked(std::int64_t now);

    Clock clock;
    size_t maxClients;
    std::mutex mutex;
    std::map<std::string, Entry> entries;
};
