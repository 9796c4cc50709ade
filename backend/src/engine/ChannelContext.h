#pragma once
#include "engine/AudioEngineSeams.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>

class AlarmNotifier;
class EventBus;
class SettingsStore;

// What every channel of an engine reaches outside itself. The engine owns it and outlives
// its channels.
struct ChannelContext {
    EventBus* eventBus;
    SettingsStore* settings;
    AlarmNotifier* alarmNotifier;
    const AudioEngineSeams& seams; // with its defaults filled in
    // Set once shutdown has begun: a video thread stops waiting.
    const std::atomic<bool>& shutdownStarted;
    // Hands every captured block (also one the full queue dropped) to the monitor and the
    // live listeners: the channel id, `frames` interleaved frames of `channels` channels,
    // and the rate the channel captures at. On the capture thread; must not block.
    std::function<void(const std::string& channelId, const float* samples, std::size_t frames, int channels,
                       int sampleRate)>
        tap;
};
