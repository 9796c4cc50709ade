#pragma once
#include "kit/TempDir.h"

#include <Poco/Net/HTTPServer.h>
#include <Poco/ThreadPool.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class AlarmNotifier;
class ArchiveManager;
class AudioEngine;
class EventBus;
class FakeAudio;
class SettingsStore;
struct UpdateConfig;
class UiAuth;

// The web port as the service runs it, for tests: a real HTTP server with the production
// parameters and the real router on 127.0.0.1 and an ephemeral port, over a real settings
// store, event bus, audio engine, archive manager and alarm notifier in a temporary data
// folder (ProgramData points there while the server lives). Its own login state (UiAuth) is
// loaded from the folder's ui_password.dat, so each server starts without password, session
// or throttle count. Clients from 127.0.0.2 count as remote (the test setting of UiAuth).
class WebTestServer {
public:
    using EngineFactory = std::function<std::unique_ptr<AudioEngine>(EventBus*, SettingsStore*, AlarmNotifier*)>;

    struct Options {
        bool withEngine = true;
        bool withEventBus = true;
        bool withSettings = true;
        bool withNotifier = true;
        bool withArchive = true;
        // Written as settings.json before the store loads; "archiveDir" defaults to the
        // temporary folder's "archive".
        std::string settingsJson;
        // Another file for the store (nothing is written there first), e.g. one that cannot
        // be saved.
        std::string settingsPath;
        // Makes the engine; by default AudioEngine's own constructor.
        EngineFactory makeEngine;
        // The update client's configuration (kept by the caller); null: the build's own.
        const UpdateConfig* updateConfig = nullptr;
    };

    // An engine whose sound system is the fake one.
    static EngineFactory engineOn(std::shared_ptr<FakeAudio> audio);

    WebTestServer();
    explicit WebTestServer(Options options);
    ~WebTestServer();

    WebTestServer(const WebTestServer&) = delete;
    WebTestServer& operator=(const WebTestServer&) = delete;

    std::uint16_t port() const { return serverPort; }
    const std::string& dataDir() const { return folder.path(); }
    std::string passwordPath() const { return folder.file("ui_password.dat"); }

    SettingsStore* settings() const { return settingsStore.get(); }
    EventBus* eventBus() const { return bus.get(); }
    AlarmNotifier* alarmNotifier() const { return notifier.get(); }
    AudioEngine* engine() const { return audioEngine.get(); }
    UiAuth& auth() const { return *loginState; }

    // The service's shutdown of the web port: the shutting-down flag, the server stopped with
    // its connections aborted, every event subscriber closed, the pool joined. Idempotent.
    void shutdown();

private:
    kit::TempDir folder;
    std::string previousProgramData;
    bool hadProgramData = false;
    std::unique_ptr<SettingsStore> settingsStore;
    std::unique_ptr<EventBus> bus;
    std::unique_ptr<AlarmNotifier> notifier;
    std::unique_ptr<AudioEngine> audioEngine;
    std::unique_ptr<ArchiveManager> archive;
    std::unique_ptr<UiAuth> loginState;
    std::unique_ptr<Poco::ThreadPool> pool;
    std::unique_ptr<Poco::Net::HTTPServer> server;
    std::uint16_t serverPort = 0;
    bool stopped = false;
};
