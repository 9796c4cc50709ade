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

// The sessions that a successful login hands out, carried by the browser in the cookie
// "logger_session". A session ends after 12 hours without a request and 7 days after its
// login at the latest, and at most 64 live at once: a new login beyond that ends the oldest
// one. Once opened on a file, the table keeps its sessions there (only the SHA-256 of each
// token, with its expiry on the wall clock; mode 0600, replaced atomically), so that a restart
// or an update of the program leaves every open screen signed in. Sessions belong to the
// password they were opened under (its tag): a file of another password's sessions is no
// session. Owned by the UI login state; any thread, one lock of its own (held while the file
// is written, which happens at a login, a logout, an expiry and every few minutes of use),
// nothing throws. Logs on "UiAuth".
class SessionTable {
public:
    // Nanoseconds: the monotonic clock that limits sessions while the program runs, and the
    // wall clock that carries their limits across a restart.
    using Clock = std::function<std::int64_t()>;

    struct Limits {
        std::int64_t idleNs = 12LL * 3600 * 1'000'000'000;
        std::int64_t lifetimeNs = 7LL * 24 * 3600 * 1'000'000'000;
        size_t maxSessions = 64;
        // How stale the last use kept in the file may become.
        std::int64_t useSavedEveryNs = 5LL * 60 * 1'000'000'000;
    };

    explicit SessionTable(Clock clock = platform::steadyNanos);
    SessionTable(Clock clock, Limits limits, Clock wallClock = wallNanos);

    // Keeps the sessions in `path` from now on, starting from those it holds for the same
    // password tag that have not expired; an empty path keeps them in memory only.
    void open(const std::string& path, const std::string& passwordTag);
    void add(const std::string& token);
    void end(const std::string& token);
    // Whether the session lives; a request that shows it counts as activity.
    bool has(const std::string& token) const;
    // Every session ends (the password was set or cleared); later ones belong to `passwordTag`.
    void endAll(const std::string& passwordTag);

    // The value of the request's first cookie "logger_session", empty when absent.
    static std::string cookieOf(const Poco::Net::HTTPRequest& request);
    // A tag for a password record: its SHA-256, so the file tells nothing of it.
    static std::string tagOf(const std::string& passwordRecord);
    static std::int64_t wallNanos();

private:
    struct Session {
        std::int64_t created = 0;
        std::int64_t lastUsed = 0;
        std::int64_t lastUsedSaved = 0;
    };

    bool expired(const Session& session, std::int64_t now) const;
    void readLocked();
    void saveLocked() const;

    Clock clock;
    Limits limits;
    Clock wallClock;
    mutable std::mutex mutex;
    std::string path; // empty: memory only
    std::string tag;
    mutable std::map<std::string, Session> sessions; // by the SHA-256 of the token; lastUsed moves on every use
};
