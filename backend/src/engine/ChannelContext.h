#pragma once
#include "engine/AudioEngineSeams.h"

#include <atomic>
#include <cstddef>
#include <string>

class AlarmNotifier;
class EventBus;
class SettingsStore;

// Where a channel hands every block it captures besides its queue (also one the full queue
// dropped): the monitor and the live listeners. Called on the capture thread, so it must not
// block: `frames` interleaved frames of `channels` channels, at the rate the channel
// captures at.
class ChannelTap {
public:
    virtual void tapBlock(const std::string& channelId, const float* samples, std::size_t frames, int channels,
                          int sampleRate) = 0;

protected:
    ~ChannelTap() = default;
};

// What every channel of an engine reaches outside itself. The engine owns it and outlives
// its channels.
struct ChannelContext {
    EventBus* eventBus;
    SettingsStore* settings;
    AlarmNotifier* alarmNotifier;
    const AudioEngineSeams& seams; // with its defaults filled in
    // Set once shutdown has begun: a video thread stops waiting.
    const std::atomic<bool>& shutdownStarted;
    ChannelTap& tap;
};
