#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace platform {

// What a short look at the PulseAudio server (the one PULSE_SERVER or the user's runtime
// folder names; never one started for the look) shows.
struct PulseServerProbe {
    bool reachable = false;
    bool hasSink = false;   // the server names a default sink
    bool hasSource = false; // the server names a default source
    std::string error;      // why it is not reachable
};

// Connects, reads the server information and disconnects; waits at most `timeoutMs`.
PulseServerProbe probePulseServer(int timeoutMs = 1000);

// What the watch knows of one stream; written by the watch's threads, read by the capture side.
struct PulseStreamGuard {
    // The stream left its source (or the server went away); it was killed.
    std::atomic<bool> moved{false};
    // Audio that this process had read by this instant (steadyMillis) came from the
    // stream's own source: the server still had the stream there after that instant.
    std::atomic<std::int64_t> verifiedUntil{0};
};

// Keeps an eye on this process's capture streams on the PulseAudio server. The server moves
// a capture stream to another source when its source goes away; for a logger that means
// recording a different device under the channel's name. The watch asks the server every
// 20 ms where each watched stream is (so audio can be held back until it is known to come
// from the right source) and follows the server's stream events; a stream that left the
// source it was opened on is flagged and killed, which ends its reads. One connection for
// the whole process, made on first use and made again after the server went away.
class PulseStreamWatch {
public:
    using Guard = std::shared_ptr<PulseStreamGuard>;

    static PulseStreamWatch& instance();

    // Finds the newest capture stream of this process named `applicationName` that is not
    // watched yet and watches it on the source it is on now. 0 (with the reason) when there
    // is no such stream or the server cannot be asked.
    unsigned attach(const std::string& applicationName, Guard guard, std::string* error);
    // Stops watching; unknown tokens are ignored.
    void detach(unsigned token);
    // Asks the server to end a watched stream; its pending read then fails. False when
    // the server could not be asked.
    bool kill(unsigned token);

    PulseStreamWatch(const PulseStreamWatch&) = delete;
    PulseStreamWatch& operator=(const PulseStreamWatch&) = delete;

private:
    PulseStreamWatch() = default;
    struct Impl;
    std::mutex mutex; // serialises attach, detach and kill
    std::shared_ptr<Impl> impl;
    bool connectLocked(std::string* error);
};

} // namespace platform
