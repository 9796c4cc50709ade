#pragma once
#include <Poco/JSON/Object.h>
#include <Poco/Logger.h>

#include <string>

class EventBus;

// The engine's own events on the event bus: compact JSON objects, their keys sorted (Poco's
// object keeps them so). Any thread; never throw: a failure is logged as a warning. A null
// bus publishes nothing.

// Publishes `event` with its "type" member set to `type`.
void publishEngineEvent(EventBus* bus, Poco::Logger& logger, const std::string& type, Poco::JSON::Object& event);

// The "channelError" event; an empty error clears the channel's error on the clients.
void broadcastChannelError(EventBus* bus, Poco::Logger& logger, const std::string& channelId,
                           const std::string& error);
