/*
 * Loads the processors with python3 child processes that spin until their own deadline, and kills
 * those still running on destruction. Without python3 the list stays empty and a reason is kept,
 * which is how ready() tells failure.
 */
#include "kit/BusyMachine.h"

#include <algorithm>

#include <csignal>
#include <thread>

namespace kit {

BusyMachine::BusyMachine(int perCore, std::chrono::seconds bound)
{
    const std::string python = findProgram("python3");
    if (python.empty()) {
        reason = "needs python3 for the busy processes";
        return;
    }
    // hardware_concurrency() may return 0, which counts as one core; 4 cores with perCore 2 give 8
    // processes.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const std::string loop = "import time\nend = time.monotonic() + " + std::to_string(bound.count())
        + "\nwhile time.monotonic() < end:\n    pass\n";
    for (unsigned i = 0; i < cores * static_cast<unsigned>(std::max(perCore, 1)); ++i)
        spinners.push_back(std::make_unique<Process>(python, std::vector<std::string>{"-c", loop},
                                                     std::map<std::string, std::string>{}, "/dev/null"));
}

BusyMachine::~BusyMachine()
{
    // All are signalled before the first wait, so they end side by side.
    for (auto& spinner : spinners)
        if (spinner->running())
            spinner->signal(SIGKILL);
    for (auto& spinner : spinners)
        spinner->wait(std::chrono::seconds(5));
}

} // namespace kit
