#include "engine/AudioEngine.h"

AudioEngine::AudioEngine(EventBus* bus, SettingsStore* store, AlarmNotifier* notifier)
    : eventBus(bus)
    , settings(store)
    , alarmNotifier(notifier)
    , logger(Poco::Logger::get("AudioEngine"))
{
}

AudioEngine::~AudioEngine()
{
    stopAll();
}

void AudioEngine::migrateArchiveLayout()
{
}

void AudioEngine::applySettings()
{
}

void AudioEngine::resumeRecordings()
{
}

void AudioEngine::stopAll()
{
    shutdownStarted = true;
}
