// The channel set and the recording switch: construction and destruction, start, stop,
// status, the frame of a channel's open, the engine's events and the retry thread.
#include "engine/MonitorPlayback.h"
#include "engine/AudioEngine.h"

#include "core/Log.h"
#include "core/SettingsStore.h"
#include "core/TextUtil.h"
#include "engine/Channel.h"
#include "engine/EngineEvents.h"
#include "engine/SegmentWriterFactory.h"
#include "platform/SteadyClock.h"

#include <Poco/JSON/Object.h>

#include <algorithm>

namespace {

void setError(std::string* error, const std::string& text)
{
    if (error)
        *error = text;
}

} // namespace

AudioEngine::AudioEngine(EventBus* bus, SettingsStore* store, AlarmNotifier* notifier)
    : AudioEngine(bus, store, notifier, Seams{})
{
}

AudioEngine::AudioEngine(EventBus* bus, SettingsStore* store, AlarmNotifier* notifier, const Seams& s)
    : eventBus(bus)
    , settings(store)
    , alarmNotifier(notifier)
    , logger(Poco::Logger::get("AudioEngine"))
    , seams(s.withDefaults())
    , channelContext{eventBus, settings, alarmNotifier, seams, shutdownStarted, *this}
    , listeners(logger)
    , monitor(std::make_unique<MonitorPlayback>(seams.audioBackend, logger))
    , statusPublisher([this] { return StatusSnapshot{0, getStatus(), recordingStateProblem()}; }, eventBus,
                      seams.timings.statusMaxAge)
{
    retryWorker.start([this] { retryLoop(); });
}

AudioEngine::~AudioEngine()
{
    stopAll();
    {
        std::lock_guard<std::mutex> lock(channelsMutex);
        for (auto& entry : channels)
            entry.second->stop();
        channels.clear();
    }
    monitor->stop();
}

AudioEngine::ChannelPtr AudioEngine::makeChannel(const ChannelEntry& entry, bool recording, TransportMode transportMode)
{
    return std::make_shared<Channel>(entry, recording, transportMode, channelContext);
}

bool AudioEngine::startRecording(const std::string& channelId, const std::string&, int, int, int, std::string* error)
{
    std::lock_guard<std::mutex> lock(channelsMutex);
    return startRecordingLocked(channelId, error);
}

// A recording whose encoder cannot be loaded would discard all its audio: it is refused, with
// the library's reason, instead of being switched on.
bool AudioEngine::encoderAvailable(const std::string& format, std::string* error)
{
    const std::string problem = segmentFormatUnavailable(format);
    if (problem.empty())
        return true;
    setError(error, problem);
    return false;
}

bool AudioEngine::startRecordingLocked(const std::string& channelId, std::string* error)
{
    const std::string logId = escapeForLog(channelId);
    // Only configured channels open: an unknown id must not capture the default device. A
    // disabled one records nothing either, also while it still runs until the settings' next
    // run stops it.
    const std::vector<ChannelEntry> list = settings->channelList();
    const auto configured = std::find_if(list.begin(), list.end(), [&](const ChannelEntry& e) { return e.id == channelId; });
    if (configured != list.end() && !configured->enabled) {
        setError(error, "Channel is disabled in the settings (\"enabled\": false); enable it to record");
        LOG_WARNING(logger, "Recording not started for channel " + logId + ": it is disabled in the settings");
        return false;
    }
    auto it = channels.find(channelId);
    if (it != channels.end()) {
        Channel& channel = *it->second;
        if (!encoderAvailable(channel.configured().format, error))
            return false;
        if (!channel.switchRecording(true)) {
            setError(error, "Channel is already recording");
            return false;
        }
        _saveRecordingStateLocked();
        LOG_INFO(logger, "Recording enabled for channel: " + logId + " (source: " + escapeForLog(channel.sourceTypeText())
                             + ")");
        publishState(channelId, true);
        return true;
    }

    if (configured == list.end()) {
        setError(error, "Channel is not configured");
        return false;
    }
    const ChannelEntry* entry = &*configured;
    // The settings' own format, as reconciliation computes it: a channel opened here is
    // then never reopened by the next settings run for a format difference of its own.
    ChannelPtr channel = makeChannel(*entry, true);
    if (!encoderAvailable(channel->configured().format, error))
        return false;
    if (!_openChannelStreamLocked(channel, error))
        return false;
    channels[channelId] = channel;
    pendingRecordings.erase(channelId);
    _saveRecordingStateLocked();
    LOG_INFO(logger, "Recording started for channel: " + logId);
    publishState(channelId, true);
    return true;
}

bool AudioEngine::stopRecording(const std::string& channelId, std::string* error)
{
    std::lock_guard<std::mutex> lock(channelsMutex);
    const std::string logId = escapeForLog(channelId);
    auto it = channels.find(channelId);
    if (it == channels.end()) {
        // A recording still waiting for its channel is cancelled, so it is not resumed later.
        if (pendingRecordings.erase(channelId)) {
            _saveRecordingStateLocked();
            LOG_INFO(logger, "Recording switched off for channel: " + logId + " (it was waiting for its source)");
            publishState(channelId, false);
            return true;
        }
        setError(error, "Channel is not found");
        return false;
    }
    if (!it->second->switchRecording(false)) {
        setError(error, "Channel is not recording");
        return false;
    }
    _saveRecordingStateLocked();
    LOG_INFO(logger, "Recording file output stopped for channel: " + logId + " (standby monitoring active)");
    publishState(channelId, false);
    return true;
}

bool AudioEngine::isRecording(const std::string& channelId)
{
    std::lock_guard<std::mutex> lock(channelsMutex);
    auto it = channels.find(channelId);
    return it != channels.end() && it->second->recording();
}

void AudioEngine::stopAll()
{
    shutdownStarted = true;
    retryWorker.stop();
    std::vector<std::string> ids;
    {
        std::lock_guard<std::mutex> lock(channelsMutex);
        for (const auto& entry : channels)
            ids.push_back(entry.first);
    }
    for (const auto& id : ids)
        stopRecording(id);
}

std::map<std::string, ChannelStatus> AudioEngine::getStatus()
{
    std::map<std::string, ChannelStatus> result;
    std::lock_guard<std::mutex> lock(channelsMutex);
    for (const auto& [id, channel] : channels)
        result[id] = channel->status();
    for (const auto& [id, text] : channelErrors) {
        if (result.count(id))
            continue;
        ChannelStatus& s = result[id];
        s.channelId = id;
        s.error = text;
    }
    return result;
}

std::vector<std::string> AudioEngine::stalledWriters(std::chrono::milliseconds longerThan)
{
    const std::int64_t since = platform::steadyMillis() - longerThan.count();
    std::vector<std::string> stalled;
    std::lock_guard<std::mutex> lock(channelsMutex);
    for (const auto& [id, channel] : channels)
        if (channel->writerStalledSince(since))
            stalled.push_back(id);
    return stalled;
}

bool AudioEngine::resetLoudness(const std::string& channelId)
{
    std::lock_guard<std::mutex> lock(channelsMutex);
    auto it = channels.find(channelId);
    if (it == channels.end())
        return false;
    it->second->resetLoudness();
    return true;
}

std::shared_ptr<StreamReader> AudioEngine::streamReader(const std::string& channelId)
{
    std::lock_guard<std::mutex> lock(channelsMutex);
    auto it = channels.find(channelId);
    return it == channels.end() ? nullptr : it->second->streamReader();
}

bool AudioEngine::_openChannelStreamLocked(const ChannelPtr& channel, std::string* error)
{
    // A value of settings.json that the settings page would refuse (a file edited by hand)
    // does not start the channel in some other format than the one asked for.
    const auto badValues = settings->storedValueProblems();
    if (const auto bad = badValues.find(channel->id()); bad != badValues.end()) {
        setError(error, "settings.json: " + bad->second + " -- the channel starts once the value is corrected");
        return false;
    }
    Channel::Start started = Channel::Start::Failed;
    std::string reason;
    try {
        started = channel->start(&reason);
        // A device that is missing is told once, and again when what is missing changes, not
        // at every retry (the retry thread tries every few seconds around the clock).
        const auto known = channelErrors.find(channel->id());
        if (started == Channel::Start::Refused && (known == channelErrors.end() || known->second != reason))
            LOG_ERROR(logger, "_openChannelStreamLocked failed for " + escapeForLog(channel->id()) + ": "
                                  + escapeForLog(reason));
    } catch (const std::exception& e) {
        reason = exceptionText(e);
        LOG_ERROR(logger, "_openChannelStreamLocked failed for " + escapeForLog(channel->id()) + ": " + escapeForLog(reason));
    } catch (...) {
        reason = "unknown exception";
        LOG_ERROR(logger, "_openChannelStreamLocked failed for " + escapeForLog(channel->id()) + ": " + reason);
    }
    const bool opened = started == Channel::Start::Running;
    if (!opened) {
        // Whatever the start began (source, writer thread) goes again, so a failed open
        // leaves nothing running behind a channel that does not exist.
        channel->stop();
        setError(error, reason);
    }
    return opened;
}

void AudioEngine::retryLoop()
{
    while (retryWorker.sleepFor(seams.timings.openRetryInterval)) {
        try {
            bool due = false;
            {
                std::lock_guard<std::mutex> channelsLock(channelsMutex);
                due = !channelErrors.empty() || !pendingRecordings.empty();
                for (const auto& entry : channels)
                    due = due || entry.second->writerFailed();
            }
            if (due)
                reconcile(Repeats::Quiet);
        } catch (const std::exception& e) {
            LOG_ERROR(logger, "Retrying the channels that failed to open failed: " + exceptionText(e));
        } catch (...) {
            LOG_ERROR(logger, "Retrying the channels that failed to open failed with an unknown exception");
        }
    }
}

void AudioEngine::publishState(const std::string& channelId, bool recording)
{
    statusPublisher.changed();
    Poco::JSON::Object event;
    event.set("channelId", channelId);
    event.set("recording", recording);
    publishEngineEvent(eventBus, logger, "state", event);
}
