// recording_state.json: the channels that record, kept across restarts.
#include "engine/AudioEngine.h"

#include "core/Log.h"
#include "core/SettingsStore.h"
#include "core/TextUtil.h"
#include "engine/Channel.h"
#include "platform/AtomicFile.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/Path.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

using Poco::JSON::Array;
using Poco::JSON::Object;

// Swaps only the file name of the settings path, so the state file lies beside the settings:
// /data/settings.json gives /data/recording_state.json.
std::string AudioEngine::recordingStatePath() const
{
    Poco::Path path(settings->settingsPath());
    path.setFileName("recording_state.json");
    return path.toString();
}

// The rate and channel count are those the channel reports, while the bit depth comes from its
// configured entry.
AudioEngine::ResumeEntry AudioEngine::resumeEntryOf(const Channel& channel)
{
    return ResumeEntry{channel.id(), channel.deviceName(), channel.channelCount(), channel.sampleRate(),
                       channel.configured().bitDepth};
}

// The caller holds channelsMutex, as both pendingRecordings and channels are read here. The file
// is rewritten whole each time, and a failed write is logged rather than passed on to the caller.
void AudioEngine::_saveRecordingStateLocked()
{
    // From shutdown on the file keeps the list of the run that ends, for the next start.
    if (shutdownStarted)
        return;
    const std::string path = recordingStatePath();
    try {
        // Starting from the waiting recordings keeps one in the file while its source is away. A
        // channel that records now replaces a waiting entry of the same id, so each id is written
        // once.
        std::map<std::string, ResumeEntry> entries = pendingRecordings;
        for (const auto& [id, channel] : channels) {
            if (channel->recording())
                entries[id] = resumeEntryOf(*channel);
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

// A damaged file resumes what can be read of it, and goes out of the way under another name,
// so that the next rewrite does not destroy what an operator may want to look at.
std::vector<AudioEngine::ResumeEntry> AudioEngine::readRecordingState()
{
    const std::string path = recordingStatePath();
    std::string text;
    try {
        // A missing file, as on a first start, is not damage: nothing is resumed and nothing is
        // logged.
        if (!Poco::File(path).exists())
            return {};
        std::ifstream in(path, std::ios::binary);
        if (!in)
            return {};
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (in.bad())
            return {};
    } catch (const std::exception& e) {
        LOG_WARNING(logger, "Could not read recording state: " + exceptionText(e));
        return {};
    }
    RecordingStateRead read = parseRecordingState(text);
    // An empty damage text means there is nothing to report, so the file stays where it is.
    if (read.damage.empty())
        return std::move(read.entries);

    const std::string kept = path + ".corrupt";
    std::string keptText = " -- kept as " + kept;
    // The new name is in the same folder, so this is a plain rename. On POSIX it replaces an
    // earlier .corrupt file, which leaves only the latest damaged one.
    if (std::rename(path.c_str(), kept.c_str()) != 0)
        keptText = " -- could not keep it as " + kept + ": " + std::strerror(errno);
    const std::string resumed = read.entries.empty()
        ? std::string("no recording can be resumed from it")
        : std::to_string(read.entries.size()) + " recording(s) could be read from it";
    LOG_WARNING(logger, "Could not read recording state: " + path + " is damaged: " + read.damage + keptText + "; "
                            + resumed);
    {
        // Stored before the status change is announced, so a status built from it finds the text,
        // and released before that call so recordingStateProblem() is not blocked by it.
        std::lock_guard<std::mutex> lock(stateProblemMutex);
        stateProblem = "The recording state " + path + " was damaged (" + read.damage + ")" + keptText + "; " + resumed;
    }
    statusPublisher.changed();
    return std::move(read.entries);
}

std::string AudioEngine::recordingStateProblem() const
{
    std::lock_guard<std::mutex> lock(stateProblemMutex);
    return stateProblem;
}

// Works in three steps: read the saved entries, drop those the settings no longer allow, then
// start the rest one by one. A channel that fails does not keep the later ones from starting.
void AudioEngine::resumeRecordings()
{
    // Returning on an empty list comes before any save, so a start with nothing to resume does not
    // write the file here.
    const std::vector<ResumeEntry> entries = readRecordingState();
    if (entries.empty())
        return;
    const std::vector<ChannelEntry> list = settings->channelList();
    std::vector<ResumeEntry> remaining;
    for (const auto& e : entries) {
        // Points into list, which must stay unchanged while the pointer is in use; null after the
        // search means the id is not configured.
        const ChannelEntry* configured = nullptr;
        for (const auto& c : list) {
            if (c.id == e.channelId) {
                configured = &c;
                break;
            }
        }
        // An entry dropped here reaches neither pendingRecordings nor a running channel, so the
        // next save leaves it out of the file.
        if (!configured)
            LOG_WARNING(logger, "Not resuming '" + escapeForLog(e.channelId) + "': no such channel in the current settings");
        else if (!configured->enabled)
            LOG_INFO(logger, "Not resuming '" + escapeForLog(e.channelId) + "': channel is disabled");
        else
            remaining.push_back(e);
    }
    // Taken only now, after the file and the settings were read, and kept to the end because the
    // starts and saves below work on the channel maps.
    std::lock_guard<std::mutex> lock(channelsMutex);
    // All entries were dropped; without this save the file would still list them, and the next
    // start would go through the same ones again.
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
            // This entry makes reconcile open the channel with recording wanted. With A resumed
            // and B failed, the save that follows lists A as recording and B as waiting.
            pendingRecordings[e.channelId] = e;
            _saveRecordingStateLocked();
        }
    }
}
