#pragma once
#include "kit/Process.h"
#include "kit/TempDir.h"

#include <memory>
#include <string>
#include <vector>

namespace kit {

// Other machines on a LAN, for tests from outside: a second network namespace joined to the
// test's private one (enterPrivateNetwork) by a veth pair. This side of the pair has
// `hostAddress` (10.77.0.1/24), where the program's ports are reached; the far side holds the
// addresses given (from 10.77.0.2 to 10.77.0.254), each a client machine of its own. A thread
// that enters the far side creates its sockets there (and can hand them to any thread).
// Needs root within the private network; nothing of it meets the machine's own network.
class RemoteNetwork {
public:
    static constexpr const char* hostAddress = "10.77.0.1";

    RemoteNetwork() = default;
    // Ends the far side; the veth pair goes with it.
    ~RemoteNetwork();
    RemoteNetwork(const RemoteNetwork&) = delete;
    RemoteNetwork& operator=(const RemoteNetwork&) = delete;

    // False, with the reason, when it cannot be made.
    bool create(const std::vector<std::string>& addresses, std::string* reason);
    // Moves the calling thread into the far side for the rest of its life.
    bool enter(std::string* reason) const;

private:
    TempDir dir;
    std::unique_ptr<Process> holder; // keeps the far namespace alive
    std::string nsPath;
};

// "10.77.0.<first>" to "10.77.0.<first + count - 1>".
std::vector<std::string> remoteAddresses(int first, int count);

} // namespace kit
