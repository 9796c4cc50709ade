#include "engine/ChannelMeter.h"

#include "core/AlarmEvent.h"
#include "core/AlarmNotifier.h"
#include "core/EventBus.h"
#include "core/SettingsStore.h"
#include "engine/ChannelRecorder.h"

#include <Poco/JSON/Object.h>

#include <algorithm>
#include <cmath>
#include <sstream>

ChannelMeter::ChannelMeter(AudioEngine::ChannelRecorder& rec, EventBus* eventBus, SettingsStore* settings,
                           AlarmNotifier* alarmNotifier, std::int64_t now)
    : rec(rec)
    , eventBus(eventBus)
    , settings(settings)
    , alarmNotifier(alarmNotifier)
    , lastPublish(now)
{
    levels.setRate(rec.sampleRate.load());
}

ChannelMeter::~ChannelMeter() = default;

int ChannelMeter::channelCount() const
{
    const int n = rec.channels.load();
    return n == 2 ? 2 : 1;
}

void ChannelMeter::followFormat()
{
    const int rate = rec.sampleRate.load();
    if (rate != levels.rate())
        levels.setRate(rate);
}

void ChannelMeter::meter(const float* samples, std::size_t count)
{
    if (rec.resetLoudness.exchange(false))
        levels.loudness().clear();
    const int channels = channelCount();
    levels.meter(samples, count, channels);
    if (eventBus && eventBus->subscriberCount() > 0)
        passSamples.take(samples, count, channels);
}

void ChannelMeter::publishIfDue(std::int64_t now, std::int64_t& lastChunkTime)
{
    const bool due = (levels.frames() > 0 || elapsedSince(lastChunkTime, now) >= holdBack)
                     && elapsedSince(lastPublish, now) >= publishInterval;
    if (due)
        publish(now);
    passSamples.clear();
}

void ChannelMeter::publish(std::int64_t now)
{
    const int channels = channelCount();
    const LevelFigures figures = levels.window(channels);
    if (eventBus && eventBus->subscriberCount() > 0) {
        buildLevelText(text, rec.channelId, videoStateNumber(rec.videoState()), figures, levels.loudness().integrated(), channels, passSamples);
        eventBus->publish(text);
    }
    evaluateSilence(figures.peak, now);
    // Last, so a status that shows this window's levels finds its events already published.
    rec.lastPeak = figures.peak;
    rec.lastRms = figures.rms;
    levels.clearWindow();
    lastPublish = now;
}

void ChannelMeter::evaluateSilence(float peak, std::int64_t now)
{
    const double peakDb = peak > 0.0f ? 20.0f * std::log10(peak) : -99.0;
    const double threshold = settings ? settings->silenceThresholdDb() : -45.0;
    const int duration = std::max(1, settings ? settings->silenceDurationSecs() : 10);
    lastPeakDb = peakDb;
    lastThresholdDb = threshold;
    lastDurationSecs = duration;

    switch (rec.silence.evaluate(peakDb, now, threshold, duration * std::int64_t(10000000))) {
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
    if (rec.silence.stop())
        report(false, lastPeakDb, lastThresholdDb, lastDurationSecs, "Channel stopped; silence alarm cleared", now);
}

void ChannelMeter::report(bool active, double peakDb, double thresholdDb, int durationSecs,
                          const std::string& details, std::int64_t now)
{
    AlarmEvent event;
    event.channelId = rec.channelId;
    event.channelName = settings ? settings->channelConfig(rec.channelId).name : std::string();
    if (event.channelName.empty())
        event.channelName = rec.channelId;
    event.alarmType = "silence";
    event.active = active;
    event.levelDb = peakDb;
    event.thresholdDb = thresholdDb;
    event.durationSecs = durationSecs;
    event.details = details;
    event.timestamp = now / 10000;
    if (active)
        rec.setAlarm(ChannelAlarm{event.alarmType, details, event.timestamp});
    else
        rec.setAlarm(std::nullopt);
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
