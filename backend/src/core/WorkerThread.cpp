#include "core/WorkerThread.h"

WorkerThread::~WorkerThread()
{
    stop();
}

void WorkerThread::setWake(std::function<void()> action)
{
    wake = std::move(action);
}

bool WorkerThread::start(std::function<void()> body)
{
    if (thread.joinable())
        return false;
    active = true;
    try {
        thread = std::thread(std::move(body));
    } catch (...) {
        active = false;
        throw;
    }
    return true;
}

bool WorkerThread::stop()
{
    if (!thread.joinable())
        return false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        active = false;
    }
    cv.notify_all();
    if (wake)
        wake();
    if (thread.get_id() == std::this_thread::get_id())
        return true;
    thread.join();
    return true;
}

bool WorkerThread::sleepFor(std::chrono::milliseconds duration)
{
    const auto now = std::chrono::steady_clock::now();
    const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::time_point::max() - now);
    const auto deadline = duration >= room ? std::chrono::steady_clock::time_point::max() : now + duration;
    std::unique_lock<std::mutex> lock(mutex);
    // Spurious wake-ups go back to waiting for the same deadline.
    cv.wait_until(lock, deadline, [this] { return !active.load(); });
    return active.load();
}
