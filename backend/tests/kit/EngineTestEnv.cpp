#include "kit/EngineTestEnv.h"

#include "engine/SegmentWriterFactory.h"
#include "engine/StreamChannelSource.h"
#include "kit/Wait.h"
#include "platform/AtomicFile.h"

#include <Poco/File.h>
#include <Poco/JSON/Parser.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>
#include <stdexcept>

EngineTestEnv::EngineTestEnv()
{
    char pattern[] = "/tmp/vexmora-engine-XXXXXX";
    if (!::mkdtemp(pattern))
        throw std::runtime_error("cannot create a temporary folder");
    tempRoot = pattern;
    if (const char* old = std::getenv("ProgramData")) {
        hadProgramData = true;
        previousProgramData = old;
    }
    ::setenv("ProgramData", tempRoot.c_str(), 1);
    if (!platform::makeDirectories(dataFolder(), nullptr))
        throw std::runtime_error("cannot create the data folder");
}

EngineTestEnv::~EngineTestEnv()
{
    notifierPtr.reset();
    store.reset();
    if (hadProgramData)
        ::setenv("ProgramData", previousProgramData.c_str(), 1);
    else
        ::unsetenv("ProgramData");
    try {
        Poco::File(tempRoot).remove(true);
    } catch (...) {
    }
}

std::string EngineTestEnv::dataFolder() const
{
    return tempRoot + "/Kelvanto/Vexmora/Logger";
}

void EngineTestEnv::writeSettingsFile(const std::string& json)
{
    if (store)
        throw std::logic_error("the settings store is already open");
    std::ofstream(dataFolder() + "/settings.json") << json;
}

SettingsStore& EngineTestEnv::settings()
{
    if (!store) {
        store = std::make_unique<SettingsStore>();
        notifierPtr = std::make_unique<AlarmNotifier>(store.get());
    }
    return *store;
}

AlarmNotifier& EngineTestEnv::notifier()
{
    settings();
    return *notifierPtr;
}

void EngineTestEnv::setChannels(const std::string& channelsJson)
{
    Poco::JSON::Parser parser;
    Poco::JSON::Object::Ptr patch = new Poco::JSON::Object;
    patch->set("channels", parser.parse(channelsJson));
    if (!settings().update(patch))
        throw std::runtime_error("the settings could not be saved");
}

AudioEngine::Seams EngineTestEnv::seams() const
{
    AudioEngine::Seams s;
    s.audioBackend = audio->factory();
    s.streamSources = streams->factory();
    s.segmentWriters = writers->factory();
    s.clock = clock;
    s.timings.openRetryInterval = std::chrono::hours(1);
    s.timings.passInterval = std::chrono::milliseconds(10);
    s.timings.streamBlockWait = std::chrono::milliseconds(10);
    s.timings.problemPollInterval = std::chrono::milliseconds(20);
    // A fake card delivers only what its test hands it: a loaded machine that runs the test
    // slowly must not make it look quiet. Tests of the no-audio time set their own.
    s.timings.noAudioAfter = std::chrono::hours(1);
    // The test clock is held, advanced and jumped while the steady clock runs on: a jump to the
    // hour stands for the time passing, not for a step of the wall clock. Steps are tested end
    // to end, with the program's clock stepped by libfaketime.
    s.timings.clockStepLimit = std::chrono::hours(24 * 366);
    return s;
}

AudioEngine::Seams EngineTestEnv::realStreamSeams() const
{
    AudioEngine::Seams s = seams();
    s.segmentWriters = createSegmentWriter;
    s.streamSources = makeStreamChannelFactory();
    s.timings.probeTimeout = std::chrono::milliseconds(500);
    s.timings.noAudioAfter = AudioEngineTimings{}.noAudioAfter; // real streams pad their outages
    return s;
}

std::unique_ptr<AudioEngine> EngineTestEnv::makeEngine()
{
    return makeEngine(seams());
}

std::unique_ptr<AudioEngine> EngineTestEnv::makeEngine(const AudioEngine::Seams& s)
{
    settings();
    return std::make_unique<AudioEngine>(&bus, store.get(), notifierPtr.get(), s);
}

bool EngineTestEnv::waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    return kit::waitUntil(condition, timeout);
}

std::string EngineTestEnv::readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
