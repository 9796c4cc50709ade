#pragma once
#include "engine/AudioEngine.h"
#include "engine/LevelEvent.h"
#include "engine/LevelMeter.h"

#include <cstddef>
#include <cstdint>
#include <string>

struct AlarmEvent;

// The metering of one channel: peaks, RMS, correlation and loudness of what the writer
// thread takes off the queue, published as "level" events, plus the channel's silence alarm.
// Owned by the channel's writer thread and used only there.
class ChannelMeter {
public:
    // Level windows are published at most this often while audio flows...
    static constexpr std::int64_t publishInterval = 80 * 10000;
    // ...and, when blocks stop coming, the last window is held back this long.
    static constexpr std::int64_t holdBack = 350 * 10000;

    // The recorder and the three components outlive the meter; any of the components may be
    // null (nothing is published there). `now` starts the first window.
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
    // The channel stops: an active silence alarm is cleared (reported and published), so no
    // alarm stays raised for a channel that no longer runs.
    void channelStopping(std::int64_t now);

private:
    int channelCount() const;
    void publish(std::int64_t now);
    void evaluateSilence(float peak, std::int64_t now);
    void report(bool active, double peakDb, double thresholdDb, int durationSecs, const std::string& details,
                std::int64_t now);

    AudioEngine::ChannelRecorder& rec;
    EventBus* eventBus;
    SettingsStore* settings;
    AlarmNotifier* alarmNotifier;

    LevelMeter levels;
    LevelSamples passSamples; // of the block taken in this pass
    std::string text;         // the level text, reused
    std::int64_t lastPublish;
    double lastPeakDb = -99.0;
    double lastThresholdDb = -45.0;
    int lastDurationSecs = 10;
};
