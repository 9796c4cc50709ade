#pragma once
#include "platform/SteadyClock.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>

// Slows down password guessing, one count per client address, so that a host that guesses
// cannot lock the other operators out. Four attempts pass freely; from then on each attempt
// must wait 250 ms more after the previous one than the last (at most 2 s); a refused
// attempt counts too. A quiet gap of more than 60 s or a successful login starts a client
// afresh.
//
// Since many addresses would each get their own free attempts, failures are also counted
// for all clients together: while `globalFailures` failed logins fall within 60 s, an
// address that failed itself within that minute keeps the longest gap (2 s) from its first
// attempt on. An address that has not failed is never held back by the others, so guessers
// cannot lock the operators out. Any thread; one lock held only for the arithmetic.
class LoginThrottle {
public:
    // Monotonic clock in nanoseconds.
    using Clock = std::function<std::int64_t()>;

    static constexpr size_t defaultMaxClients = 1024;
    static constexpr size_t defaultGlobalFailures = 60;

    explicit LoginThrottle(Clock clock = platform::steadyNanos, size_t maxClients = defaultMaxClients,
                           size_t globalFailures = defaultGlobalFailures);

    // Counts one attempt of the client; empty when it may go ahead, otherwise the text of
    // the refusal, "too many login attempts, slow down": this client came too soon. On a
    // refusal `waitMs`, when given, gets how long until the client's next attempt passes (if
    // it waits that long).
    std::string admit(const std::string& client, std::int64_t* waitMs = nullptr);
    // A successful login: the client's count goes back to 0.
    void succeeded(const std::string& client);
    // A failed login of the client, counted for all clients together as well.
    void failed(const std::string& client);
    void clear();


private:
    struct Entry {
        std::int32_t attempts = 0;
        std::int64_t last = 0;
        std::int64_t lastFailure = -1; // none yet
    };

    void makeRoomLocked(std::int64_t now);

    Clock clock;
    size_t maxClients;
    size_t globalFailures;
    std::mutex mutex;
    std::map<std::string, Entry> entries;
    std::deque<std::int64_t> recentFailures; // times of the latest failures, oldest first
};
