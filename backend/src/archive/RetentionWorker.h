#pragma once
#include <Poco/Logger.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

class SettingsStore;
class EventBus;

// Purges the date folders that have outlived their channel's retention: once at start,
// then after each wait of up to 900 s. Owns its worker thread: start starts it (idempotent),
// stop wakes and joins it (idempotent); the destructor stops it.
class RetentionWorker {
public:
    RetentionWorker(SettingsStore* settings, EventBus* eventBus);
    ~RetentionWorker();

    RetentionWorker(const RetentionWorker&) = delete;
    RetentionWorker& operator=(const RetentionWorker&) = delete;

    void start();
    void stop();

private:
    void run();
    void purgePass();

    SettingsStore* settings;
    EventBus* eventBus;
    Poco::Logger& logger;
    std::atomic<bool> running{false};
    std::thread worker;
    std::mutex mutex;
    std::condition_variable cv;
};
