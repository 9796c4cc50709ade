#pragma once
#include "platform/SteadyClock.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace Poco::Net {
class HTTPRequest;
}

// The sessions that a successful login hands out: tokens kept in memory only, carried by the
// browser in the cookie "logger_session". A session ends after 12 hours without a request
// and 7 days after its login at the latest, and at most 64 live at once: a new login beyond
// that ends the oldest one. Owned by the UI login state; any thread, one lock of its own,
// nothing throws.
class SessionTable {
public:
    // Monotonic clock in nanoseconds.
    using Clock = std::function<std::int64_t()>;

    struct Limits {
        std::int64_t idleNs = 12LL * 3600 * 1'000'000'000;
        std::int64_t lifetimeNs = 7LL * 24 * 3600 * 1'000'000'000;
        size_t maxSessions = 64;
    };

    explicit SessionTable(Clock clock = platform::steadyNanos);
    SessionTable(Clock clock, Limits limits);

    void add(const std::string& token);
    void end(const std::string& token);
    // Whether the session lives; a request that shows it counts as activity.
    bool has(const std::string& token) const;
    // Every session ends (the password was set or cleared, or the state was loaded afresh).
    void endAll();

    // The value of the request's first cookie "logger_session", empty when absent.
    static std::string cookieOf(const Poco::Net::HTTPRequest& request);

private:
    struct Session {
        std::int64_t created = 0;
        std::int64_t lastUsed = 0;
    };

    bool expired(const Session& session, std::int64_t now) const;

    Clock clock;
    Limits limits;
    mutable std::mutex mutex;
    mutable std::map<std::string, Session> sessions; // lastUsed moves on every use
};
