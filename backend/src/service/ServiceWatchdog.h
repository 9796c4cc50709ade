#pragma once
#include "core/WorkerThread.h"

#include <Poco/Logger.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

// Keeps the service manager's watchdog fed while the recording goes on: every quarter of the
// interval it asks which channel writers have made no pass for half the interval, and pings
// only when none has. A writer that hangs (or an engine whose lock never comes free) thus
// stops the pings, and the service manager restarts the service once the interval has run out.
// The owner starts and stops it on its own thread; the checks run on a thread of its own.
class ServiceWatchdog {
public:
    // `stalled` lists the channels whose writer has made no pass for the given time; `ping`
    // feeds the watchdog. Starts nothing.
    ServiceWatchdog(Poco::Logger& logger, std::chrono::milliseconds interval,
                    std::function<std::vector<std::string>(std::chrono::milliseconds)> stalled,
                    std::function<void()> ping);
    ~ServiceWatchdog();

    ServiceWatchdog(const ServiceWatchdog&) = delete;
    ServiceWatchdog& operator=(const ServiceWatchdog&) = delete;

    void start();
    void stop();

private:
    void run();

    Poco::Logger& logger;
    const std::chrono::milliseconds interval;
    const std::function<std::vector<std::string>(std::chrono::milliseconds)> stalled;
    const std::function<void()> ping;
    WorkerThread thread;
};
