#pragma once
#include "kit/Process.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kit {

// The kit's stand-ins for the outside world (feeders, stream servers, the sound server) run
// above the program under test, which runs at the ordinary priority: on a busy machine the
// program is then the one that waits, and a stall of the world is not read as the program's.
// Setting a higher priority needs root (CI runs as root); without it everything runs as before.

// The niceness of the outside world's processes and server threads: enough to win the
// processor from ordinary threads (nice 0) most of the time, not enough to starve them.
constexpr int aboveTheProgram = -5;

// The calling thread goes into the real-time FIFO class at its lowest priority: it runs
// whenever it is ready, before every ordinary thread. Only for a paced feeder that does little
// work and sleeps between its blocks, whose lateness would be a gap in what it stands for.
// False (with the reason) when the system refuses it.
bool feedInRealTime(std::string* why = nullptr);

// While it lives, the calling thread runs at aboveTheProgram, and so does every thread it
// starts meanwhile (a thread takes its niceness from the thread that starts it): a server's
// threads are made inside its scope. The destructor puts the caller back.
class ThreadsAboveTheProgram {
public:
    ThreadsAboveTheProgram();
    ~ThreadsAboveTheProgram();
    ThreadsAboveTheProgram(const ThreadsAboveTheProgram&) = delete;
    ThreadsAboveTheProgram& operator=(const ThreadsAboveTheProgram&) = delete;

private:
    int before;
    bool raised = false;
};

// A child process of the outside world (a server, a sender, a listener) started at
// aboveTheProgram: a child takes the niceness of the thread that starts it.
std::unique_ptr<Process> spawnAboveTheProgram(const std::string& program, const std::vector<std::string>& args,
                                              const std::map<std::string, std::string>& extraEnv,
                                              const std::string& outputFile);

} // namespace kit
