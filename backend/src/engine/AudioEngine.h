#pragma once
#include "engine/ChannelStatus.h"

#include <Poco/Logger.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

class EventBus;
class SettingsStore;
class AlarmNotifier;

// Owns every running channel: captures, meters and records them. All public operations may
// be called from any thread.
class AudioEngine {
public:
    AudioEngine(EventBus* eventBus, SettingsStore* settings, AlarmNotifier* alarmNotifier);
    ~AudioEngine();

    AudioEngine(const AudioEngine&) = delete;
    AudioEngine& operator=(const AudioEngine&) = delete;

    // Start-up, in this order.
    void migrateArchiveLayout();
    void applySettings();
    void resumeRecordings();

    // Recording switch. On failure the reason goes to *error when error is not null.
    bool startRecording(const std::string& channelId, const std::string& deviceName, int channels, int sampleRate,
                        int bitDepth, std::string* error = nullptr);
    bool stopRecording(const std::string& channelId, std::string* error = nullptr);
    bool isRecording(const std::string& channelId);
    // Shutdown step: recording off everywhere, the recording-state file left as it was.
    void stopAll();

    std::map<std::string, ChannelStatus> getStatus();
    std::vector<AudioDeviceInfo> listInputDevices();
    std::vector<AudioDeviceInfo> listOutputDevices();

    // Asks the channel's writer thread to restart its integrated loudness; false when the
    // channel does not run.
    bool resetLoudness(const std::string& channelId);

private:
    EventBus* eventBus;
    SettingsStore* settings;
    AlarmNotifier* alarmNotifier;
    Poco::Logger& logger;
    std::atomic<bool> shutdownStarted{false};
};
