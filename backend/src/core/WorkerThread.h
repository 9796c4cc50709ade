#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

// One long-lived thread of a component: the component owns it, starts it and stops it (and
// destroys it) on its own thread; the body runs on the new thread, loops while running() and
// waits in sleepFor, which stop cuts short. A body that waits elsewhere (a queue, a socket
// poll) gets a wake action that stop calls after asking.
class WorkerThread {
public:
    WorkerThread() = default;
    // Stops the thread.
    ~WorkerThread();
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    // Called by stop after it asked the body to end (before start).
    void setWake(std::function<void()> wake);
    // Runs the body on a new thread unless one was started and not yet joined; false then.
    // A thread that cannot be created throws std::system_error and leaves nothing started.
    bool start(std::function<void()> body);
    // Asks the body to end, wakes it, and joins it. False when no thread was started. From
    // the body's own thread it only asks (the owner's next stop joins).
    bool stop();

    // For the body: false once stop was asked.
    bool running() const { return active.load(); }
    // Started and not yet joined (also while a stop from the body's own thread waits for its
    // join).
    bool joinable() const;
    // For the body: waits for the duration (any length); false when stop was asked meanwhile
    // or before.
    bool sleepFor(std::chrono::milliseconds duration);

private:
    std::function<void()> wake;
    std::atomic<bool> active{false};
    mutable std::mutex mutex; // the thread object; with cv, lets stop cut a sleep short
    std::condition_variable cv;
    std::thread thread;
};
