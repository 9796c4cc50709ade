#pragma once
#include <chrono>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kit {

// A child process (usually the built logger) whose standard output and error go to one
// file; the tests read that file to follow the log. Killed with SIGKILL when destroyed
// while still running.
class Process {
public:
    Process(const std::string& program, const std::vector<std::string>& args,
            const std::map<std::string, std::string>& extraEnv, const std::string& outputFile);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return child; }
    void signal(int sig);
    // The exit code (or 128 + signal number); -1 when it did not end in time.
    int wait(std::chrono::milliseconds timeout);
    bool running();
    std::string output() const;
    // Waits until the output holds the fragment; false on time-out or when the process ended.
    bool waitForOutput(const std::string& fragment, std::chrono::milliseconds timeout);

private:
    pid_t child = -1;
    int status = -1;
    bool reaped = false;
    std::string outputPath;
};

// The built logger program.
std::string loggerBinary();
// The path of a program found on PATH; empty when there is none.
std::string findProgram(const std::string& name);

// Makes this process (and its children) use a private network namespace with only a
// loopback interface that is up, so fixed ports never collide with anything else. lo takes
// multicast, and 224.0.0.0/4 is routed to it. Call before any thread starts. False (with
// the reason) when the system does not allow it.
bool enterPrivateNetwork(std::string* reason);
// Adds or removes the 224.0.0.0/4 route through lo (inside the private network only).
bool setMulticastRoute(bool present, std::string* reason);
// Whether enterPrivateNetwork succeeded in this process.
bool inPrivateNetwork();
const std::string& privateNetworkFailure();
// Gives the loopback interface of the private network one more address (an IPv4 text such
// as "192.0.2.25", a documentation address), which stands for another machine: traffic to it
// never leaves the namespace. False (with the reason) outside a private network.
bool addPrivateAddress(const std::string& address, std::string* reason);

} // namespace kit
