/*
 * Reports the process's state to systemd and reads what systemd set in its environment, keeping no
 * state between calls.
 */
#include "platform/ServiceManager.h"

#include <systemd/sd-daemon.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>

namespace platform {

void notifyReady()
{
    sd_notify(0, "READY=1");
}

void notifyStopping()
{
    sd_notify(0, "STOPPING=1");
}

void notifyWatchdog()
{
    sd_notify(0, "WATCHDOG=1");
}

std::chrono::microseconds watchdogInterval()
{
    std::uint64_t usec = 0;
    // Zero means no watchdog is set for this process, a negative result an error; both give a zero
    // interval.
    if (sd_watchdog_enabled(0, &usec) <= 0)
        return std::chrono::microseconds(0);
    return std::chrono::microseconds(static_cast<std::int64_t>(usec));
}

bool standardErrorIsJournal()
{
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (!stream)
        return false;
    unsigned long long device = 0, inode = 0;
    if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2)
        return false;
    struct stat st {};
    if (::fstat(2, &st) != 0)
        return false;
    // Both numbers must match, since an inode number is unique only within its device.
    return static_cast<unsigned long long>(st.st_dev) == device && static_cast<unsigned long long>(st.st_ino) == inode;
}

} // namespace platform
