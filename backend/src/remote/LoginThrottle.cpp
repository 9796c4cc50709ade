#include "remote/LoginThrottle.h"

#include <algorithm>

namespace {

constexpr std::int64_t kQuietGapNs = 60'000'000'000;
constexpr std::int64_t kFailureWindowNs = 60'000'000'000;
constexpr std::int64_t kLongestGapNs = 2'000'000'000;

// The gap the attempt after `attempts` earlier ones must keep from the one before it.
std::int64_t requiredGapNs(std::int32_t attempts)
{
    return std::min<std::int64_t>(250LL * (attempts - 3) * 1'000'000, kLongestGapNs);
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
    auto it = entries.find(client);
    if (it == entries.end()) {
        makeRoomLocked(now);
        it = entries.emplace(client, Entry()).first;
    }
    Entry& entry = it->second;
    const std::int64_t elapsed = now - entry.last;
    const std::int32_t n = elapsed > kQuietGapNs ? 0 : entry.attempts;
    // While many logins fail, an address that failed this minute gets no free attempts.
    const bool wave = recentFailures.size() >= globalFailures && entry.lastFailure >= 0
                      && now - entry.lastFailure < kFailureWindowNs;
    const std::int64_t gap = wave ? kLongestGapNs : n < 4 ? 0 : requiredGapNs(n);
    entry.last = now;
    entry.attempts = n + 1;
    if (elapsed >= gap)
        return std::string();
    // The refused attempt counts as well: the next one keeps the gap after it.
    if (waitMs)
        *waitMs = ((wave ? kLongestGapNs : requiredGapNs(n + 1)) + 999'999) / 1'000'000;
    return "too many login attempts, slow down";
}

void LoginThrottle::failed(const std::string& client)
{
    std::lock_guard<std::mutex> lock(mutex);
    const std::int64_t now = clock();
    recentFailures.push_back(now);
    if (recentFailures.size() > globalFailures)
        recentFailures.pop_front();
    if (auto it = entries.find(client); it != entries.end())
        it->second.lastFailure = now;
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
