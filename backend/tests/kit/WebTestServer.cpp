/*
 * Runs the web port server inside the test process, on a free loopback port, over the services
 * that the options ask for. The constructor builds the services first, then the socket, the thread
 * pool and the server, which gets them as raw pointers in an AppContext. The ProgramData variable
 * and the shuttingDown flag belong to the whole process, so two servers must not live at the same
 * time.
 */
#include "kit/WebTestServer.h"

#include "archive/ArchiveManager.h"
#include "core/AlarmNotifier.h"
#include "core/EventBus.h"
#include "core/SettingsStore.h"
#include "core/ShuttingDown.h"
#include "engine/AudioEngine.h"
#include "kit/FakeAudio.h"
#include "platform/Listener.h"
#include "remote/UiAuth.h"
#include "remote/WebPortServer.h"

#include <Poco/Net/ServerSocket.h>

#include <csignal>
#include <cstdlib>

namespace {

// Read once by UiAuth, on the first request; an outer setting wins.
const bool remoteClientsConfigured = [] {
    ::setenv("VEXMORA_TEST_REMOTE_CLIENTS", "127.0.0.2", 0);
    return true;
}();

} // namespace

WebTestServer::WebTestServer()
    : WebTestServer(Options())
{
}

WebTestServer::EngineFactory WebTestServer::engineOn(std::shared_ptr<FakeAudio> audio)
{
    // The lambda holds its own shared_ptr, so the fake audio lives at least as long as the
    // factory.
    return [audio](EventBus* bus, SettingsStore* settings, AlarmNotifier* notifier) {
        AudioEngine::Seams seams;
        seams.audioBackend = audio->factory();
        return std::make_unique<AudioEngine>(bus, settings, notifier, seams);
    };
}

WebTestServer::WebTestServer(Options options)
{
    (void)remoteClientsConfigured;
    // Without this, writing to a connection that the client has closed could end the whole test
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    // The value is copied because the setenv below may invalidate the pointer. The flag tells an
    // empty variable from an unset one.
    if (const char* old = std::getenv("ProgramData")) {
        hadProgramData = true;
        previousProgramData = old;
    }
    ::setenv("ProgramData", folder.path().c_str(), 1);

    // A given path wins, then given JSON, then a default that keeps the archive inside the
    // temporary folder.
    const std::string settingsPath = !options.settingsPath.empty()
        ? options.settingsPath
        : folder.write("settings.json", options.settingsJson.empty()
                                            ? "{\"archiveDir\":\"" + folder.file("archive") + "\"}"
                                            : options.settingsJson);
    if (options.withSettings)
        settingsStore = std::make_unique<SettingsStore>(settingsPath);
    if (options.withEventBus)
        bus = std::make_unique<EventBus>();
    // Each service gets plain pointers to those made before it, null for the ones switched off, so
    // this order has to stay.
    if (options.withNotifier)
        notifier = std::make_unique<AlarmNotifier>(settingsStore.get());
    if (options.withEngine) {
        audioEngine = options.makeEngine ? options.makeEngine(bus.get(), settingsStore.get(), notifier.get())
                                         : std::make_unique<AudioEngine>(bus.get(), settingsStore.get(), notifier.get());
    }
    if (options.withArchive)
        archive = std::make_unique<ArchiveManager>(settingsStore.get());
    loginState = std::make_unique<UiAuth>();
    loginState->load(passwordPath());

    platform::GuardedListener socket(webPortListenerLimits());
    platform::bindListener(socket, Poco::Net::SocketAddress("127.0.0.1", 0), 64);
    // Port 0 lets the system choose, so the real port is known only after the bind.
    serverPort = socket.address().port();
    pool = makeWebPortThreadPool();
    AppContext ctx;
    ctx.audioEngine = audioEngine.get();
    ctx.settings = settingsStore.get();
    ctx.archiveManager = archive.get();
    ctx.eventBus = bus.get();
    ctx.alarmNotifier = notifier.get();
    ctx.updateConfig = options.updateConfig;
    ctx.uiAuth = loginState.get();
    server = makeWebPortServer(ctx, *pool, socket);
    server->start();
}

// Can be called by a test and again by the destructor; the second call does nothing. The pool is
// joined last because that blocks until its threads are done.
void WebTestServer::shutdown()
{
    if (stopped)
        return;
    stopped = true;
    shuttingDown = true;
    platform::GuardedListener::stopServer(*server);
    if (bus)
        bus->closeAll();
    pool->joinAll();
}

WebTestServer::~WebTestServer()
{
    shutdown();
    // Users go before what they point to: the server first, and the settings only after the
    // archive, engine and notifier that hold a pointer to them.
    server.reset();
    loginState.reset();
    archive.reset();
    audioEngine.reset();
    notifier.reset();
    settingsStore.reset();
    bus.reset();
    pool.reset();
    // Tests share the process: the next server starts as a fresh service would.
    shuttingDown = false;
    if (hadProgramData)
        ::setenv("ProgramData", previousProgramData.c_str(), 1);
    else
        ::unsetenv("ProgramData");
}
