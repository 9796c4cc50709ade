#pragma once
#include "core/AlarmNotifier.h"
#include "core/EventBus.h"
#include "core/SettingsStore.h"
#include "engine/AudioEngine.h"
#include "kit/EngineFakeStreams.h"
#include "kit/EngineFakeWriter.h"
#include "kit/EngineTestClock.h"
#include "kit/FakeAudio.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

// What an engine test stands on: a private data folder (the ProgramData variable points at
// a new temporary folder for the object's life), the real settings store over it, a real
// event bus and alarm notifier (not started), and the engine's fakes: a sound system, stream
// sources, segment writers and a clock. Destroy every engine before the environment.
class EngineTestEnv {
public:
    EngineTestEnv();
    ~EngineTestEnv();
    EngineTestEnv(const EngineTestEnv&) = delete;
    EngineTestEnv& operator=(const EngineTestEnv&) = delete;

    const std::string& root() const { return tempRoot; } // the temporary ProgramData
    std::string dataFolder() const;                      // where settings.json lives
    // Writes settings.json; only before the first call of settings().
    void writeSettingsFile(const std::string& json);
    // The store, created on first use from settings.json (or the defaults).
    SettingsStore& settings();
    // The engine's alarm notifier (created with the store; never started here).
    AlarmNotifier& notifier();
    // Replaces the "channels" member of the settings (an array or object in JSON text).
    void setChannels(const std::string& channelsJson);

    // The fakes with test timings: the retry interval and the no-audio time are an hour (tests
    // that need them set their own), the writer waits at most 10 ms, problem texts are read
    // every 20 ms.
    AudioEngine::Seams seams() const;
    // The same with the production stream sources (libVLC, the stream reader; the probe
    // waits 500 ms) and the real segment writers, for stream channels end to end.
    AudioEngine::Seams realStreamSeams() const;
    std::unique_ptr<AudioEngine> makeEngine();
    std::unique_ptr<AudioEngine> makeEngine(const AudioEngine::Seams& seams);

    // Polls `condition` every 5 ms; false when it still fails after `timeout`.
    static bool waitUntil(const std::function<bool()>& condition,
                          std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // The whole content of a file; empty when it cannot be read.
    static std::string readFile(const std::string& path);

    EventBus bus;
    std::shared_ptr<FakeAudio> audio = FakeAudio::create();
    std::shared_ptr<EngineFakeStreams> streams = EngineFakeStreams::create();
    std::shared_ptr<EngineFakeWriter> writers = EngineFakeWriter::create();
    std::shared_ptr<EngineTestClock> clock = std::make_shared<EngineTestClock>();

private:
    std::string tempRoot;
    bool hadProgramData = false;
    std::string previousProgramData;
    std::unique_ptr<SettingsStore> store;
    std::unique_ptr<AlarmNotifier> notifierPtr;
};
