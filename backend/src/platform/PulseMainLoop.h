#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

struct pa_context;
struct pa_operation;
struct pa_threaded_mainloop;

namespace platform {

// The process's one connection to the PulseAudio server (the one PULSE_SERVER or the user's
// runtime folder names; never one started for it) and the one thread that serves it: every
// capture stream of every channel is dispatched by this loop, so a channel costs a stream on
// the server, not a client (a server takes 64) and a thread of its own.
//
// Owned by whoever holds it: `shared()` hands out the connection that is up, making it when
// there is none; the thread starts with the connection and stops when the last holder lets
// go. A connection whose server went away stays dead; the next `shared()` makes a new one.
// While the server cannot be reached, the process tries to connect at most once per
// `retryAfter`: every caller in between gets that attempt's answer at once, so that many
// channels waiting for the server cost a connection attempt a tenth of a second, not one each.
//
// The connection follows the server's source events (a source added, removed or changed):
// sourceEvents() counts them, so that a channel waiting for its card tries again the moment
// the server's sources change rather than at its next poll.
//
// Everything that touches the context or a stream runs with the loop's lock held (`Lock`);
// the loop's own callbacks run with it held too, on the loop's thread, and must not block.
//
// The loop's thread is raised above the process's ordinary threads where the process may
// do so: it carries the audio of every channel and of the monitor, and each of its wakes is
// short (a copy into a buffer made beforehand, a lock held for a move), so a machine busy
// with other work holds it up less than anything else of the program, while nothing it
// does can take the processor for long (platform/ThreadPriority.h: the real-time class when
// the limit allows it); threadPriority() says what it got.
class PulseMainLoop {
public:
    // Up, or null with the reason in `error`. Waits at most `timeout` for the server.
    // *made (when given) tells whether the connection was made for this call.
    static std::shared_ptr<PulseMainLoop> shared(std::string* error,
                                                 std::chrono::milliseconds timeout = std::chrono::milliseconds(2000),
                                                 bool* made = nullptr);

    static constexpr std::chrono::milliseconds retryAfter{100};

    ~PulseMainLoop();
    PulseMainLoop(const PulseMainLoop&) = delete;
    PulseMainLoop& operator=(const PulseMainLoop&) = delete;

    // Holds the loop's lock (recursive: the loop's callbacks may take it again).
    class Lock {
    public:
        explicit Lock(PulseMainLoop& loop);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        PulseMainLoop& loop;
    };

    // How the loop's thread runs, in words ("in the real-time class ...").
    std::string threadPriority() const;
    // The server's source events so far on this connection; any thread.
    std::uint64_t sourceEvents() const { return sourceEvents_.load(); }

    // With the lock held.
    pa_context* context() const { return context_; }
    bool dead() const { return dead_; }
    // The server's text for the context's last error.
    std::string lastError() const;
    // Wakes every waiter; for the loop's callbacks.
    void signal();
    // Waits, with the lock held, until `done` holds, the connection dies or the time is up;
    // true when `done` holds.
    bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout);
    // Waits for an operation to finish (an unref'd null counts as failed); false when the
    // time ran out or the connection died, in which case the operation is cancelled.
    bool complete(pa_operation* op, std::chrono::milliseconds timeout);

private:
    PulseMainLoop() = default;
    bool connect(std::string* error, std::chrono::milliseconds timeout);
    static void onState(pa_context* context, void* user);
    static void onEvent(pa_context* context, int type, std::uint32_t index, void* user);
    // On the loop's thread.
    void raiseThread();

    pa_threaded_mainloop* loop = nullptr;
    pa_context* context_ = nullptr;
    bool dead_ = false;
    bool started = false;
    std::string priority; // with the lock held
    std::atomic<std::uint64_t> sourceEvents_{0};
};

} // namespace platform
