#pragma once
#include <mutex>
#include <set>
#include <string>

namespace Poco::Net {
class HTTPRequest;
}

// The sessions that a successful login hands out: tokens kept in memory only, carried by the
// browser in the cookie "logger_session". Owned by the UI login state; any thread, one lock
// of its own, nothing throws.
class SessionTable {
public:
    void add(const std::string& token);
    void end(const std::string& token);
    bool has(const std::string& token) const;
    // Every session ends (the password was set or cleared, or the state was loaded afresh).
    void endAll();

    // The value of the request's first cookie "logger_session", empty when absent.
    static std::string cookieOf(const Poco::Net::HTTPRequest& request);

private:
    mutable std::mutex mutex;
    std::set<std::string> tokens;
};
