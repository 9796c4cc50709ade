/*
 * Runs child processes with their output sent to a file, and sets up a private network namespace
 * for tests. A Process is followed by polling: running() collects the exit status once, and
 * wait(), waitForOutput() and the destructor all rely on it. The network functions share a
 * process-wide flag and failure reason, so enterPrivateNetwork must succeed before
 * addPrivateAddress can work. findProgram gives the full path that Process needs.
 */
#include "kit/Process.h"

#include "kit/TempDir.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <net/if.h>
#include <net/route.h>
#include <stdexcept>
#include <sched.h>
#include <spawn.h>
#include <arpa/inet.h>
#include <cstdio>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace kit {

Process::Process(const std::string& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& extraEnv, const std::string& outputFile)
    : outputPath(outputFile)
{
    // The strings are all stored before any pointer to them is taken, since a growing vector would
    // move them and leave the pointers dangling. The same holds for the arguments below.
    std::vector<std::string> envStore;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        std::string name = entry.substr(0, entry.find('='));
        // An inherited variable that is overridden is dropped, so its name does not appear twice.
        if (!extraEnv.count(name))
            envStore.push_back(entry);
    }
    for (const auto& [k, v] : extraEnv)
        envStore.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : envStore)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argStore{program};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argStore)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    // Close-on-exec keeps this descriptor out of the child, which holds only the copies made as
    // its stdout and stderr.
    int fd = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        throw std::runtime_error("cannot create " + outputFile + ": " + std::strerror(errno));
    // Spawned, not forked: a fork copies the page tables of this process, which hosts the
    // program under test, and on a busy machine its audio threads waited for that copy (and
    // for copies on write) long enough to miss their deadlines.
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_adddup2(&files, fd, 1);
    posix_spawn_file_actions_adddup2(&files, fd, 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A child inherits the signal mask of the thread that starts it; an empty one lets signals
    // such as SIGTERM reach it even if this thread blocks them.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    const int error = ::posix_spawn(&child, program.c_str(), &files, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&files);
    ::close(fd);
    if (error != 0) { // as a shell has it: a program that cannot be run exits with 127
        // No child exists, so the object is put in the state of one already collected. The status
        // has the layout waitpid uses, exit code in the second byte, so wait() returns 127.
        child = -1;
        reaped = true;
        status = 127 << 8;
        std::ofstream(outputFile) << "cannot start " << program << ": " << std::strerror(error) << "\n";
    }
}

Process::~Process()
{
    // running() also collects a child that has already ended, so only a live one is killed. The
    // wait afterwards collects it, so that it does not stay a zombie.
    if (child > 0 && running()) {
        ::kill(child, SIGKILL);
        wait(std::chrono::seconds(5));
    }
}

void Process::signal(int sig)
{
    // Once a child is collected the system may give its id to another process, which must not get
    // the signal.
    if (child > 0 && !reaped)
        ::kill(child, sig);
}

bool Process::running()
{
    if (reaped || child <= 0)
        return false;
    int st = 0;
    // Returns 0 at once while the child still runs. The status can be fetched only once, so it is
    // kept for wait().
    pid_t r = ::waitpid(child, &st, WNOHANG);
    if (r == child) {
        reaped = true;
        status = st;
        return false;
    }
    return true;
}

// Gives the exit code, 128 plus the signal number for a killed child (137 for SIGKILL, which is
// 9), or -1 on timeout. The child is left running after a timeout.
int Process::wait(std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running()) {
        if (std::chrono::steady_clock::now() > deadline)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

// A file that cannot be read counts as no output, so callers may poll freely.
std::string Process::output() const
{
    try {
        return readFile(outputPath);
    } catch (...) {
        return std::string();
    }
}

bool Process::waitForOutput(const std::string& fragment, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (output().find(fragment) != std::string::npos)
            return true;
        // The output is read once more because the child may have written the fragment after the
        // check above and then ended.
        if (!running() || std::chrono::steady_clock::now() > deadline)
            return output().find(fragment) != std::string::npos;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string loggerBinary()
{
    return VEXMORA_LOGGER_BIN;
}

namespace {

// Set only when the whole setup has worked; until then the reason beside it says why not.
bool privateNetwork = false;
std::string privateNetworkReason = "enterPrivateNetwork was not called";

bool loopbackUp(std::string* reason)
{
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        *reason = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    ifreq ifr {};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    // The present flags are read first, because the second call replaces the whole set.
    bool ok = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    if (ok) {
        // Multicast on lo too, so the datagram tests can join groups in here.
        ifr.ifr_flags |= IFF_UP | IFF_RUNNING | IFF_MULTICAST;
        ok = ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    }
    if (!ok)
        *reason = std::string("cannot bring lo up: ") + std::strerror(errno);
    ::close(s);
    return ok;
}

// Adds or deletes the route of 224.0.0.0/4 through lo; errno is kept for the caller.
bool changeMulticastRoute(unsigned long request)
{
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return false;
    rtentry route {};
    auto* destination = reinterpret_cast<sockaddr_in*>(&route.rt_dst);
    destination->sin_family = AF_INET;
    destination->sin_addr.s_addr = ::inet_addr("224.0.0.0");
    auto* mask = reinterpret_cast<sockaddr_in*>(&route.rt_genmask);
    mask->sin_family = AF_INET;
    mask->sin_addr.s_addr = ::inet_addr("240.0.0.0");
    route.rt_flags = RTF_UP;
    char device[] = "lo";
    route.rt_dev = device;
    const bool ok = ::ioctl(s, request, &route) == 0;
    // close() may overwrite errno, which setMulticastRoute inspects.
    const int saved = errno;
    ::close(s);
    errno = saved;
    return ok;
}

void writeProcFile(const char* path, const std::string& text)
{
    int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        (void)!::write(fd, text.data(), text.size());
        ::close(fd);
    }
}

} // namespace

// Call it before other threads start: unshare moves only the calling thread, later threads inherit
// its namespace, and a new user namespace is refused to a process with several threads.
bool enterPrivateNetwork(std::string* reason)
{
    std::string why;
    if (::unshare(CLONE_NEWNET) != 0) {
        // Without the privilege a user namespace can still give us one.
        uid_t uid = ::getuid();
        // Both ids are read before the unshare, since inside a new user namespace they are
        // unmapped until the maps are written.
        gid_t gid = ::getgid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
            why = std::string("unshare of the network namespace is not permitted: ") + std::strerror(errno);
            privateNetworkReason = why;
            if (reason)
                *reason = why;
            return false;
        }
        // An unprivileged process may write gid_map only after setgroups is denied. A map such as
        // "0 1000 1" makes the outer user 1000 appear as root inside, for one id.
        writeProcFile("/proc/self/setgroups", "deny");
        writeProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
        writeProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    }
    // A new namespace starts with lo down and no routes, so lo is brought up before a route is put
    // on it.
    if (!loopbackUp(&why) || !setMulticastRoute(true, &why)) {
        privateNetworkReason = why;
        if (reason)
            *reason = why;
        return false;
    }
    privateNetwork = true;
    privateNetworkReason.clear();
    return true;
}

bool addPrivateAddress(const std::string& address, std::string* reason)
{
    if (!privateNetwork) {
        *reason = "not in a private network namespace: " + privateNetworkReason;
        return false;
    }
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        *reason = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    ifreq ifr {};
    static int alias = 0;
    // Each call takes a new label, lo:1 then lo:2, so that an address is added and does not
    // replace an earlier one.
    std::snprintf(ifr.ifr_name, IFNAMSIZ, "lo:%d", ++alias);
    auto* in = reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr);
    in->sin_family = AF_INET;
    // Text that is not an IPv4 address stops at inet_pton and never reaches the interface.
    const bool ok = ::inet_pton(AF_INET, address.c_str(), &in->sin_addr) == 1 && ::ioctl(s, SIOCSIFADDR, &ifr) == 0;
    if (!ok)
        *reason = "cannot add " + address + " to lo: " + std::strerror(errno);
    ::close(s);
    return ok;
}

bool setMulticastRoute(bool present, std::string* reason)
{
    // Adding a route that exists or deleting one that is gone counts as success, so repeated calls
    // do no harm.
    if (changeMulticastRoute(present ? SIOCADDRT : SIOCDELRT) || errno == (present ? EEXIST : ESRCH))
        return true;
    if (reason)
        *reason = std::string(present ? "cannot add" : "cannot delete") + " the multicast route: " + std::strerror(errno);
    return false;
}

bool inPrivateNetwork()
{
    return privateNetwork;
}

// Empty once enterPrivateNetwork has succeeded.
const std::string& privateNetworkFailure()
{
    return privateNetworkReason;
}

std::string findProgram(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    // With "/usr/bin:/bin" the first part ends at 8 and the next starts at 9; that one ends at 13,
    // the length, so `start` becomes 14 and the loop stops. Empty parts are passed over, and the
    // first match wins.
    while (start <= dirs.size()) {
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::string candidate = dirs.substr(start, end - start) + "/" + name;
        if (end > start && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return std::string();
}

} // namespace kit
