#pragma once
#include "engine/ChannelStatus.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

class EventBus;

// The engine's status as one immutable value that every reader shares.
struct StatusSnapshot {
    // Changes exactly when the content does, so a reader may keep what it made of a
    // snapshot (its JSON text) for as long as the version stays.
    std::uint64_t version = 0;
    std::map<std::string, ChannelStatus> channels; // as AudioEngine::getStatus
    std::string stateProblem;                      // as AudioEngine::recordingStateProblem
};

// Publishes the engine's status: a snapshot is made again when the engine announced a change
// of its own (a switch, an open, a stop), when an event went out on the bus (a channel's
// error, an alarm: a client that saw one must not read the state from before it), or when
// the last one is older than `maxAge` (levels and counters move on the writer threads without
// an event), and a snapshot made again whose content equals the last one keeps the last
// one's version. Readers on any thread; one of them makes the next snapshot while the others
// take the current one.
class StatusPublisher {
public:
    using Read = std::function<StatusSnapshot()>;

    // `read` gathers the status (version unset); it runs on a reader's thread and must not
    // call back into the publisher. The bus (not owned; may be null) outlives the publisher.
    StatusPublisher(Read read, const EventBus* events, std::chrono::milliseconds maxAge);

    std::shared_ptr<const StatusSnapshot> current();
    // What the engine changed itself shows in the next snapshot: also a snapshot being made
    // right now, which may have read the status before the change, is not taken as fresh.
    void changed() { changes.fetch_add(1, std::memory_order_acq_rel); }

private:
    // Moves with every change the engine announced and every event published.
    std::uint64_t changeCount() const;
    bool fresh(std::chrono::steady_clock::time_point now) const;

    const Read read;
    const EventBus* const events;
    const std::chrono::milliseconds maxAge;
    std::atomic<std::uint64_t> changes{0};

    std::mutex making; // one reader makes the next snapshot
    mutable std::mutex guard; // latest, madeAt, madeAfter
    std::shared_ptr<const StatusSnapshot> latest;
    std::chrono::steady_clock::time_point madeAt;
    std::uint64_t madeAfter = 0; // changeCount() read before the snapshot was made
};
