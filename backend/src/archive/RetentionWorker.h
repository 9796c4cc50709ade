#pragma once
#include "core/WorkerThread.h"

#include <Poco/Logger.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

class SettingsStore;
class EventBus;

struct RetentionTimings {
    // From the end of one pass to the start of the next.
    std::chrono::milliseconds passInterval{std::chrono::seconds(900)};
};

// Purges the date folders (YYYY-MM-DD) of every channel root that have outlived the
// channel's retention days, and announces each as a "retentionPurged" event: one pass at
// start, then one after each wait. A purge first proves that the channel's root is a usable
// archive root and that the folder it works in lies in that root; it never deletes a folder
// in which this process holds a file open (a segment still being recorded).
// Owned by the service; start, stop and the destructor run on the service's thread, the
// passes on the worker thread that start starts and stop wakes and joins. Holds the settings
// store and the event bus without owning them.
class RetentionWorker {
public:
    // The wall clock in whole seconds since 1970 (UTC); the system clock when empty.
    using WallClock = std::function<std::int64_t()>;

    RetentionWorker(SettingsStore* settings, EventBus* eventBus, RetentionTimings timings = {},
                    WallClock clock = {});
    ~RetentionWorker();

    RetentionWorker(const RetentionWorker&) = delete;
    RetentionWorker& operator=(const RetentionWorker&) = delete;

    // Starts the worker thread unless it runs.
    void start();
    // Wakes the worker from its wait and joins it; a pass in progress ends before the next
    // channel. Harmless when not running.
    void stop();

    // How many passes the worker thread has ended (one cut short by stop included).
    std::uint64_t passesDone() const { return passes.load(); }

    // One whole pass over all channels on the caller's thread, for a worker that has not
    // been started.
    void runOnce();
    // One channel root, or a folder that must lie in it.
    void purgeChannel(const std::string& folder, int retentionDays, const std::string& channelId);

private:
    void run();
    // One pass; a pass of the worker thread (stoppable) ends early once stop is called.
    void runPass(bool stoppable);
    bool stopRequested(bool stoppable) const { return stoppable && !worker.running(); }
    void publishPurged(const std::string& channelId, const std::string& date);

    SettingsStore* settings;
    EventBus* eventBus;
    Poco::Logger& logger;
    const RetentionTimings timings;
    const WallClock clock;
    std::atomic<std::uint64_t> passes{0};
    WorkerThread worker;
};
