#include "core/WorkerThread.h"

WorkerThread::~WorkerThread()
{
    stop();
}

void WorkerThread::setWake(std::function<void()> action)
{
    wake = std::move(action);
}

// Under the mutex, so that a body that stops itself at once finds its thread in place.
bool WorkerThread::start(std::function<void()> body)
{
    std::lock_guard<std::mutex> lock(mutex);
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
    std::thread ending;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!thread.joinable())
            return false;
        active = false;
        // From the body itself the thread stays, for the owner's next stop to join.
        if (thread.get_id() != std::this_thread::get_id())
            ending = std::move(thread);
    }
    cv.notify_all();
    if (wake)
        wake();
    if (ending.joinable())
        ending.join();
    return true;
}

bool WorkerThread::joinable() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return thread.joinable();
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
