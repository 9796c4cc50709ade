#pragma once
#include "core/ChannelEntry.h"
#include "engine/CaptureFormat.h"
#include "engine/StreamProbe.h"

#include <string>
#include <vector>

// A running channel as reconciliation compares it with the settings.
struct RunningChannel {
    std::string id;
    SourceType sourceType = SourceType::SoundCard;
    std::string streamUrl;
    std::string deviceName;
    CaptureFormat configured; // what its settings asked for when it opened
    bool running = false;     // its writer thread runs
    bool recording = false;
    bool writerFailed = false; // its writer thread ended on an error
};

// Why a running channel stops.
enum class StopReason {
    Disabled,      // the settings switched it off
    Unlisted,      // it left the channel list
    WriterStopped, // its writer thread ended: a fresh channel replaces it
    Reconfigured,  // its source or format changed: a new channel replaces it
};

struct ChannelStop {
    std::string id;
    StopReason reason = StopReason::Disabled;
};

// A channel to open, from the settings entry the plan decided on.
struct ChannelOpen {
    ChannelEntry entry;
    bool reopen = false;    // it replaces a running channel (stopped first)
    bool recording = false; // the channel it replaces was recording
    TransportMode transportMode = TransportMode::Undecided; // the probe's verdict, filled in before the open
    std::string refusal{}; // why the stream's host is never connected to (filled in before the open); empty: none
};

// What a reconciliation does, in the order it does it: stop, then open. Stops and opens follow
// the channel list's order; the channels that left the list stop last.
struct ReconciliationPlan {
    std::vector<ChannelStop> stops;
    std::vector<ChannelOpen> opens;
    // Recordings waiting for their channel that are wanted no more (the channel is disabled
    // or left the list).
    std::vector<std::string> forgetPending;
};

// Compares the channel list with the running channels and the waiting recordings (by id).
// The first entry of an id counts. An enabled channel opens when it does not run, and is
// replaced when its writer failed, when it does not run any more, or when its source type,
// its format, or (stream) its address or (sound card) its device name changed. Pure.
ReconciliationPlan planReconciliation(const std::vector<ChannelEntry>& settings,
                                      const std::vector<RunningChannel>& running,
                                      const std::vector<std::string>& pendingRecordings);
