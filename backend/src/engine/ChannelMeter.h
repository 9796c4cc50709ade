#pragma once
#include "engine/ChannelStatus.h"
#include "engine/LevelEvent.h"
#include "engine/LevelMeter.h"
#include "engine/SilenceWatch.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

class AlarmNotifier;
class EventBus;
class SettingsStore;

// The metering of one channel: peaks, RMS, correlation and loudness of what the writer
// thread takes off the queue, published as "level" events, plus the channel's silence alarm,
// which follows the peak of the fresh audio of each window only: a window without audio (a
// card that delivers nothing) is silent whatever was shown before it.
// Owned by the channel; metered and published by its writer thread only. The figures, the
// raised alarm and the loudness reset are for any thread.
class ChannelMeter {
public:
    // Level windows are published at most this often while audio flows...
    static constexpr std::int64_t publishInterval = 80 * 10000;
    // ...and, when blocks stop coming, the last window is held back this long.
    static constexpr std::int64_t holdBack = 350 * 10000;

    // The three components outlive the meter; any of them may be null (nothing is published
    // there). hasVideo gives the "hasVideo" number of a level text (any thread).
    ChannelMeter(std::string channelId, EventBus* eventBus, SettingsStore* settings, AlarmNotifier* alarmNotifier,
                 std::function<int()> hasVideo);
    ~ChannelMeter();

    ChannelMeter(const ChannelMeter&) = delete;
    ChannelMeter& operator=(const ChannelMeter&) = delete;

    // The writer thread starts: the filters for its rate, and `now` starts the first window.
    void start(int sampleRate, std::int64_t now);
    // At the start of every pass: a changed sample rate designs the filters anew.
    void followFormat(int sampleRate);
    // One non-empty block of interleaved samples of `channels` channels; takes a pending
    // loudness reset first. A block that is not `fresh` (what a capture stream still handed
    // over as it was reopened: audio from before its silence) is metered for the levels but
    // left out of the silence alarm, which only audio that came as it was captured raises
    // or clears.
    void meter(const float* samples, std::size_t count, int channels, bool fresh = true);
    // After the pass's other steps: publishes the window and evaluates the silence alarm when
    // due. lastChunkTime is the instant of the last non-empty block.
    void publishIfDue(std::int64_t now, std::int64_t& lastChunkTime, int channels);
    // The channel stops: an active silence alarm is cleared (reported and published), so no
    // alarm stays raised for a channel that no longer runs.
    void channelStopping(std::int64_t now);

    // Any thread. The integrated loudness restarts with the next metered block.
    void resetLoudness() { resetRequested = true; }
    // The last window's figures, linear full scale.
    float peak() const { return lastPeak.load(); }
    float rms() const { return lastRms.load(); }
    // The raised alarm; none while clear.
    std::optional<ChannelAlarm> alarm() const;

private:
    void publish(std::int64_t now, int channels);
    void evaluateSilence(float peak, std::int64_t now);
    void report(bool active, double peakDb, double thresholdDb, int durationSecs, const std::string& details,
                std::int64_t now);

    const std::string channelId;
    EventBus* eventBus;
    SettingsStore* settings;
    AlarmNotifier* alarmNotifier;
    const std::function<int()> hasVideo;

    std::atomic<bool> resetRequested{false};
    std::atomic<float> lastPeak{0.0f}; // written at every publication
    std::atomic<float> lastRms{0.0f};
    mutable std::mutex alarmMutex;
    std::optional<ChannelAlarm> raised;

    // The writer thread's.
    SilenceWatch silence;
    LevelMeter levels;
    LevelSamples passSamples; // of the block taken in this pass
    float freshPeak = 0.0f;   // of the window's fresh blocks, for the silence alarm
    std::string text;         // the level text, reused
    std::int64_t lastPublish = 0;
    double lastPeakDb = -99.0;
    double lastThresholdDb = -45.0;
    int lastDurationSecs = 10;
};
