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

// Placeholders until the channel set lands: nothing runs, so every switch is refused.
void AudioEngine::migrateArchiveLayout() {}
void AudioEngine::applySettings() {}
void AudioEngine::resumeRecordings() {}

bool AudioEngine::startRecording(const std::string&, const std::string&, int, int, int, std::string* error)
{
    if (error)
        *error = "Channel is not found";
    return false;
}

bool AudioEngine::stopRecording(const std::string&, std::string* error)
{
    if (error)
        *error = "Channel is not found";
    return false;
}

bool AudioEngine::isRecording(const std::string&)
{
    return false;
}

void AudioEngine::stopAll()
{
    shutdownStarted = true;
}

std::map<std::string, ChannelStatus> AudioEngine::getStatus()
{
    return {};
}

std::vector<AudioDeviceInfo> AudioEngine::listInputDevices()
{
    return {};
}

std::vector<AudioDeviceInfo> AudioEngine::listOutputDevices()
{
    return {};
}

bool AudioEngine::resetLoudness(const std::string&)
{
    return false;
}
