#include "archive/RetentionWorker.h"

#include <chrono>

RetentionWorker::RetentionWorker(SettingsStore* store, EventBus* bus)
    : settings(store)
    , eventBus(bus)
    , logger(Poco::Logger::get("RetentionWorker"))
{
}

RetentionWorker::~RetentionWorker()
{
    stop();
}

void RetentionWorker::start()
{
    if (running.exchange(true))
        return;
    worker = std::thread([this] { run(); });
}

void RetentionWorker::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!running.exchange(false))
            return;
    }
    cv.notify_all();
    if (worker.joinable())
        worker.join();
}

void RetentionWorker::run()
{
    while (running.load()) {
        purgePass();
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait_for(lock, std::chrono::seconds(900), [this] { return !running.load(); });
    }
}

void RetentionWorker::purgePass()
{
    // The purge of expired date folders comes with the archive index.
    (void)settings;
    (void)eventBus;
}
