/*
 * Turns the channel list, the running channels and the waiting recordings into one plan of stops,
 * opens and recordings to forget. A first pass over the settings decides each listed channel's
 * fate and gathers the ids it saw; the later passes use that set to find what is no longer listed.
 * Nothing is stopped or opened here, only the returned plan is filled.
 */
#include "engine/ReconciliationPlan.h"

#include <algorithm>
#include <set>

namespace {

bool sameSource(const RunningChannel& channel, const ChannelEntry& entry)
{
    // The address and the device name are compared only within one source type, so a leftover
    // device name on a stream entry does not cause a restart.
    if (channel.sourceType != entry.sourceType)
        return false;
    return channel.sourceType == SourceType::Stream ? channel.streamUrl == entry.streamUrl
                                                    : channel.deviceName == entry.deviceName;
}

} // namespace

ReconciliationPlan planReconciliation(const std::vector<ChannelEntry>& settings,
                                      const std::vector<RunningChannel>& running,
                                      const std::vector<std::string>& pendingRecordings)
{
    ReconciliationPlan plan;
    const auto runningOf = [&running](const std::string& id) -> const RunningChannel* {
        const auto it = std::find_if(running.begin(), running.end(), [&id](const auto& c) { return c.id == id; });
        return it == running.end() ? nullptr : &*it;
    };
    const auto isPending = [&pendingRecordings](const std::string& id) {
        return std::find(pendingRecordings.begin(), pendingRecordings.end(), id) != pendingRecordings.end();
    };

    std::set<std::string> listed;
    for (const ChannelEntry& entry : settings) {
        // A repeated id is skipped whole, so one channel never gets two stops or two opens.
        // Disabled entries are inserted too, which keeps the last two loops from handling them
        // again.
        if (!listed.insert(entry.id).second)
            continue;
        const RunningChannel* channel = runningOf(entry.id);
        if (!entry.enabled) {
            if (isPending(entry.id))
                plan.forgetPending.push_back(entry.id);
            if (channel)
                plan.stops.push_back({entry.id, StopReason::Disabled});
            continue;
        }
        ChannelOpen open{entry};
        if (channel) {
            // Tested before the comparison, because a failed writer needs replacing even when
            // source and format still match.
            if (channel->writerFailed)
                plan.stops.push_back({entry.id, StopReason::WriterStopped});
            else if (channel->running && channel->configured == CaptureFormat::fromSettings(entry)
                     && sameSource(*channel, entry))
                continue;
            else
                plan.stops.push_back({entry.id, StopReason::Reconfigured});
            // Both stop branches fall through to here, so a replacement carries over whether the
            // old channel was recording.
            open.reopen = true;
            open.recording = channel->recording;
        }
        plan.opens.push_back(std::move(open));
    }
    // A channel that left the list must not go on capturing a source nobody configured.
    for (const RunningChannel& channel : running) {
        if (!listed.count(channel.id))
            plan.stops.push_back({channel.id, StopReason::Unlisted});
    }
    for (const std::string& id : pendingRecordings) {
        if (!listed.count(id))
            plan.forgetPending.push_back(id);
    }
    return plan;
}
