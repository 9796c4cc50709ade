#pragma once
#include <chrono>
#include <string>
#include <vector>

namespace platform {

struct ProgramResult {
    bool started = false;
    int exitCode = -1;     // the exit status; 128 + the signal when a signal ended it
    bool timedOut = false; // killed after the time-out
    std::string output;    // the first 4 KiB of standard output and error together
    std::string error;     // why it could not be started
};

// Runs argv[0] (an absolute path; no search, no shell) with argv, and waits for it to end up
// to the time-out, then kills its process group. What it leaves running is not waited for. The child starts clean of what this process set up for itself:
// no signal blocked or ignored, no descriptor of ours but standard input (/dev/null),
// output and error (a pipe read here), and the environment PATH=/usr/sbin:/usr/bin:/sbin:/bin
// and LANG=C.UTF-8 only. Any thread.
ProgramResult runProgram(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

} // namespace platform
