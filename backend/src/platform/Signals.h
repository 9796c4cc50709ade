#pragma once
#include <functional>

namespace platform {

// Called first thing in main, before any thread exists: ignores SIGPIPE (a peer that goes
// away must give a write error, not end the process) and blocks SIGINT, SIGTERM, SIGQUIT
// and SIGHUP in every thread, so that they stay pending until the main thread takes them
// in waitForTerminationSignal and no audio or network thread is ever hit by one.
void prepareProcessSignals();

// Waits until SIGINT, SIGTERM or SIGQUIT arrives and returns its number. A SIGHUP (an
// administrator's reload, logrotate's postrotate) does not end the wait: it calls onHangUp
// on this thread and waits on.
int waitForTerminationSignal(const std::function<void()>& onHangUp);

} // namespace platform
