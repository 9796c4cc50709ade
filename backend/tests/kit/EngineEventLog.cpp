/*
 * Moves event texts from a bus subscription into a list on a reader thread. The mutex guards the
 * list, the last marker and the stop flag, which run(), take() and the destructor share. Just the
 * latest marker is remembered, so take() is meant for one caller at a time.
 */
#include "kit/EngineEventLog.h"

#include <chrono>
#include <stdexcept>

namespace {
const std::string kMarkerPrefix = "{\"testMarker\":";
}

EngineEventLog::EngineEventLog(EventBus& b, bool levels)
    : bus(b)
    , levels(levels)
    , sub(b.subscribe())
{
    reader = std::thread(&EngineEventLog::run, this);
}

EngineEventLog::~EngineEventLog()
{
    bus.unsubscribe(sub);
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Set before the push below, so the woken reader finds it and returns.
        stopping = true;
    }
    sub->push(std::string()); // wakes the reader's wait at once
    reader.join();
}

void EngineEventLog::run()
{
    for (;;) {
        std::optional<std::string> text = sub->next();
        std::lock_guard<std::mutex> lock(mutex);
        if (!text || stopping)
            return;
        if (text->empty())
            continue;
        if (text->rfind(kMarkerPrefix, 0) == 0)
            lastMarker = *text;
        else if (!levels && text->rfind("{\"type\":\"level\"", 0) == 0)
            continue;
        else
            events.push_back(*text);
        seen.notify_all();
    }
}

std::vector<std::string> EngineEventLog::take()
{
    std::string marker;
    {
        std::lock_guard<std::mutex> lock(mutex);
        marker = kMarkerPrefix + std::to_string(++markers) + "}";
    }
    // Published without the mutex, which the reader needs to record texts. If the marker arrives
    // before the wait begins, the predicate is already true and no wake-up is missed.
    bus.publish(marker);
    std::unique_lock<std::mutex> lock(mutex);
    if (!seen.wait_for(lock, std::chrono::seconds(10), [&] { return lastMarker == marker; }))
        throw std::runtime_error("the event reader did not see its marker");
    std::vector<std::string> result;
    result.swap(events);
    return result;
}
