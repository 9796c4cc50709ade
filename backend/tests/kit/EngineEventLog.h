#pragma once
#include "core/EventBus.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A live client of an event bus for tests: a reader thread collects every event text.
// take() returns exactly what was published before it was called: it publishes a marker of
// its own and waits until the reader has seen it, so "nothing was published" is checked
// without sleeping.
class EngineEventLog {
public:
    // Level events, which every running channel sends several times a second, are kept only
    // when asked for.
    explicit EngineEventLog(EventBus& bus, bool levels = false);
    ~EngineEventLog();
    EngineEventLog(const EngineEventLog&) = delete;
    EngineEventLog& operator=(const EngineEventLog&) = delete;

    // The events since the last take, in order (markers left out).
    std::vector<std::string> take();

private:
    void run();

    EventBus& bus;
    const bool levels;
    std::shared_ptr<EventBus::Sub> sub;
    std::mutex mutex;
    std::condition_variable seen;
    std::vector<std::string> events;
    std::string lastMarker;
    unsigned markers = 0;
    bool stopping = false;
    std::thread reader;
};
