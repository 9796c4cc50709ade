#include "platform/ClientSlots.h"

namespace platform {

ClientSlots::ClientSlots(unsigned perClient)
    : share(perClient)
{
}

bool ClientSlots::take(const std::string& client)
{
    std::lock_guard<std::mutex> lock(mutex);
    unsigned& count = open[client];
    if (count >= share) {
        if (count == 0)
            open.erase(client);
        return false;
    }
    ++count;
    return true;
}

void ClientSlots::give(const std::string& client)
{
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = open.find(client);
    if (it == open.end())
        return;
    if (--it->second == 0)
        open.erase(it);
}

} // namespace platform
