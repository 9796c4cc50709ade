#pragma once
#include <chrono>

namespace platform {

// The service manager's notifications (systemd's NOTIFY_SOCKET, for a unit of Type=notify).
// Each does nothing when the program was not started that way, as in a console.
void notifyReady();
void notifyStopping();
void notifyWatchdog();

// The watchdog interval the service manager set for this process (the unit's WatchdogSec);
// zero when there is none.
std::chrono::microseconds watchdogInterval();

// Whether standard error is a stream to the journal: JOURNAL_STREAM names its device and
// inode (a program of the unit passes it on; a redirection then leaves it naming another).
bool standardErrorIsJournal();

} // namespace platform
