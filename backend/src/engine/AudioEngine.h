#pragma once
#include <Poco/Logger.h>

#include <atomic>

class EventBus;
class SettingsStore;
class AlarmNotifier;

// Owns every running channel: captures, meters and records them. This first form carries
// only the operations the service calls at start-up and shutdown.
class AudioEngine {
public:
    AudioEngine(EventBus* eventBus, SettingsStore* settings, AlarmNotifier* alarmNotifier);
    ~AudioEngine();

    AudioEngine(const AudioEngine&) = delete;
    AudioEngine& operator=(const AudioEngine&) = delete;

    void migrateArchiveLayout();
    void applySettings();
    void resumeRecordings();
    void stopAll();

private:
    EventBus* eventBus;
    SettingsStore* settings;
    AlarmNotifier* alarmNotifier;
    Poco::Logger& logger;
    std::atomic<bool> shutdownStarted{false};
};
