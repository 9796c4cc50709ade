// The channel set and the recording switch: construction and destruction, start, stop,
// status, the frame of a channel's open and its tear-down, the engine's events and the
// retry thread.
#include "engine/MonitorPlayback.h"
#include "engine/AudioEngine.h"

#include "core/EventBus.h"
#include "core/Log.h"
#include "core/SettingsStore.h"
#include "core/TextUtil.h"
#include "engine/ChannelRecorder.h"
#include "streams/StreamAddress.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Object.h>

#include <functional>
#include <sstream>
#include <stdexcept>

namespace {

// Engine events are compact JSON objects; Poco's object keeps its keys sorted.
void publishEvent(EventBus* bus, Poco::Logger& logger, const std::string& type, Poco::JSON::Object& event)
{
    if (!bus)
        return;
    try {
        event.set("type", type);
        std::ostringstream out;
        event.stringify(out);
        bus->publish(out.str());
    } catch (const Poco::Exception& e) {
        LOG_WARNING(logger, "Could not broadcast " + type + ": " + e.displayText());
    } catch (...) {
    }
}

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
    , listeners(logger)
    , monitor(std::make_unique<MonitorPlayback>(seams.audioBackend, logger))
{
    retryWorker.start([this] { retryLoop(); });
}

AudioEngine::~AudioEngine()
{
    stopAll();
    {
        std::lock_guard<std::mutex> lock(channelsMutex);
        for (auto& entry : channels)
            stopRecorder(entry.second);
        channels.clear();
    }
    monitor->stop();
}

AudioEngine::RecorderPtr AudioEngine::makeRecorder(const ChannelEntry& entry, bool recording)
{
    auto rec = std::make_shared<ChannelRecorder>(entry);
    rec->recording = recording;
    rec->recordingSince = seams.clock->nowTicks();
    return rec;
}

bool AudioEngine::startRecording(const std::string& channelId, const std::string&, int, int, int, std::string* error)
{
    std::lock_guard<std::mutex> lock(channelsMutex);
    return startRecordingLocked(channelId, error);
}

bool AudioEngine::startRecordingLocked(const std::string& channelId, std::string* error)
{
    const std::string logId = escapeForLog(channelId);
    auto it = channels.find(channelId);
    if (it != channels.end()) {
        ChannelRecorder& rec = *it->second;
        if (rec.recording) {
            setError(error, "Channel is already recording");
            return false;
        }
        rec.recording = true;
        rec.recordingSince = seams.clock->nowTicks();
        if (rec.video)
            rec.video->wake();
        _saveRecordingStateLocked();
        LOG_INFO(logger, "Recording enabled for channel: " + logId + " (source: " + escapeForLog(rec.sourceTypeText) + ")");
        publishState(channelId, true);
        return true;
    }

    // Only configured channels open: an unknown id must not capture the default device.
    const std::vector<ChannelEntry> list = settings->channelList();
    const ChannelEntry* entry = nullptr;
    for (const auto& e : list) {
        if (e.id == channelId) {
            entry = &e;
            break;
        }
    }
    if (!entry) {
        setError(error, "Channel is not configured");
        return false;
    }
    // The settings' own format, as reconciliation computes it: a channel opened here is
    // then never reopened by the next settings run for a format difference of its own.
    RecorderPtr rec = makeRecorder(*entry, true);
    if (!_openChannelStreamLocked(rec, error))
        return false;
    channels[channelId] = rec;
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
    ChannelRecorder& rec = *it->second;
    if (!rec.recording) {
        setError(error, "Channel is not recording");
        return false;
    }
    rec.recording = false;
    rec.blocks.wake();
    if (rec.video)
        rec.video->wake();
    _saveRecordingStateLocked();
    LOG_INFO(logger, "Recording file output stopped for channel: " + logId + " (standby monitoring active)");
    publishState(channelId, false);
    return true;
}

bool AudioEngine::isRecording(const std::string& channelId)
{
    std::lock_guard<std::mutex> lock(channelsMutex);
    auto it = channels.find(channelId);
    return it != channels.end() && it->second->recording;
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
    for (const auto& [id, rec] : channels) {
        ChannelStatus& s = result[id];
        s.channelId = id;
        // A channel whose writer thread stopped writes nothing, whatever its switch says.
        s.recording = rec->recording && !rec->writerFailed;
        s.recordingSince = s.recording ? rec->recordingSince / 10000 : 0;
        s.deviceName = rec->deviceName;
        s.source = rec->sourceType == SourceType::SoundCard ? (rec->source ? rec->source->openedDeviceName() : std::string())
                                                            : maskUrlPassword(rec->streamUrl);
        if (s.source.empty())
            s.source = rec->deviceName;
        s.channels = rec->channels;
        s.sampleRate = rec->sampleRate;
        s.bitDepth = 32;
        s.peak = rec->lastPeak;
        s.rms = rec->lastRms;
        s.hasVideo = videoStateNumber(rec->videoState());
        s.alarm = rec->currentAlarm();
        s.formatChange = rec->source ? rec->source->formatChange() : std::string();
        const std::string problem = rec->currentProblem();
        const std::string down = rec->source ? rec->source->downProblem() : std::string();
        if (rec->writerFailed)
            s.error = problem;
        else if (!down.empty())
            s.error = down;
        else if (!problem.empty())
            s.error = problem;
        else if (const std::string segment = rec->currentSegmentProblem(); !segment.empty())
            s.error = segment;
        else if (rec->source)
            s.error = rec->source->currentProblem();
    }
    for (const auto& [id, text] : channelErrors) {
        if (result.count(id))
            continue;
        ChannelStatus& s = result[id];
        s.channelId = id;
        s.error = text;
    }
    return result;
}

bool AudioEngine::resetLoudness(const std::string& channelId)
{
    std::lock_guard<std::mutex> lock(channelsMutex);
    auto it = channels.find(channelId);
    if (it == channels.end())
        return false;
    it->second->resetLoudness = true;
    return true;
}

std::shared_ptr<StreamReader> AudioEngine::streamReader(const std::string& channelId)
{
    std::lock_guard<std::mutex> lock(channelsMutex);
    auto it = channels.find(channelId);
    if (it == channels.end() || !it->second->source)
        return nullptr;
    return it->second->source->reader();
}

bool AudioEngine::_openChannelStreamLocked(const RecorderPtr& rec, std::string* error)
{
    bool opened = false;
    std::string reason;
    try {
        if (rec->sourceType == SourceType::Stream)
            opened = openStreamLocked(rec, &reason);
        else if (rec->sourceType == SourceType::SoundCard)
            opened = openSoundCardLocked(rec, &reason);
        else
            reason = "Unknown source type '" + rec->sourceTypeText
                + "' (expected \"soundcard\" or \"stream\"); the channel stays down rather than record a default device";
    } catch (const std::exception& e) {
        reason = exceptionText(e);
        LOG_ERROR(logger, "_openChannelStreamLocked failed for " + escapeForLog(rec->channelId) + ": " + escapeForLog(reason));
    } catch (...) {
        reason = "unknown exception";
        LOG_ERROR(logger, "_openChannelStreamLocked failed for " + escapeForLog(rec->channelId) + ": " + reason);
    }
    if (!opened) {
        // Whatever the branch started (source, writer thread) goes again, so a failed open
        // leaves nothing running behind a channel that does not exist.
        stopRecorder(rec);
        setError(error, reason);
    }
    return opened;
}

void AudioEngine::startWriterThread(const RecorderPtr& rec)
{
    rec->running = true;
    rec->writerThread = std::thread(&AudioEngine::_writerThread, this, rec);
}

void AudioEngine::stopRecorder(const RecorderPtr& rec)
{
    if (!rec)
        return;
    const std::string prefix = "Channel " + escapeForLog(rec->channelId) + ": ";
    // Each step's failure is logged and the next step still runs.
    const auto attempt = [&](const std::string& step, Poco::Message::Priority priority,
                             const std::function<void()>& action) {
        std::string text;
        try {
            action();
            return;
        } catch (const std::exception& e) {
            text = exceptionText(e);
        } catch (...) {
            text = "unknown exception";
        }
        VX_LOG(logger, priority, prefix + step + " failed: " + text);
    };

    if (rec->source)
        attempt("StreamReader::stop", Poco::Message::PRIO_WARNING, [&] { rec->source->stopTransport(); });
    rec->running = false;
    rec->blocks.close();
    attempt("thread join", Poco::Message::PRIO_ERROR, [&] {
        if (rec->writerThread.joinable())
            rec->writerThread.join();
    });
    if (rec->video) {
        // After the transport: a tee pass waiting on the reader's closed FIFO ends at once.
        attempt("video thread stop", Poco::Message::PRIO_ERROR, [&] { rec->video->stop(); });
        rec->video.reset();
    }
    if (rec->source) {
        const char* step = rec->sourceType == SourceType::SoundCard ? "RtAudio teardown" : "VLC stop";
        attempt(step, Poco::Message::PRIO_WARNING, [&] { rec->source->stop(); });
        rec->source.reset();
    }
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
                    due = due || entry.second->writerFailed;
            }
            if (due)
                reconcile(true);
        } catch (const std::exception& e) {
            LOG_ERROR(logger, "Retrying the channels that failed to open failed: " + exceptionText(e));
        } catch (...) {
            LOG_ERROR(logger, "Retrying the channels that failed to open failed with an unknown exception");
        }
    }
}

void AudioEngine::publishState(const std::string& channelId, bool recording)
{
    Poco::JSON::Object event;
    event.set("channelId", channelId);
    event.set("recording", recording);
    publishEvent(eventBus, logger, "state", event);
}

void AudioEngine::broadcastChannelError(const std::string& channelId, const std::string& error)
{
    Poco::JSON::Object event;
    event.set("channelId", channelId);
    event.set("error", error);
    publishEvent(eventBus, logger, "channelError", event);
}

void AudioEngine::logFatal(const std::string& text)
{
    try {
        LOG_FATAL(logger, text);
    } catch (...) {
    }
}
