/*
 * Runs a loop on a worker thread that asks the stalled callback for hung channels and calls ping
 * only when the list is empty. The owner calls start once both callbacks can be used; the
 * destructor stops the thread, so whatever they refer to must outlive this object.
 */
#include "service/ServiceWatchdog.h"

#include "core/Log.h"
#include "core/TextUtil.h"

#include <cstdio>

ServiceWatchdog::ServiceWatchdog(Poco::Logger& logger, std::chrono::milliseconds interval,
                                 std::function<std::vector<std::string>(std::chrono::milliseconds)> stalled,
                                 std::function<void()> ping)
    : logger(logger)
    , interval(interval)
    , stalled(std::move(stalled))
    , ping(std::move(ping))
{
}

ServiceWatchdog::~ServiceWatchdog()
{
    stop();
}

void ServiceWatchdog::start()
{
    thread.start([this] { run(); });
}

void ServiceWatchdog::stop()
{
    thread.stop();
}

void ServiceWatchdog::run()
{
    // With an interval of 60 s, a writer counts as hung after 30 s and is looked for every 15 s.
    const auto limit = interval / 2;
    char limitText[32];
    std::snprintf(limitText, sizeof limitText, "%.1f", static_cast<double>(limit.count()) / 1000.0);
    std::string told; // the stall last logged, so that one that lasts is logged once
    do {
        const std::vector<std::string> hung = stalled(limit);
        if (hung.empty()) {
            ping();
            told.clear();
            // In a do-while loop this jumps to the condition, so the sleep still takes place.
            continue;
        }
        std::string names;
        for (const std::string& id : hung)
            names += (names.empty() ? "" : ", ") + escapeForLog(id);
        if (names != told)
            LOG_ERROR(logger, "The writer thread of channel " + names + " has made no pass for "
                                  + limitText + " s: the watchdog is no longer fed, and "
                                  "the service manager restarts the logger");
        told = names;
    } while (thread.sleepFor(interval / 4));
}
