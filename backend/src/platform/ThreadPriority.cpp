#include "platform/ThreadPriority.h"

#include <cerrno>
#include <cstring>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr int wantedNice = -10;

// The niceness of the calling thread (Linux keeps it per thread, under the thread's own id)
// set to `nice`, else to the lowest the limit allows between it and 0. The text says which;
// empty when even that was refused, with the reason in *why.
std::string lowerNiceness(int nice, std::string* why)
{
    const auto thread = static_cast<id_t>(::syscall(SYS_gettid));
    if (::setpriority(PRIO_PROCESS, thread, nice) == 0)
        return "at nice " + std::to_string(nice);
    *why = std::strerror(errno);
    // RLIMIT_NICE holds 20 - the lowest niceness allowed.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NICE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        const int lowest = 20 - static_cast<int>(limit.rlim_cur);
        if (lowest < 0 && lowest > nice && ::setpriority(PRIO_PROCESS, thread, lowest) == 0)
            return "at nice " + std::to_string(lowest) + " (the limit allows no lower; nice " + std::to_string(nice)
                + " was refused: " + *why + ")";
    }
    return std::string();
}

} // namespace

std::string raiseCaptureThread()
{
    sched_param param{};
    param.sched_priority = sched_get_priority_min(SCHED_FIFO);
    const int realTime = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    if (realTime == 0)
        return "in the real-time class (FIFO, priority " + std::to_string(param.sched_priority) + ")";
    std::string why;
    const std::string nice = lowerNiceness(wantedNice, &why);
    if (!nice.empty())
        return nice + " (the real-time class is not allowed: " + std::strerror(realTime) + ")";
    return "at the ordinary priority (neither the real-time class nor a lower niceness is allowed: " + why + ")";
}

std::string raiseWriterThread()
{
    std::string why;
    const std::string nice = lowerNiceness(wantedNice, &why);
    if (!nice.empty())
        return nice;
    return "at the ordinary priority (a lower niceness is not allowed: " + why + ")";
}

void nameThread(const std::string& name)
{
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

} // namespace platform
