/*
 * Stamps an event with its type, serialises it and hands the text to the bus.
 */
#include "engine/EngineEvents.h"

#include "core/EventBus.h"
#include "core/Log.h"

#include <Poco/Exception.h>

#include <sstream>

void publishEngineEvent(EventBus* bus, Poco::Logger& logger, const std::string& type, Poco::JSON::Object& event)
{
    if (!bus)
        return;
    try {
        // The caller's object itself is changed, and a "type" it already held is overwritten.
        event.set("type", type);
        std::ostringstream out;
        event.stringify(out);
        bus->publish(out.str());
    } catch (const Poco::Exception& e) {
        // Catching here keeps a failed broadcast from interrupting the engine work that raised the
        // event.
        LOG_WARNING(logger, "Could not broadcast " + type + ": " + e.displayText());
    } catch (...) {
    }
}

void broadcastChannelError(EventBus* bus, Poco::Logger& logger, const std::string& channelId,
                           const std::string& error)
{
    Poco::JSON::Object event;
    event.set("channelId", channelId);
    event.set("error", error);
    publishEngineEvent(bus, logger, "channelError", event);
}
