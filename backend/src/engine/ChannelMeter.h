#pragma once
#include "engine/AudioEngine.h"

#include <cstddef>
#include <cstdint>

// The metering of one channel: peaks, RMS, correlation and loudness of what the writer
// thread takes off the queue, published as "level" events, plus the channel's silence alarm.
// Owned by the channel's writer thread and used only there.
class ChannelMeter {
public:
    // The recorder and the three components outlive the meter; any of the components may be
    // null (nothing is published there).
    ChannelMeter(AudioEngine::ChannelRecorder& rec, EventBus* eventBus, SettingsStore* settings,
                 AlarmNotifier* alarmNotifier, std::int64_t now);
    ~ChannelMeter();

    ChannelMeter(const ChannelMeter&) = delete;
    ChannelMeter& operator=(const ChannelMeter&) = delete;

    // At the start of every pass: a changed sample rate designs the filters anew.
    void followFormat();
    // One non-empty block of interleaved samples in the recorder's channel count; takes a
    // pending loudness reset first.
    void meter(const float* samples, std::size_t count);
    // After the pass's other steps: publishes the window and evaluates the silence alarm when
    // due. lastChunkTime is the instant of the last non-empty block.
    void publishIfDue(std::int64_t now, std::int64_t& lastChunkTime);
    // The channel stops: an active silence alarm is cleared.
    void channelStopping(std::int64_t now);

private:
    AudioEngine::ChannelRecorder& rec;
    EventBus* eventBus;
    SettingsStore* settings;
    AlarmNotifier* alarmNotifier;
};
