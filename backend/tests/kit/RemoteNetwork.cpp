/*
 * Builds a small network inside the test: a second network namespace, kept alive by a sleeping
 * child process and joined to the test's own by a virtual Ethernet pair. create() waits for that
 * namespace and sets up both ends with ip commands, and enter() later moves the calling thread
 * into it. The test must already be in its private network, and create() must have succeeded
 * before enter().
 */
#include "kit/RemoteNetwork.h"

#include "platform/RunProgram.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace kit {

namespace {

// Runs a command (by its path) and says what went wrong, or nothing.
std::string run(const std::vector<std::string>& argv)
{
    const platform::ProgramResult result = platform::runProgram(argv, 10s);
    // An empty text means success, which create() relies on when it runs its steps.
    if (result.started && result.exitCode == 0)
        return std::string();
    std::string command;
    for (const auto& word : argv)
        command += (command.empty() ? "" : " ") + word;
    return command + " failed: " + (result.started ? result.output : result.error);
}

ino_t namespaceOf(const std::string& path)
{
    struct stat st {};
    // Two paths to the same namespace give the same inode number; 0 stands for one that cannot be
    // read.
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

} // namespace

std::vector<std::string> remoteAddresses(int first, int count)
{
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i)
        out.push_back("10.77.0." + std::to_string(first + i));
    return out;
}

// The result of the command is dropped, because create() may have failed before the pair existed.
RemoteNetwork::~RemoteNetwork()
{
    // At once, both ends: the far namespace itself goes only when the kernel gets to it, and
    // the next LAN of the same process would find the pair still there.
    if (holder)
        run({findProgram("ip"), "link", "del", "vx-host"});
}

bool RemoteNetwork::create(const std::vector<std::string>& addresses, std::string* reason)
{
    const std::string ip = findProgram("ip");
    const std::string unshare = findProgram("unshare");
    const std::string nsenter = findProgram("nsenter");
    if (ip.empty() || unshare.empty() || nsenter.empty()) {
        *reason = "ip, unshare and nsenter are needed (iproute2, util-linux)";
        return false;
    }
    if (!inPrivateNetwork()) {
        *reason = "the test does not run in a private network namespace: " + privateNetworkFailure();
        return false;
    }
    // unshare turns into sleep without forking, so the child's pid is also the pid inside the new
    // namespace.
    holder = std::make_unique<Process>(unshare, std::vector<std::string>{"--net", "sleep", "3600"},
                                       std::map<std::string, std::string>{}, dir / "holder.log");
    nsPath = "/proc/" + std::to_string(holder->pid()) + "/ns/net";
    const ino_t own = namespaceOf("/proc/self/ns/net");
    const auto until = std::chrono::steady_clock::now() + 5s;
    // Right after the start the child is still in our namespace, and its entry may not be
    // readable; both mean "not yet".
    while (namespaceOf(nsPath) == own || namespaceOf(nsPath) == 0) {
        if (!holder->running() || std::chrono::steady_clock::now() > until) {
            *reason = "unshare --net did not make a namespace: " + holder->output();
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    const std::string pid = std::to_string(holder->pid());
    // The order matters: the pair must exist before its ends get addresses, and the far end is
    // visible only through nsenter.
    std::vector<std::vector<std::string>> steps = {
        {ip, "link", "add", "vx-host", "type", "veth", "peer", "name", "vx-far", "netns", pid},
        {ip, "addr", "add", std::string(hostAddress) + "/24", "dev", "vx-host"},
        {ip, "link", "set", "vx-host", "up"},
        {nsenter, "--net=" + nsPath, ip, "link", "set", "lo", "up"},
        {nsenter, "--net=" + nsPath, ip, "link", "set", "vx-far", "up"},
    };
    for (const auto& address : addresses)
        steps.push_back({nsenter, "--net=" + nsPath, ip, "addr", "add", address + "/24", "dev", "vx-far"});
    for (const auto& step : steps) {
        if (std::string failure = run(step); !failure.empty()) {
            *reason = failure;
            return false;
        }
    }
    return true;
}

bool RemoteNetwork::enter(std::string* reason) const
{
    // setns() moves only the calling thread; threads it starts afterwards inherit the namespace.
    // The descriptor is not needed once inside.
    const int fd = ::open(nsPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
        *reason = "cannot enter " + nsPath + ": " + std::strerror(errno);
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    ::close(fd);
    return true;
}

} // namespace kit
