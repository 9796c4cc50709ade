#pragma once

class AudioEngine;
class SettingsStore;
class ArchiveManager;
class EventBus;
class AlarmNotifier;
struct UpdateConfig;
class UiAuth;

// The long-lived objects handed to the web router and copied into its handlers; none is
// owned through it (the service owns them and outlives every request).
struct AppContext {
    AudioEngine* audioEngine = nullptr;
    SettingsStore* settings = nullptr;
    ArchiveManager* archiveManager = nullptr;
    EventBus* eventBus = nullptr;
    AlarmNotifier* alarmNotifier = nullptr;
    // The update client's configuration; null (the service's case) means the build's own.
    const UpdateConfig* updateConfig = nullptr;
    UiAuth* uiAuth = nullptr; // the login state: password, sessions, throttle, local-request policy
};
