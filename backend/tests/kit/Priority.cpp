/*
 * Raises scheduling priority in two ways: a real-time class for one thread, or a lower niceness
 * that new threads and child processes inherit. Refusal by the system is never fatal here; the
 * caller carries on at its old priority.
 */
#include "kit/Priority.h"

#include <cerrno>
#include <cstring>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kit {

namespace {

// The niceness of one thread is set through its own id (Linux keeps it per thread).
id_t thisThread()
{
    return static_cast<id_t>(::syscall(SYS_gettid));
}

} // namespace

bool feedInRealTime(std::string* why)
{
    sched_param param{};
    param.sched_priority = sched_get_priority_min(SCHED_FIFO);
    const int error = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    if (error != 0 && why)
        *why = std::string("cannot run in the real-time class: ") + std::strerror(error);
    return error == 0;
}

ThreadsAboveTheProgram::ThreadsAboveTheProgram()
{
    // -1 is also a valid niceness, so only errno, cleared first, tells a failure from a value.
    errno = 0;
    before = ::getpriority(PRIO_PROCESS, thisThread());
    // A thread already at -5 or lower is left alone, and `raised` stays false so that the
    // destructor changes nothing.
    if (errno == 0 && before > aboveTheProgram)
        raised = ::setpriority(PRIO_PROCESS, thisThread(), aboveTheProgram) == 0;
}

ThreadsAboveTheProgram::~ThreadsAboveTheProgram()
{
    if (raised)
        ::setpriority(PRIO_PROCESS, thisThread(), before);
}

std::unique_ptr<Process> spawnAboveTheProgram(const std::string& program, const std::vector<std::string>& args,
                                              const std::map<std::string, std::string>& extraEnv,
                                              const std::string& outputFile)
{
    // Lives until the child has been started, then puts the caller back.
    const ThreadsAboveTheProgram raised;
    return std::make_unique<Process>(program, args, extraEnv, outputFile);
}

} // namespace kit
