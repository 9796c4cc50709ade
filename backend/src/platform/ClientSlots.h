#pragma once
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace platform {

// How many connections each client address holds open, against a share per client: one
// client (or one machine behind one address) cannot take every connection the server
// serves. The `unlimited` addresses are not counted. Any thread.
class ClientSlots {
public:
    ClientSlots(unsigned perClient, std::set<std::string> unlimited);

    // Counts one more connection of `client`; false, and nothing counted, when it holds its
    // share already.
    bool take(const std::string& client);
    // Gives back a connection that take counted.
    void give(const std::string& client);
    unsigned perClient() const { return share; }

private:
    const unsigned share;
    const std::set<std::string> unlimited;
    std::mutex mutex;
    std::map<std::string, unsigned> open; // clients with at least one connection
};

} // namespace platform
