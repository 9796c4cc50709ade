// Reconciliation of the running channels with the settings (applySettings): the plan, then
// the stops, the probes and the opens it decided on.
#include "engine/AudioEngine.h"

#include "core/OwnPortGuard.h"
#include "core/Log.h"
#include "core/SettingsStore.h"
#include "core/TextUtil.h"
#include "engine/Channel.h"
#include "engine/EngineEvents.h"
#include "engine/ReconciliationPlan.h"
#include "engine/StreamProbe.h"
#include "streams/StreamAddress.h"

#include <functional>
#include <set>
#include <system_error>
#include <thread>

namespace {

// Runs task(0) .. task(count - 1) each on a thread of its own and returns once all have
// ended. Where no more threads can be had, the rest run on the caller's.
void runAtOnce(std::size_t count, const std::function<void(std::size_t)>& task)
{
    std::vector<std::thread> threads;
    std::size_t next = 0;
    try {
        for (; count > 1 && next < count; ++next)
            threads.emplace_back(task, next);
    } catch (const std::system_error&) {
    }
    for (; next < count; ++next)
        task(next);
    for (std::thread& thread : threads)
        thread.join();
}

// A channel's source for the log: the stream address masked, control characters escaped.
std::string sourceForLog(const ChannelEntry& entry)
{
    return escapeForLog(entry.sourceType == SourceType::Stream ? maskUrlPassword(entry.streamUrl) : entry.deviceName);
}

} // namespace

void AudioEngine::applySettings()
{
    reconcile(Repeats::Announce);
}

void AudioEngine::retryFailedChannels()
{
    reconcile(Repeats::Announce);
}

// Repeats::Quiet: the retry thread's runs announce a failure again only when its text
// changed, so a source that stays away does not flood the log and the clients every interval.
void AudioEngine::reconcile(Repeats repeats)
{
    std::lock_guard<std::mutex> applyLock(applyMutex);
    const std::vector<ChannelEntry> list = settings->channelList();
    std::vector<ChannelPtr> toStop;
    ReconciliationPlan plan;
    {
        std::lock_guard<std::mutex> lock(channelsMutex);
        plan = planReconciliation(list, runningChannelsLocked(), pendingRecordingIdsLocked());
        toStop = takeStoppedLocked(plan);
    }

    if (!toStop.empty() || !plan.forgetPending.empty()) {
        {
            std::lock_guard<std::mutex> lock(channelsMutex);
            _saveRecordingStateLocked();
        }
        // Without the channel lock: a replaced channel is stopped completely (threads
        // joined, device closed) before its successor opens the same device.
        for (const auto& channel : toStop)
            channel->stop();
        statusPublisher.changed();
    }

    // Without the channel lock: a slow stream host delays only other reconciliations.
    // Neither the logger's own ports nor a link-local host is recorded from, as no request of
    // the logger goes there.
    const OwnPortGuard guard(settings);
    for (auto& open : plan.opens) {
        const ChannelEntry& entry = open.entry;
        if (entry.sourceType != SourceType::Stream || entry.streamUrl.empty())
            continue;
        open.refusal = streamTargetProblem(guard, entry.streamUrl, true, seams.timings.probeTimeout);
        if (!open.refusal.empty())
            continue;
        if (const StreamAddress address = parseStreamAddress(entry.streamUrl); address.probed())
            open.transportMode = probeStreamUrl(address, guard, logger, seams.timings.probeTimeout);
    }

    std::lock_guard<std::mutex> lock(channelsMutex);
    openPlannedLocked(plan.opens, repeats);
}

std::vector<RunningChannel> AudioEngine::runningChannelsLocked() const
{
    std::vector<RunningChannel> running;
    for (const auto& entry : channels)
        running.push_back(entry.second->describe());
    return running;
}

std::vector<std::string> AudioEngine::pendingRecordingIdsLocked() const
{
    std::vector<std::string> ids;
    for (const auto& entry : pendingRecordings)
        ids.push_back(entry.first);
    return ids;
}

// Takes the channels the plan stops out of the channel map, and forgets the waiting
// recordings it drops. A recording being replaced stays in recording_state.json, also when
// its reopen fails; it is switched on again once the channel opens.
std::vector<AudioEngine::ChannelPtr> AudioEngine::takeStoppedLocked(const ReconciliationPlan& plan)
{
    for (const std::string& id : plan.forgetPending)
        pendingRecordings.erase(id);
    std::vector<ChannelPtr> stopped;
    for (const ChannelStop& stop : plan.stops) {
        auto it = channels.find(stop.id);
        if (it == channels.end())
            continue;
        const ChannelPtr channel = it->second;
        const std::string logId = escapeForLog(stop.id);
        switch (stop.reason) {
        case StopReason::Disabled:
            LOG_INFO(logger, "Stopping channel audio engine for " + logId + " (disabled by user)");
            break;
        case StopReason::Unlisted:
            LOG_INFO(logger, "Stopping channel audio engine for " + logId + " (no longer in the channel list)");
            break;
        case StopReason::WriterStopped:
            // The error stays shown until the fresh channel's open succeeds.
            LOG_WARNING(logger, "Restarting channel " + logId + ": its writer thread stopped");
            channelErrors[stop.id] = channel->problem();
            break;
        case StopReason::Reconfigured:
            for (const ChannelOpen& open : plan.opens) {
                if (open.entry.id == stop.id)
                    LOG_INFO(logger, "Reconfiguring channel source for " + logId + " -> "
                                         + escapeForLog(open.entry.sourceTypeText) + " (" + sourceForLog(open.entry)
                                         + ")");
            }
            break;
        }
        const bool replaced = stop.reason == StopReason::WriterStopped || stop.reason == StopReason::Reconfigured;
        if (replaced && channel->recording())
            pendingRecordings[stop.id] = resumeEntryOf(*channel);
        stopped.push_back(channel);
        channels.erase(it);
    }
    return stopped;
}

void AudioEngine::openPlannedLocked(const std::vector<ChannelOpen>& opens, Repeats repeats)
{
    // Every channel is made first and all of them are started at once: a sound server or a
    // stream host that is slow to answer then holds the start-up up for one open, not for one
    // per channel.
    struct Attempt {
        const ChannelOpen& open;
        bool wanted;
        ChannelPtr channel;
        bool opened = false;
        std::string error;
    };
    std::vector<Attempt> attempts;
    std::set<std::string> ids;
    for (const ChannelOpen& open : opens) {
        const std::string& id = open.entry.id;
        if (channels.count(id) || !ids.insert(id).second)
            continue; // opened meanwhile by startRecording
        const bool wanted = pendingRecordings.count(id) > 0;
        // A refused address is not opened at all.
        ChannelPtr channel =
            open.refusal.empty() ? makeChannel(open.entry, open.recording || wanted, open.transportMode) : nullptr;
        attempts.push_back({open, wanted, std::move(channel), false, open.refusal});
    }
    runAtOnce(attempts.size(), [&](std::size_t i) {
        if (attempts[i].channel)
            attempts[i].opened = _openChannelStreamLocked(attempts[i].channel, &attempts[i].error);
    });

    bool resumed = false;
    for (Attempt& attempt : attempts) {
        const ChannelOpen& open = attempt.open;
        const std::string& id = open.entry.id;
        const std::string logId = escapeForLog(id);
        const std::string& error = attempt.error;
        if (!attempt.opened) {
            auto old = channelErrors.find(id);
            const bool repeat = old != channelErrors.end() && old->second == error;
            channelErrors[id] = error;
            if (repeats == Repeats::Quiet && repeat) {
                LOG_DEBUG(logger, "Channel " + logId + " still cannot be opened: " + escapeForLog(error));
                continue;
            }
            if (open.reopen)
                LOG_ERROR(logger, "Failed to re-open channel " + logId + ": " + escapeForLog(error));
            else
                LOG_ERROR(logger, "Channel " + logId + " could not be opened: " + escapeForLog(error));
            broadcastChannelError(eventBus, logger, id, error);
            continue;
        }
        const ChannelPtr& channel = attempt.channel;
        channels[id] = channel;
        if (channelErrors.erase(id))
            broadcastChannelError(eventBus, logger, id, std::string());
        if (open.reopen)
            LOG_INFO(logger, "Successfully re-opened channel: " + logId + " on " + escapeForLog(channel->sourceTypeText()));
        else
            LOG_INFO(logger, "Started standby audio monitoring for channel: " + logId + " (source: "
                                 + escapeForLog(channel->sourceTypeText()) + ")");
        if (attempt.wanted) {
            pendingRecordings.erase(id);
            resumed = true;
            if (!open.reopen) {
                LOG_INFO(logger, "Recording resumed for channel: " + logId);
                publishState(id, true);
            }
        }
    }
    if (resumed)
        _saveRecordingStateLocked();
    statusPublisher.changed();
}
