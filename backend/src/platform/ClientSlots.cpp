/*
 * Counts open connections per client under one mutex, with each successful take matched by a give;
 * an entry is removed when its count returns to zero, so the map does not grow with each address
 * seen.
 */
#include "platform/ClientSlots.h"

namespace platform {

ClientSlots::ClientSlots(unsigned perClient, std::set<std::string> unlimitedClients)
    : share(perClient)
    , unlimited(std::move(unlimitedClients))
{
}

bool ClientSlots::take(const std::string& client)
{
    if (unlimited.count(client))
        return true;
    std::lock_guard<std::mutex> lock(mutex);
    unsigned& count = open[client];
    if (count >= share) {
        // Reached with a share of 0: the lookup above has just made this entry.
        if (count == 0)
            open.erase(client);
        return false;
    }
    ++count;
    return true;
}

void ClientSlots::give(const std::string& client)
{
    // An unlimited client was never counted, and has no entry.
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = open.find(client);
    if (it == open.end())
        return;
    if (--it->second == 0)
        open.erase(it);
}

} // namespace platform
