/*
 * Keeps one PulseAudio context and the threaded main loop that serves it alive for as long as
 * somebody holds them. shared() hands out the live connection or runs connect(), and repeats a
 * recent failure instead of trying again. The library's callbacks run on the loop's thread, change
 * a member or two and, where somebody may be waiting, call signal(). waitFor() sleeps on the loop
 * and checks its condition again after each wake; complete() builds on it for a single operation.
 * Both need the loop's lock, which the library gives up while the caller sleeps.
 */
#include "platform/PulseMainLoop.h"

#include "platform/ThreadPriority.h"

#include <pulse/pulseaudio.h>

#include <mutex>

namespace platform {

namespace {

// The connection that is up, for the next holder; it lives while anyone holds it.
std::mutex sharedMutex;
// Weak, so that this variable does not keep the connection up once its last holder has let go.
std::weak_ptr<PulseMainLoop> current;
// The last attempt that failed, and why (with sharedMutex held).
std::chrono::steady_clock::time_point failedAt;
std::string failure;

} // namespace

std::shared_ptr<PulseMainLoop> PulseMainLoop::shared(std::string* error, std::chrono::milliseconds timeout, bool* made)
{
    // Held through the whole attempt: callers that arrive meanwhile wait here and then share its
    // outcome.
    std::lock_guard<std::mutex> guard(sharedMutex);
    if (made)
        *made = false;
    if (std::shared_ptr<PulseMainLoop> up = current.lock()) {
        // Declared after `up`, so it is released first: dropping a dead connection may run the
        // destructor, which must not stop the loop while holding its lock.
        Lock lock(*up);
        if (!up->dead_)
            return up;
    }
    if (!failure.empty() && std::chrono::steady_clock::now() - failedAt < retryAfter) {
        if (error)
            *error = failure;
        return nullptr;
    }
    std::shared_ptr<PulseMainLoop> fresh(new PulseMainLoop);
    std::string why;
    if (!fresh->connect(&why, timeout)) {
        // An empty `failure` means that no attempt failed, so a failure without a text is given
        // one.
        failure = why.empty() ? std::string("no connection") : why;
        failedAt = std::chrono::steady_clock::now();
        if (error)
            *error = failure;
        return nullptr;
    }
    failure.clear();
    current = fresh;
    if (made)
        *made = true;
    return fresh;
}

bool PulseMainLoop::connect(std::string* error, std::chrono::milliseconds timeout)
{
    loop = pa_threaded_mainloop_new();
    if (!loop) {
        *error = "cannot make a PulseAudio main loop";
        return false;
    }
    pa_threaded_mainloop_set_name(loop, "pulse-loop");
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "vexmora.logger");
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "vexmora.logger");
    context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop), "vexmora.logger", props);
    pa_proplist_free(props);
    if (!context_) {
        *error = "cannot make a PulseAudio context";
        return false;
    }
    // Set before connecting, so that no state change is missed; the loop's thread does not run
    // yet, so no lock is needed.
    pa_context_set_state_callback(context_, onState, this);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        *error = lastError();
        return false;
    }
    if (pa_threaded_mainloop_start(loop) < 0) {
        *error = "cannot start the PulseAudio main loop";
        return false;
    }
    // Tells the destructor that there is a thread to stop; after the earlier returns there is
    // none.
    started = true;
    Lock lock(*this);
    pa_mainloop_api_once(
        pa_threaded_mainloop_get_api(loop), [](pa_mainloop_api*, void* user) { static_cast<PulseMainLoop*>(user)->raiseThread(); },
        this);
    const bool ready = waitFor([this] { return pa_context_get_state(context_) == PA_CONTEXT_READY; }, timeout);
    if (!ready) {
        *error = dead_ ? lastError() : "the PulseAudio server did not answer in time";
        return false;
    }
    // Not waited for: the events count from when the server takes the request.
    pa_context_set_subscribe_callback(
        context_,
        [](pa_context* c, pa_subscription_event_type_t type, std::uint32_t index, void* user) {
            onEvent(c, static_cast<int>(type), index, user);
        },
        this);
    // Dropping the reference does not cancel the request.
    if (pa_operation* op = pa_context_subscribe(context_, PA_SUBSCRIPTION_MASK_SOURCE, nullptr, nullptr))
        pa_operation_unref(op);
    return true;
}

PulseMainLoop::~PulseMainLoop()
{
    // Stopping joins the loop's thread, so this must run on another thread and without the lock;
    // afterwards no callback can run beside the clean-up.
    if (started)
        pa_threaded_mainloop_stop(loop);
    if (context_) {
        // Disconnecting changes the context's state, which would otherwise call onState() on an
        // object being destroyed.
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_set_subscribe_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
    }
    if (loop)
        pa_threaded_mainloop_free(loop);
}

PulseMainLoop::Lock::Lock(PulseMainLoop& l)
    : loop(l)
{
    pa_threaded_mainloop_lock(loop.loop);
}

PulseMainLoop::Lock::~Lock()
{
    pa_threaded_mainloop_unlock(loop.loop);
}

void PulseMainLoop::raiseThread()
{
    priority = raiseCaptureThread();
}

std::string PulseMainLoop::threadPriority() const
{
    Lock lock(const_cast<PulseMainLoop&>(*this));
    return priority;
}

std::string PulseMainLoop::lastError() const
{
    return pa_strerror(pa_context_errno(context_));
}

void PulseMainLoop::signal()
{
    pa_threaded_mainloop_signal(loop, 0);
}

void PulseMainLoop::onEvent(pa_context*, int type, std::uint32_t, void* user)
{
    if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SOURCE)
        ++static_cast<PulseMainLoop*>(user)->sourceEvents_;
}

void PulseMainLoop::onState(pa_context* context, void* user)
{
    auto* self = static_cast<PulseMainLoop*>(user);
    // Set for a failed or terminated context and never cleared.
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context)))
        self->dead_ = true;
    self->signal();
}

bool PulseMainLoop::waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    // The loop's wait has no time limit: a timer on the loop wakes it at the deadline.
    struct Deadline {
        PulseMainLoop* self;
        bool passed = false;
    } deadline{this};
    // The clock counts microseconds: a timeout of 2000 ms sets the timer 2,000,000 ahead.
    pa_time_event* timer = pa_context_rttime_new(
        context_, pa_rtclock_now() + static_cast<pa_usec_t>(timeout.count()) * PA_USEC_PER_MSEC,
        [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* user) {
            auto* d = static_cast<Deadline*>(user);
            d->passed = true;
            d->self->signal();
        },
        &deadline);
    bool met = done();
    // A wake may be meant for another waiter, hence the loop. Without a timer nothing would bound
    // the wait, so only the first check counts.
    while (!met && !dead_ && !deadline.passed && timer) {
        pa_threaded_mainloop_wait(loop);
        met = done();
    }
    // The timer points at `deadline` on this stack frame, so it must be gone before the return.
    if (timer)
        pa_threaded_mainloop_get_api(loop)->time_free(timer);
    return met;
}

// Uses up the caller's reference to `op`, whatever the outcome.
bool PulseMainLoop::complete(pa_operation* op, std::chrono::milliseconds timeout)
{
    if (!op)
        return false;
    pa_operation_set_state_callback(
        op, [](pa_operation*, void* user) { static_cast<PulseMainLoop*>(user)->signal(); }, this);
    const bool finished = waitFor([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, timeout);
    pa_operation_set_state_callback(op, nullptr, nullptr);
    if (!finished)
        pa_operation_cancel(op);
    // An operation also stops running when it is cancelled, so only DONE counts. It means that the
    // server answered, not that it agreed.
    const bool done = finished && pa_operation_get_state(op) == PA_OPERATION_DONE;
    pa_operation_unref(op);
    return done;
}

} // namespace platform
