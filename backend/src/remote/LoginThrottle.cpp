#include "remote/LoginThrottle.h"

#include <algorithm>

namespace {

constexpr std::int64_t kQuietGapNs = 60'000'000'000;
constexpr std::int64_t kFailureWindowNs = 60'000'000'000;

// The gap the attempt after `attempts` earlier ones must keep from the one before it.
std::int64_t requiredGapNs(std::int32_t attempts)
{
    return std::min<std::int64_t>(250 * (attempts - 3), 2000) * 1'000'000;
}

} // namespace

LoginThrottle::LoginThrottle(Clock c, size_t max, size_t global)
    : clock(std::move(c))
    , maxClients(std::max<size_t>(max, 1))
    , globalFailures(std::max<size_t>(global, 1))
{
}

std::string LoginThrottle::admit(const std::string& client, std::int64_t* waitMs)
{
    std::lock_guard<std::mutex> lock(mutex);
    const std::int64_t now = clock();
    while (!recentFailures.empty() && now - recentFailures.front() >= kFailureWindowNs)
        recentFailures.pop_front();
    const auto refuse = [&](const char* text, std::int64_t waitNs) {
        if (waitMs)
            *waitMs = (waitNs + 999'999) / 1'000'000;
        return std::string(text);
    };
    // Refused before the client's own count, which then stays as it was; the oldest failure
    // leaving the window lets the next attempt through.
    if (recentFailures.size() >= globalFailures)
        return refuse("too many failed logins on this logger, try again in a minute",
                      kFailureWindowNs - (now - recentFailures.front()));
    auto it = entries.find(client);
    if (it == entries.end()) {
        makeRoomLocked(now);
        it = entries.emplace(client, Entry()).first;
    }
    Entry& entry = it->second;
    const std::int64_t elapsed = now - entry.last;
    const std::int32_t n = elapsed > kQuietGapNs ? 0 : entry.attempts;
    entry.last = now;
    entry.attempts = n + 1;
    if (n < 4 || elapsed >= requiredGapNs(n))
        return std::string();
    // The refused attempt counts as well: the next one keeps the gap after it.
    return refuse("too many login attempts, slow down", requiredGapNs(n + 1));
}

void LoginThrottle::failed()
{
    std::lock_guard<std::mutex> lock(mutex);
    recentFailures.push_back(clock());
    if (recentFailures.size() > globalFailures)
        recentFailures.pop_front();
}

void LoginThrottle::succeeded(const std::string& client)
{
    std::lock_guard<std::mutex> lock(mutex);
    auto it = entries.find(client);
    if (it != entries.end())
        it->second.attempts = 0;
}

void LoginThrottle::clear()
{
    std::lock_guard<std::mutex> lock(mutex);
    entries.clear();
    recentFailures.clear();
}

// Forgets the clients that have been quiet long enough to start afresh anyway, and when the
// table is still full the one quiet the longest.
void LoginThrottle::makeRoomLocked(std::int64_t now)
{
    if (entries.size() < maxClients)
        return;
    std::erase_if(entries, [now](const auto& item) { return now - item.second.last > kQuietGapNs; });
    if (entries.size() < maxClients)
        return;
    auto oldest = std::min_element(entries.begin(), entries.end(),
                                   [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
    entries.erase(oldest);
}
