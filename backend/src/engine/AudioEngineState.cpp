// recording_state.json: the channels that record, kept across restarts.
#include "engine/AudioEngine.h"

#include "core/Log.h"
#include "core/SettingsStore.h"
#include "core/TextUtil.h"
#include "engine/ChannelRecorder.h"
#include "platform/AtomicFile.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Path.h>

#include <fstream>
#include <iterator>
#include <sstream>

using Poco::JSON::Array;
using Poco::JSON::Object;

namespace {

// A member that is missing, null or not convertible gives the default.
template <class T>
T lenient(const Object& o, const std::string& key, const T& def)
{
    try {
        return o.optValue<T>(key, def);
    } catch (const Poco::Exception&) {
        return def;
    }
}

} // namespace

std::string AudioEngine::recordingStatePath() const
{
    Poco::Path path(settings->settingsPath());
    path.setFileName("recording_state.json");
    return path.toString();
}

void AudioEngine::_saveRecordingStateLocked()
{
    // From shutdown on the file keeps the list of the run that ends, for the next start.
    if (shutdownStarted)
        return;
    const std::string path = recordingStatePath();
    try {
        std::map<std::string, ResumeEntry> entries = pendingRecordings;
        for (const auto& [id, rec] : channels) {
            if (rec->recording)
                entries[id] = ResumeEntry{id, rec->deviceName, rec->channels, rec->sampleRate, rec->configured.bitDepth};
        }
        Array::Ptr list = new Array;
        for (const auto& [id, e] : entries) {
            Object::Ptr o = new Object;
            o->set("bitDepth", e.bitDepth);
            o->set("channelId", e.channelId);
            o->set("channels", e.channels);
            o->set("deviceName", e.deviceName);
            o->set("sampleRate", e.sampleRate);
            list->add(o);
        }
        Object root;
        root.set("recording", list);
        std::ostringstream text;
        root.stringify(text, 2);

        std::string error;
        switch (platform::writeFileAtomically(path, text.str(), 0644, &error)) {
        case platform::AtomicWriteResult::Ok:
            break;
        case platform::AtomicWriteResult::CannotOpenTemp:
            LOG_WARNING(logger, "Cannot write recording state to " + path + ".tmp");
            break;
        case platform::AtomicWriteResult::Failed:
            LOG_WARNING(logger, "Failed to persist recording state: " + error);
            break;
        }
    } catch (const std::exception& e) {
        LOG_WARNING(logger, "Failed to persist recording state: " + exceptionText(e));
    }
}

std::vector<AudioEngine::ResumeEntry> AudioEngine::readRecordingState()
{
    std::vector<ResumeEntry> entries;
    const std::string path = recordingStatePath();
    try {
        if (!Poco::File(path).exists())
            return entries;
        std::ifstream in(path, std::ios::binary);
        if (!in)
            return entries;
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        Poco::JSON::Parser parser;
        const Poco::Dynamic::Var parsed = parser.parse(text);
        if (parsed.type() != typeid(Object::Ptr))
            return entries;
        const Object::Ptr root = parsed.extract<Object::Ptr>();
        if (!root || !root->isArray("recording"))
            return entries;
        const Array::Ptr list = root->getArray("recording");
        for (unsigned i = 0; list && i < list->size(); ++i) {
            if (!list->isObject(i))
                continue;
            const Object::Ptr o = list->getObject(i);
            ResumeEntry e;
            e.channelId = lenient<std::string>(*o, "channelId", "");
            e.deviceName = lenient<std::string>(*o, "deviceName", "");
            e.channels = lenient<int>(*o, "channels", 2);
            e.sampleRate = lenient<int>(*o, "sampleRate", 48000);
            e.bitDepth = lenient<int>(*o, "bitDepth", 32);
            if (!e.channelId.empty())
                entries.push_back(std::move(e));
        }
    } catch (const Poco::Exception& e) {
        LOG_WARNING(logger, "Could not read recording state: " + e.displayText());
        entries.clear();
    } catch (const std::exception& e) {
        LOG_WARNING(logger, "Could not read recording state: " + std::string(e.what()));
        entries.clear();
    }
    return entries;
}

void AudioEngine::resumeRecordings()
{
    const std::vector<ResumeEntry> entries = readRecordingState();
    if (entries.empty())
        return;
    const std::vector<ChannelEntry> list = settings->channelList();
    std::vector<ResumeEntry> remaining;
    for (const auto& e : entries) {
        const ChannelEntry* configured = nullptr;
        for (const auto& c : list) {
            if (c.id == e.channelId) {
                configured = &c;
                break;
            }
        }
        if (!configured)
            LOG_WARNING(logger, "Not resuming '" + escapeForLog(e.channelId) + "': no such channel in the current settings");
        else if (!configured->enabled)
            LOG_INFO(logger, "Not resuming '" + escapeForLog(e.channelId) + "': channel is disabled");
        else
            remaining.push_back(e);
    }
    std::lock_guard<std::mutex> lock(channelsMutex);
    if (remaining.empty()) {
        _saveRecordingStateLocked();
        return;
    }
    LOG_INFO(logger, "Resuming " + std::to_string(remaining.size()) + " recording(s) from previous run");
    for (const auto& e : remaining) {
        std::string error;
        if (startRecordingLocked(e.channelId, &error))
            continue;
        LOG_ERROR(logger, "Could not resume recording for channel " + escapeForLog(e.channelId)
                              + (error.empty() ? std::string() : ": " + escapeForLog(error)));
        // Kept in the file and switched on by the retry once the source is there.
        if (!channels.count(e.channelId)) {
            pendingRecordings[e.channelId] = e;
            _saveRecordingStateLocked();
        }
    }
}
