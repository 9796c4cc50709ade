#pragma once

namespace platform {

// Called first thing in main, before any thread exists: ignores SIGPIPE (a peer that goes
// away must give a write error, not end the process) and blocks SIGINT, SIGTERM, SIGQUIT
// and SIGHUP in every thread, so that they stay pending until the main thread takes them
// in waitForTerminationSignal and no audio or network thread is ever hit by one.
void prepareProcessSignals();

// Waits until one of the termination signals arrives and returns its number.
int waitForTerminationSignal();

} // namespace platform
