#include "engine/ChannelMeter.h"

#include "engine/ChannelRecorder.h"

ChannelMeter::ChannelMeter(AudioEngine::ChannelRecorder& rec, EventBus* eventBus, SettingsStore* settings,
                           AlarmNotifier* alarmNotifier, std::int64_t)
    : rec(rec)
    , eventBus(eventBus)
    , settings(settings)
    , alarmNotifier(alarmNotifier)
{
}

ChannelMeter::~ChannelMeter() = default;

void ChannelMeter::followFormat() {}

void ChannelMeter::meter(const float*, std::size_t) {}

void ChannelMeter::publishIfDue(std::int64_t, std::int64_t&) {}

void ChannelMeter::channelStopping(std::int64_t) {}
