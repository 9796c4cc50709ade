#pragma once
#include "core/WorkerThread.h"
#include "engine/AudioEngineSeams.h"
#include "engine/ChannelContext.h"
#include "engine/ChannelStatus.h"
#include "engine/MonitorListeners.h"
#include "engine/RecordingStateFile.h"
#include "engine/StatusPublisher.h"

#include <Poco/Logger.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class AlarmNotifier;
class Channel;
class MonitorPlayback;
class EventBus;
class SettingsStore;
struct ChannelEntry;
struct ChannelOpen;
struct ReconciliationPlan;
struct RunningChannel;
class StreamReader;

// Owns every running channel (engine/Channel.h): each captures all the time (standby
// monitoring) and writes segment files while its recording is switched on. The engine keeps
// the channel set, brings it in line with the settings, keeps the recording state across
// restarts and selects the monitored channel. All public operations may be called from any
// thread.
//
// Locks, always taken in this order: applyMutex (one reconciliation at a time), then
// channelsMutex (the channel map, the open errors, the recordings waiting for their
// channel). Under channelsMutex the engine reads the settings store, publishes on the event
// bus, opens sources (sound system, stream sources, thread starts; a reconciliation starts
// all its channels at once, each on a short-lived thread of its own) and rewrites
// recording_state.json; it releases it while it stops channels, so status queries and
// recording switches are not blocked by a slow tear-down. A channel's queue is never locked
// together with an engine lock, and the channels' threads never take channelsMutex.
//
// Threads: each channel's own (see Channel), and one retry thread per engine, started by
// the constructor and ended by stopAll.
class AudioEngine : private ChannelTap {
public:
    using Seams = AudioEngineSeams;

    // The three components are not owned and outlive the engine. Opens nothing. The first
    // form uses the production seams; the second takes the seams to use, and every member
    // left empty there gets its production default (AudioEngineSeams::withDefaults).
    AudioEngine(EventBus* eventBus, SettingsStore* settings, AlarmNotifier* alarmNotifier);
    AudioEngine(EventBus* eventBus, SettingsStore* settings, AlarmNotifier* alarmNotifier, const Seams& seams);
    // stopAll, then stops every channel.
    ~AudioEngine();

    AudioEngine(const AudioEngine&) = delete;
    AudioEngine& operator=(const AudioEngine&) = delete;

    // Start-up, in this order. migrateArchiveLayout runs before any channel exists.
    void migrateArchiveLayout();
    // Brings the running channels in line with the settings: opens enabled channels that do
    // not run, reopens those whose source or format changed, stops disabled channels and
    // channels that left the channel list. Open failures are logged, kept for getStatus and
    // published as "channelError" events; they never reach the caller.
    void applySettings();
    // The same run, asked for because a client looks (a settings page, a new event stream):
    // channels that failed to open are tried again at once.
    void retryFailedChannels();
    // Switches recording on again for the channels recording_state.json lists.
    void resumeRecordings();

    // Recording switch. On failure the reason goes to *error when error is not null. A channel
    // that does not run is opened first, in the format of its settings (the device name and
    // the three format arguments never override them); an id that is not in the channel
    // list is refused.
    bool startRecording(const std::string& channelId, const std::string& deviceName, int channels, int sampleRate,
                        int bitDepth, std::string* error = nullptr);
    bool stopRecording(const std::string& channelId, std::string* error = nullptr);
    bool isRecording(const std::string& channelId);
    // Shutdown step: freezes recording_state.json, ends the retry thread and switches
    // recording off everywhere; the channels go on capturing until the engine is destroyed.
    void stopAll();

    // One entry per running channel and per channel whose last open failed, by id.
    std::map<std::string, ChannelStatus> getStatus();
    // The running channels whose writer thread has made no pass for that long (it hangs).
    std::vector<std::string> stalledWriters(std::chrono::milliseconds longerThan);
    // The same and recordingStateProblem as one shared snapshot, at most
    // timings.statusMaxAge old and made after every switch, open or stop of the engine's own;
    // its version changes only with its content (see StatusPublisher).
    std::shared_ptr<const StatusSnapshot> statusSnapshot() { return statusPublisher.current(); }
    // Fresh enumerations of the sound system; never throw, take no engine lock.
    std::vector<AudioDeviceInfo> listInputDevices();
    std::vector<AudioDeviceInfo> listOutputDevices();

    // Asks the channel's writer thread to restart its integrated loudness; false when the
    // channel does not run.
    bool resetLoudness(const std::string& channelId);
    // The transport reader of a running stream channel whose stream the engine reads itself,
    // copied under the channel lock (the caller becomes a second owner); else null.
    std::shared_ptr<StreamReader> streamReader(const std::string& channelId);

    // Monitoring. setMonitoring selects the channel (active) and plays it on the output that
    // the setting playbackDevice names (none while it is empty), or deselects it when it is
    // the monitored one and stops the playback. Always true: output failures are logged.
    // Locks: monitorControlMutex for the whole run, then briefly channelsMutex and
    // monitorMutex, never together.
    bool setMonitoring(const std::string& channelId, bool active);
    // The monitored channel; empty when none.
    std::string monitoredChannel();
    // The rate the channel captures at now; 0 when it does not run.
    int runningSampleRate(const std::string& channelId);
    // A live listener of a channel's captured blocks at the rate it plays at (see
    // MonitorListener); null for an empty channel id; any other id is accepted, running or not.
    std::shared_ptr<MonitorListener> addMonitorListener(const std::string& channelId, int sampleRate);
    void removeMonitorListener(std::uint64_t listenerId);

    // <folder of the settings file>/recording_state.json
    std::string recordingStatePath() const;
    // Why recording_state.json was damaged when resumeRecordings read it (the file is kept
    // beside as recording_state.json.corrupt); empty when it was sound or absent. Any thread.
    std::string recordingStateProblem() const;

private:
    using ChannelPtr = std::shared_ptr<Channel>;
    // How the retry thread's runs announce a failure that repeats.
    enum class Repeats { Announce, Quiet };

    using ResumeEntry = RecordingStateEntry;

    ChannelPtr makeChannel(const ChannelEntry& entry, bool recording,
                           TransportMode transportMode = TransportMode::Undecided);
    static bool encoderAvailable(const std::string& format, std::string* error);
    // Recording switch under channelsMutex, held by the caller.
    bool startRecordingLocked(const std::string& channelId, std::string* error);
    // Starts the channel; on failure everything that was started is stopped again and the
    // reason is in *error. Caller holds channelsMutex.
    bool _openChannelStreamLocked(const ChannelPtr& channel, std::string* error);

    // One reconciliation: plan, stop, probe, open.
    void reconcile(Repeats repeats);
    // Under channelsMutex, held by the caller.
    std::vector<RunningChannel> runningChannelsLocked() const;
    std::vector<std::string> pendingRecordingIdsLocked() const;
    std::vector<ChannelPtr> takeStoppedLocked(const ReconciliationPlan& plan);
    void openPlannedLocked(const std::vector<ChannelOpen>& opens, Repeats repeats);
    void retryLoop();

    void _saveRecordingStateLocked();
    std::vector<ResumeEntry> readRecordingState();

    static ResumeEntry resumeEntryOf(const Channel& channel);

    // Every channel's tap, on its capture thread: the monitored channel's blocks to the
    // output, every block to its listeners.
    void tapBlock(const std::string& channelId, const float* samples, std::size_t frames, int channelCount,
                  int sampleRate) override;

    void publishState(const std::string& channelId, bool recording);

    EventBus* eventBus;
    SettingsStore* settings;
    AlarmNotifier* alarmNotifier;
    Poco::Logger& logger;
    const Seams seams;

    std::atomic<bool> shutdownStarted{false};
    const ChannelContext channelContext; // what every channel reaches; outlives them

    std::mutex applyMutex;
    std::mutex channelsMutex;
    std::map<std::string, ChannelPtr> channels;         // the running channels
    std::map<std::string, std::string> channelErrors;   // last failed open by applySettings
    // Recordings that are wanted but whose channel does not run (a resume or a reopen that
    // failed): kept in recording_state.json and switched on when the channel opens.
    std::map<std::string, ResumeEntry> pendingRecordings;
    mutable std::mutex stateProblemMutex; // guards stateProblem alone
    std::string stateProblem;

    WorkerThread retryWorker; // started by the constructor, stopped by stopAll

    std::mutex monitorControlMutex; // one setMonitoring at a time, before monitorMutex
    std::mutex monitorMutex;        // monitoredChannelId
    std::string monitoredChannelId;
    std::atomic<bool> anyMonitored{false}; // lets the capture side skip monitorMutex
    MonitorListeners listeners;
    // Its output stream is stopped when the engine ends (after the channels).
    std::unique_ptr<MonitorPlayback> monitor;
    StatusPublisher statusPublisher; // reads getStatus, so it takes channelsMutex
};
