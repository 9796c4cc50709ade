/*
 * Blocks one shared set of signals and takes them synchronously with sigwait, so onHangUp runs as
 * ordinary code, free of a signal handler's limits.
 */
#include "platform/Signals.h"

#include <csignal>
#include <pthread.h>

namespace platform {

namespace {

sigset_t serviceSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGQUIT);
    sigaddset(&set, SIGHUP);
    return set;
}

} // namespace

void prepareProcessSignals()
{
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t set = serviceSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int waitForTerminationSignal(const std::function<void()>& onHangUp)
{
    sigset_t set = serviceSignals();
    // sigwait needs its signals blocked in the calling thread; otherwise their default action
    // could end the process.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0)
            continue;
        if (sig != SIGHUP)
            return sig;
        if (onHangUp)
            onHangUp();
    }
}

} // namespace platform
