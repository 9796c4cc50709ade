/*
 * Turns captured blocks into level messages for the event bus and a silence alarm. Blocks
 * accumulate through meter; publishIfDue then closes a window once enough time has passed,
 * publishes its figures, and feeds its peak to the silence watch. A change in that watch goes
 * through report to the stored alarm, the notifier and the bus. start must come first, since it
 * sets the rate and the time the first publish interval counts from. Times are in ticks of 100 ns.
 */
#include "engine/ChannelMeter.h"

#include "core/AlarmEvent.h"
#include "core/AlarmNotifier.h"
#include "core/EventBus.h"
#include "core/SettingsStore.h"
#include "engine/Clock.h"

#include <Poco/JSON/Object.h>

#include <algorithm>
#include <cmath>
#include <sstream>

namespace {

// What the meter counts in: a stereo channel as two, everything else as one.
int meteredChannels(int channels)
{
    return channels == 2 ? 2 : 1;
}

} // namespace

ChannelMeter::ChannelMeter(std::string channelId, EventBus* eventBus, SettingsStore* settings,
                           AlarmNotifier* alarmNotifier, std::function<int()> hasVideo)
    : channelId(std::move(channelId))
    , eventBus(eventBus)
    , settings(settings)
    , alarmNotifier(alarmNotifier)
    , hasVideo(std::move(hasVideo))
{
}

ChannelMeter::~ChannelMeter() = default;

void ChannelMeter::start(int sampleRate, std::int64_t now)
{
    levels.setRate(sampleRate);
    lastPublish = now;
}

void ChannelMeter::followFormat(int sampleRate)
{
    if (sampleRate != levels.rate())
        levels.setRate(sampleRate);
}

// Blocks that are not fresh still count towards levels and loudness, but leave the peak used for
// silence detection untouched.
void ChannelMeter::meter(const float* samples, std::size_t count, int channels, bool fresh)
{
    // The reset is carried out here, between blocks, so the loudness state is cleared by the
    // thread that feeds it; exchange consumes a request exactly once.
    if (resetRequested.exchange(false))
        levels.loudness().clear();
    const int metered = meteredChannels(channels);
    const float peak = levels.meter(samples, count, metered);
    if (fresh)
        freshPeak = std::max(freshPeak, peak);
    if (eventBus && eventBus->subscriberCount() > 0)
        passSamples.take(samples, count, metered);
}

void ChannelMeter::publishIfDue(std::int64_t now, std::int64_t& lastChunkTime, int channels)
{
    // An empty window waits until no chunk has come for holdBack, then is published anyway, so a
    // source that delivers nothing still reaches the silence check.
    const bool due = (levels.frames() > 0 || elapsedSince(lastChunkTime, now) >= holdBack)
                     && elapsedSince(lastPublish, now) >= publishInterval;
    if (due)
        publish(now, meteredChannels(channels));
    // Cleared whether or not a publish happened, so a message carries only samples taken since the
    // previous call.
    passSamples.clear();
}

void ChannelMeter::publish(std::int64_t now, int channels)
{
    const LevelFigures figures = levels.window(channels);
    if (eventBus && eventBus->subscriberCount() > 0) {
        buildLevelText(text, channelId, hasVideo(), figures, levels.loudness().integrated(), channels, passSamples);
        eventBus->publish(text);
    }
    evaluateSilence(freshPeak, now);
    freshPeak = 0.0f;
    // Last, so a status that shows this window's levels finds its events already published.
    lastPeak = figures.peak;
    lastRms = figures.rms;
    levels.clearWindow();
    lastPublish = now;
}

std::optional<ChannelAlarm> ChannelMeter::alarm() const
{
    std::lock_guard<std::mutex> lock(alarmMutex);
    return raised;
}

void ChannelMeter::evaluateSilence(float peak, std::int64_t now)
{
    // log10 of zero is minus infinity, so a window without a fresh peak counts as -99 dB. A peak
    // of 0.001 gives -60 dB, below the default threshold of -45.
    const double peakDb = peak > 0.0f ? 20.0f * std::log10(peak) : -99.0;
    const double threshold = settings ? settings->silenceThresholdDb() : -45.0;
    const int duration = std::max(1, settings ? settings->silenceDurationSecs() : 10);
    // Kept for channelStopping, which has no window of its own to report from.
    lastPeakDb = peakDb;
    lastThresholdDb = threshold;
    lastDurationSecs = duration;

    // Seconds become ticks in 64 bits: 10 s is 100,000,000.
    switch (silence.evaluate(peakDb, now, threshold, duration * std::int64_t(10000000))) {
    case SilenceWatch::Change::Raised:
        report(true, peakDb, threshold, duration,
               "Silence detected (< " + std::to_string(static_cast<int>(threshold)) + " dBFS for > "
                   + std::to_string(duration) + " seconds)",
               now);
        break;
    case SilenceWatch::Change::Cleared:
        report(false, peakDb, threshold, duration, "Audio signal recovered", now);
        break;
    case SilenceWatch::Change::None:
        break;
    }
}

void ChannelMeter::channelStopping(std::int64_t now)
{
    if (silence.stop())
        report(false, lastPeakDb, lastThresholdDb, lastDurationSecs, "Channel stopped; silence alarm cleared", now);
}

void ChannelMeter::report(bool active, double peakDb, double thresholdDb, int durationSecs,
                          const std::string& details, std::int64_t now)
{
    AlarmEvent event;
    event.channelId = channelId;
    event.channelName = settings ? settings->channelConfig(channelId).name : std::string();
    if (event.channelName.empty())
        event.channelName = channelId;
    event.alarmType = "silence";
    event.active = active;
    event.levelDb = peakDb;
    event.thresholdDb = thresholdDb;
    event.durationSecs = durationSecs;
    event.details = details;
    // Ticks to milliseconds: 10,000,000 become 1000.
    event.timestamp = now / 10000;
    {
        // Held only for the update, so alarm() on another thread never waits for the notifier or
        // the bus.
        std::lock_guard<std::mutex> lock(alarmMutex);
        if (active)
            raised = ChannelAlarm{event.alarmType, details, event.timestamp};
        else
            raised.reset();
    }
    if (alarmNotifier)
        alarmNotifier->notify(event);

    if (!eventBus)
        return;
    Poco::JSON::Object alarm;
    alarm.set("type", "alarm");
    alarm.set("channelId", event.channelId);
    alarm.set("alarmType", event.alarmType);
    alarm.set("active", active);
    alarm.set("levelDb", peakDb);
    alarm.set("details", details);
    alarm.set("timestamp", event.timestamp);
    std::ostringstream out;
    alarm.stringify(out);
    eventBus->publish(out.str());
}
