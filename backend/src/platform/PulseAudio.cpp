/*
 * Talks to the PulseAudio server in two ways: a one-time probe that drives its own loop on the
 * calling thread, and a lasting watch over this process's capture streams. The watch remembers the
 * source each stream had when attached and compares it with what the server reports, both on
 * change events and in a regular poll. It tells the stream's user through the shared guard: moved
 * once the stream is lost or elsewhere, verifiedUntil as far as it is proven in place. Public
 * calls take the mutex first and the loop's lock second.
 */
#include "platform/PulseAudio.h"

#include "platform/SteadyClock.h"

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>
#include <unistd.h>

namespace platform {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Runs the loop until `done` holds or the deadline passes.
template <typename Done>
bool iterateUntil(pa_mainloop* loop, Done done, SteadyClock::time_point deadline)
{
    // The remaining time is worked out afresh each round, so a run of unrelated events cannot
    // stretch the wait.
    while (!done()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
        if (left.count() <= 0)
            return false;
        // The loop takes its time-out in microseconds: 250 ms left becomes 250000.
        if (pa_mainloop_prepare(loop, static_cast<int>(left.count()) * 1000) < 0 || pa_mainloop_poll(loop) < 0
            || pa_mainloop_dispatch(loop) < 0)
            return false;
    }
    return true;
}

// Both properties must match: the name alone would also fit another instance of the program, the
// process id alone another stream of this process. A stream lacking either is not taken as its
// own.
bool isOwnStream(const pa_source_output_info* info, const std::string& applicationName)
{
    const char* name = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_NAME);
    const char* pid = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID);
    return name && pid && applicationName == name && std::atol(pid) == static_cast<long>(::getpid());
}

} // namespace

// Connects without autospawn, so the probe does not start a server just by asking for one.
// Callbacks run on the calling thread inside iterateUntil, which is why the answer needs no lock.
PulseServerProbe probePulseServer(int timeoutMs)
{
    PulseServerProbe probe;
    pa_mainloop* loop = pa_mainloop_new();
    if (!loop) {
        probe.error = "cannot make a PulseAudio main loop";
        return probe;
    }
    pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "vexmora.logger.probe");
    // One deadline covers connecting and asking: if connecting takes 300 of 500 ms, 200 remain for
    // the answer.
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
    if (!context) {
        probe.error = "cannot make a PulseAudio context";
    } else if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        probe.error = pa_strerror(pa_context_errno(context));
    } else {
        // Failed and terminated states end the wait too; the state is read again afterwards to
        // tell them from ready.
        auto settled = [&] {
            const pa_context_state_t s = pa_context_get_state(context);
            return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
        };
        if (!iterateUntil(loop, settled, deadline) || pa_context_get_state(context) != PA_CONTEXT_READY) {
            probe.error = pa_strerror(pa_context_errno(context));
        } else {
            struct Answer {
                bool done = false;
                bool sink = false;
                bool source = false;
            } answer;
            pa_operation* op = pa_context_get_server_info(
                context,
                [](pa_context*, const pa_server_info* info, void* user) {
                    auto* a = static_cast<Answer*>(user);
                    // A missing or empty default name counts as no device; done is set either way
                    // so that the wait ends.
                    a->sink = info && info->default_sink_name && *info->default_sink_name;
                    a->source = info && info->default_source_name && *info->default_source_name;
                    a->done = true;
                },
                &answer);
            if (op && iterateUntil(loop, [&] { return answer.done; }, deadline)) {
                probe.reachable = true;
                probe.hasSink = answer.sink;
                probe.hasSource = answer.source;
            } else {
                probe.error = "the PulseAudio server did not answer in time";
            }
            if (op)
                pa_operation_unref(op);
        }
        // The loop does not run again after this, so a late answer cannot be written to the local
        // variable that awaited it.
        pa_context_disconnect(context);
    }
    if (context)
        pa_context_unref(context);
    pa_mainloop_free(loop);
    return probe;
}

// The watch's connection. Its map is touched only with the threaded loop's lock held (the
// loop's own callbacks hold it too).
struct PulseStreamWatch::Impl {
    struct Watched {
        // The token is the caller's handle, and source is the one the stream had when attached,
        // against which every later report is compared.
        unsigned token;
        std::uint32_t source;
        Guard guard;
        bool seen = false; // in the answer being gathered
    };

    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    // Set once when the connection fails and not cleared; connectLocked replaces the whole object
    // instead.
    bool dead = false;
    std::map<std::uint32_t, Watched> streams; // by source-output index

    // The poll: one list request at a time, every 20 ms while streams are watched.
    std::thread poller;
    bool stopping = false;
    // True from sending a list request until its last callback, so that askedAt and the seen marks
    // belong to one request.
    bool asking = false;
    std::int64_t askedAt = 0;

    // The order matters. The poller uses the loop's lock, so it is joined before the loop is
    // freed, and joined without that lock, which it needs to notice stopping. The loop's thread is
    // stopped before the context goes, so no callback can run on a half-destroyed object.
    ~Impl()
    {
        if (loop) {
            pa_threaded_mainloop_lock(loop);
            stopping = true;
            pa_threaded_mainloop_signal(loop, 0);
            pa_threaded_mainloop_unlock(loop);
        }
        if (poller.joinable())
            poller.join();
        if (loop)
            pa_threaded_mainloop_stop(loop);
        if (context) {
            pa_context_disconnect(context);
            pa_context_unref(context);
        }
        if (loop)
            pa_threaded_mainloop_free(loop);
    }

    void flagAll()
    {
        for (auto& [index, watched] : streams)
            watched.guard->moved = true;
    }

    // The guard is marked before the server is asked to end the stream, so its user learns of the
    // move without waiting for the reply. Runs in loop callbacks, with the lock held.
    void flag(std::uint32_t index, Watched& watched)
    {
        watched.guard->moved = true;
        if (pa_operation* op = pa_context_kill_source_output(context, index, nullptr, nullptr))
            pa_operation_unref(op);
    }

    void poll()
    {
        pa_threaded_mainloop_lock(loop);
        while (!stopping) {
            if (!asking && !dead && !streams.empty()) {
                // Taken before the request is sent, so the answer cannot describe an earlier
                // moment. Asked at 1000 and answered at 1015, a stream is verified until 1000, not
                // 1015.
                askedAt = steadyMillis();
                for (auto& [index, watched] : streams)
                    watched.seen = false;
                // If the request cannot be made, asking stays false and the next round tries
                // again.
                if (pa_operation* op = pa_context_get_source_output_info_list(context, onListed, this)) {
                    asking = true;
                    pa_operation_unref(op);
                }
            }
            // The lock is released for the pause, since the loop's thread needs it to deliver the
            // answers.
            pa_threaded_mainloop_unlock(loop);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            pa_threaded_mainloop_lock(loop);
        }
        pa_threaded_mainloop_unlock(loop);
    }

    // The server answered at some moment after askedAt: a stream found on its source was
    // there for everything read before askedAt.
    static void onListed(pa_context*, const pa_source_output_info* info, int eol, void* user)
    {
        auto* self = static_cast<Impl*>(user);
        // The callback comes once per stream with eol at 0, then a last time with a positive eol,
        // or a negative one on failure.
        if (!eol && info) {
            const auto found = self->streams.find(info->index);
            if (found == self->streams.end())
                return;
            found->second.seen = true;
            if (info->source != found->second.source)
                self->flag(info->index, found->second);
            return;
        }
        self->asking = false;
        // A failed list proves nothing, so no stream is flagged as ended and no verified time
        // advances.
        if (eol < 0)
            return;
        // Only a complete list can show that a stream is missing. Once moved is set it stays set,
        // and verifiedUntil no longer advances even if the stream returns to its source.
        for (auto& [index, watched] : self->streams) {
            if (!watched.seen)
                watched.guard->moved = true; // ended on the server
            else if (!watched.guard->moved)
                watched.guard->verifiedUntil = self->askedAt;
        }
    }

    static void onState(pa_context* c, void* user)
    {
        auto* self = static_cast<Impl*>(user);
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(c))) {
            self->dead = true;
            self->flagAll(); // the server went away, and the streams with it
        }
        // Wakes the waits in connectLocked and attach, which check the state and dead for
        // themselves.
        pa_threaded_mainloop_signal(self->loop, 0);
    }

    static void onEvent(pa_context* c, pa_subscription_event_type_t type, std::uint32_t index, void* user)
    {
        auto* self = static_cast<Impl*>(user);
        if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT)
            return;
        const auto found = self->streams.find(index);
        if (found == self->streams.end())
            return;
        if ((type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE) {
            found->second.guard->moved = true;
            return;
        }
        // The event carries only the index, so the source has to be asked for; this can reveal a
        // move before the next poll does.
        if (pa_operation* op = pa_context_get_source_output_info(c, index, onInfo, self))
            pa_operation_unref(op);
    }

    static void onInfo(pa_context*, const pa_source_output_info* info, int eol, void* user)
    {
        auto* self = static_cast<Impl*>(user);
        if (eol || !info)
            return;
        // Looked up again, because the stream may have been detached between the request and its
        // answer.
        const auto found = self->streams.find(info->index);
        if (found != self->streams.end() && info->source != found->second.source)
            self->flag(info->index, found->second);
    }
};

PulseStreamWatch& PulseStreamWatch::instance()
{
    static PulseStreamWatch watch;
    return watch;
}

// Called with the mutex held. Reuses a living connection, or builds a new one and stores it in
// impl only when complete, so an early return leaves the destructor to clear up whatever part of
// `fresh` exists.
bool PulseStreamWatch::connectLocked(std::string* error)
{
    if (impl) {
        pa_threaded_mainloop_lock(impl->loop);
        const bool dead = impl->dead;
        pa_threaded_mainloop_unlock(impl->loop);
        if (!dead)
            return true;
        // Done after the loop's lock is released, since the destructor takes it. Streams of the
        // dead connection were already flagged by onState, and their tokens match nothing from
        // here on.
        impl.reset();
    }
    auto fresh = std::make_shared<Impl>();
    fresh->loop = pa_threaded_mainloop_new();
    if (!fresh->loop) {
        *error = "cannot make a PulseAudio main loop";
        return false;
    }
    fresh->context = pa_context_new(pa_threaded_mainloop_get_api(fresh->loop), "vexmora.logger.watch");
    if (!fresh->context) {
        *error = "cannot make a PulseAudio context";
        return false;
    }
    // Callbacks are set before connecting, so no change of state is missed.
    pa_context_set_state_callback(fresh->context, Impl::onState, fresh.get());
    pa_context_set_subscribe_callback(fresh->context, Impl::onEvent, fresh.get());
    if (pa_context_connect(fresh->context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0
        || pa_threaded_mainloop_start(fresh->loop) < 0) {
        *error = pa_strerror(pa_context_errno(fresh->context));
        return false;
    }
    pa_threaded_mainloop_lock(fresh->loop);
    // The wait gives up the lock while it sleeps, which lets the loop's thread run onState.
    while (pa_context_get_state(fresh->context) != PA_CONTEXT_READY && !fresh->dead)
        pa_threaded_mainloop_wait(fresh->loop);
    bool ok = !fresh->dead;
    if (ok) {
        pa_operation* op = pa_context_subscribe(fresh->context, PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT, nullptr, nullptr);
        ok = op != nullptr;
        if (op)
            pa_operation_unref(op);
    }
    if (!ok)
        *error = pa_strerror(pa_context_errno(fresh->context));
    pa_threaded_mainloop_unlock(fresh->loop);
    if (ok) {
        Impl* raw = fresh.get();
        // The thread holds a plain pointer: a shared one would keep the object alive, and the
        // destructor that stops the thread would not run.
        fresh->poller = std::thread([raw] { raw->poll(); });
        impl = std::move(fresh);
    }
    return ok;
}

unsigned PulseStreamWatch::attach(const std::string& applicationName, Guard guard, std::string* error)
{
    // Tokens start at 1 because 0 means that nothing was attached.
    static std::atomic<unsigned> nextToken{1};
    std::lock_guard<std::mutex> lock(mutex);
    std::string why;
    if (!connectLocked(&why)) {
        if (error)
            *error = "cannot watch the capture stream: " + why;
        return 0;
    }
    struct Search {
        Impl* impl;
        const std::string* name;
        bool done = false;
        bool found = false;
        std::uint32_t index = 0;
        std::uint32_t source = 0;
    } search{impl.get(), &applicationName};
    pa_threaded_mainloop_lock(impl->loop);
    pa_operation* op = pa_context_get_source_output_info_list(
        impl->context,
        [](pa_context*, const pa_source_output_info* info, int eol, void* user) {
            auto* s = static_cast<Search*>(user);
            if (eol || !info) {
                s->done = true;
                pa_threaded_mainloop_signal(s->impl->loop, 0);
                return;
            }
            // Of this process's streams not yet watched, the highest index is taken as the newest:
            // with 7 already watched and 9 and 12 free, 12 is chosen. Attach right after opening a
            // stream, before another of the same name is opened.
            if (isOwnStream(info, *s->name) && !s->impl->streams.count(info->index)
                && (!s->found || info->index > s->index)) {
                s->found = true;
                s->index = info->index;
                s->source = info->source;
            }
        },
        &search);
    // Without an operation no callback would come, and a dead connection sends no answer, so
    // either ends the wait.
    while (op && !search.done && !impl->dead)
        pa_threaded_mainloop_wait(impl->loop);
    if (op)
        pa_operation_unref(op);
    unsigned token = 0;
    if (search.found && !impl->dead) {
        token = nextToken++;
        impl->streams[search.index] = Impl::Watched{token, search.source, std::move(guard)};
    } else if (error) {
        *error = impl->dead ? "the PulseAudio server went away" : "the capture stream is not on the server";
    }
    pa_threaded_mainloop_unlock(impl->loop);
    return token;
}

void PulseStreamWatch::detach(unsigned token)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (!impl || token == 0)
        return;
    pa_threaded_mainloop_lock(impl->loop);
    for (auto it = impl->streams.begin(); it != impl->streams.end(); ++it) {
        // The map is keyed by server index, so the token needs a scan; an unknown one changes
        // nothing.
        if (it->second.token == token) {
            impl->streams.erase(it);
            break;
        }
    }
    pa_threaded_mainloop_unlock(impl->loop);
}

// True means only that the request was sent. The entry stays until detach, and its guard is marked
// when a removal event or a later list shows the stream gone.
bool PulseStreamWatch::kill(unsigned token)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (!impl || token == 0)
        return false;
    bool asked = false;
    pa_threaded_mainloop_lock(impl->loop);
    for (auto& [index, watched] : impl->streams) {
        if (watched.token == token && !impl->dead) {
            if (pa_operation* op = pa_context_kill_source_output(impl->context, index, nullptr, nullptr)) {
                pa_operation_unref(op);
                asked = true;
            }
            break;
        }
    }
    pa_threaded_mainloop_unlock(impl->loop);
    return asked;
}

} // namespace platform
