/*
 * Builds the logger's components, keeps them running until a termination signal and takes them
 * down again. Poco calls defineOptions, initialize, main and uninitialize in that order, so
 * configuration and logging are ready before main binds the web port and creates the components.
 * These hold raw pointers to one another: creation runs from the settings and the event bus
 * towards the servers, and shutdown brings the threads to rest before it destroys what they use.
 * shutdown is reached from main, uninitialize and the destructor, and tells by the empty members
 * what is already gone.
 */
#include "service/LoggerService.h"

#include "archive/ArchiveManager.h"
#include "archive/RetentionWorker.h"
#include "core/AlarmNotifier.h"
#include "core/BuildInfo.h"
#include "core/EventBus.h"
#include "core/Log.h"
#include "core/LogChannels.h"
#include "core/LogConfiguration.h"
#include "core/LoggingErrorHandler.h"
#include "core/SettingsStore.h"
#include "core/ShuttingDown.h"
#include "core/TextUtil.h"
#include "engine/AudioEngine.h"
#include "platform/GuardedListener.h"
#include "platform/Listener.h"
#include "platform/ServiceManager.h"
#include "platform/Signals.h"
#include "remote/UdpControlServer.h"
#include "remote/UiAuth.h"
#include "remote/WebPortServer.h"
#include "remote/WsControlServer.h"
#include "service/ServiceWatchdog.h"

#include <Poco/File.h>
#include <Poco/Path.h>
#include <Poco/Util/HelpFormatter.h>
#include <Poco/Util/IntValidator.h>
#include <Poco/Util/OptionCallback.h>
#include <Poco/Util/OptionSet.h>

#include <iostream>


namespace {

const std::string kPortText = std::to_string(buildinfo::webPort);

} // namespace

// Defined here, where the component types are complete: the header only declares them, and
// unique_ptr needs the full type to delete its object.
LoggerService::LoggerService() = default;

// Covers an exit on which uninitialize did not run; after a finished shutdown the call finds the
// members empty.
LoggerService::~LoggerService()
{
    shutdown();
}

void LoggerService::defineOptions(Poco::Util::OptionSet& options)
{
    // Fixes the base name whatever the executable file is called; main logs it as the service
    // name.
    config().setString("application.baseName", "vexmora-logger");
    ServerApplication::defineOptions(options);
    options.addOption(Poco::Util::Option("help", "h", "Show these options and exit.")
                          .callback(Poco::Util::OptionCallback<LoggerService>(this, &LoggerService::showHelp)));
    options.addOption(Poco::Util::Option("version", "", "Show the version and exit.")
                          .callback(Poco::Util::OptionCallback<LoggerService>(this, &LoggerService::showVersion)));
}

// stopOptionsProcessing only ends the parsing. The framework still runs initialize and main, so
// answeredOption has to tell main to leave before it starts anything; showVersion relies on the
// same flag.
void LoggerService::showHelp(const std::string&, const std::string&)
{
    Poco::Util::HelpFormatter help(options());
    help.setCommand(commandName());
    help.setUsage("[OPTIONS]");
    help.setHeader("Vexmora Logger " + std::string(buildinfo::version)
                   + ": records audio channels around the clock and serves its web UI and API on port " + kPortText
                   + ". The settings are in <data folder>/settings.json; see vexmora-logger(8).");
    help.setFooter("Signals: SIGTERM, SIGINT and SIGQUIT stop the logger in order; SIGHUP reopens its log files.");
    help.format(std::cout);
    answeredOption = true;
    stopOptionsProcessing();
}

void LoggerService::showVersion(const std::string&, const std::string&)
{
    std::cout << "vexmora-logger " << buildinfo::version << " (" << buildinfo::buildId << ")" << std::endl;
    answeredOption = true;
    stopOptionsProcessing();
}

void LoggerService::initialize(Poco::Util::Application& self)
{
    // Both failure texts wait in strings, because logging is not configured yet. They are logged
    // at the end, once either the configured channels or the console are in place.
    std::string loadFailure;
    try {
        // Beside the program first (a copy run from a folder of its own keeps its own), then
        // the package's file in /etc.
        if (loadConfiguration() == 0 && Poco::File(logconfig::systemConfigurationFile()).exists())
            loadConfiguration(logconfig::systemConfigurationFile());
    } catch (const Poco::Exception& e) {
        loadFailure = e.displayText();
    } catch (const std::exception& e) {
        loadFailure = e.what();
    }
    // Has to come before ServerApplication::initialize, which sets up the logging from config().
    logconfig::prepare(config());
    std::string loggingFailure;
    try {
        ServerApplication::initialize(self);
    } catch (const Poco::Exception& e) {
        // A logging configuration the framework refuses (an unknown class or property).
        loggingFailure = e.displayText();
    }
    // The console steps in for two cases: the framework refused the logging configuration, or the
    // configuration says nothing about the root logger, as when no file was found.
    if (!loggingFailure.empty() || !logconfig::configuresRoot(config()))
        logconfig::useConsole();
    if (!loggingFailure.empty()) {
        // The exception cut Poco's logging set-up short before it gave the application its logger,
        // so that is done by hand here.
        setLogger(Poco::Logger::get("Application"));
        LOG_WARNING(logger(), "The logging configuration cannot be used, logging to the console instead: "
                                  + loggingFailure);
    }
    if (!loadFailure.empty())
        LOG_WARNING(logger(), "loadConfiguration() failed, continuing with defaults: " + loadFailure);
}

// shutdown goes first because its steps still log, and the base class then takes down the
// framework's subsystems.
void LoggerService::uninitialize()
{
    shutdown();
    ServerApplication::uninitialize();
}

int LoggerService::main(const ArgVec& args)
{
    Poco::Logger& log = logger();
    // Tested before the arguments: words after --help stay unparsed and arrive in args, where they
    // would otherwise be refused as unknown.
    if (answeredOption)
        return Poco::Util::Application::EXIT_OK;
    if (!args.empty()) {
        // "/registerService" and its kin, or words meant for another program: nothing here
        // reads them, and a start that ignores them would hide the mistake.
        LOG_FATAL(log, "Unknown argument \"" + escapeForLog(args.front())
                           + "\": the program takes options only (see --help); the service is the systemd unit "
                             "vexmora-logger.service");
        return Poco::Util::Application::EXIT_CONFIG;
    }
    LOG_INFO(log, std::string("Vexmora Logger ") + buildinfo::version + " (" + buildinfo::buildId
                              + ") starting on port " + kPortText + "...");
    LOG_INFO(log, "Executable " + config().getString("application.name", "?") + ", service name "
                              + config().getString("application.baseName", "?"));

    // Receives exceptions that escape from Poco's threads, and can ask through the lambda whether
    // the process is already stopping. set() returns the handler it replaces, which shutdown puts
    // back before this one is destroyed.
    errorHandler = std::make_unique<LoggingErrorHandler>(Poco::Logger::get("PocoThread"), 10, 10,
                                                         [] { return shuttingDown.load(); });
    previousErrorHandler = Poco::ErrorHandler::set(errorHandler.get());

    // The web port doubles as the single-instance guard: bound before any component exists.
    platform::GuardedListener guard(webPortListenerLimits());
    try {
        platform::bindListener(guard, Poco::Net::SocketAddress("0.0.0.0", buildinfo::webPort), 64);
    } catch (const Poco::Exception& e) {
        // Nothing but the error handler exists at this point, so main just returns; the shutdown
        // call in uninitialize restores the previous handler.
        LOG_FATAL(log, "Cannot bind port " + kPortText + ": " + e.displayText() + " -- another program holds port "
                            + kPortText + " (another Vexmora Logger, or any other program). Not starting: the web UI "
                              "and API need that port, and a second logger would compete for the same tuners and "
                              "sound cards.");
        return Poco::Util::Application::EXIT_UNAVAILABLE;
    }

    settings = std::make_unique<SettingsStore>(std::string());
    // The settings page's checks, for a file edited by hand: what they refuse is named now, in
    // /api/status and on the screens; a channel it concerns does not start.
    for (const auto& [channelId, problem] : settings->storedValueProblems())
        LOG_WARNING(log, "settings.json: " + escapeForLog(problem)
                             + (channelId.empty() ? std::string(" -- the default is used")
                                                  : " -- channel " + escapeForLog(channelId) + " is not started"));
    // From here on each constructor gets plain pointers to components made before it, so a line
    // can move up only as far as the last component it names. The engine, for example, needs the
    // bus, the settings and the notifier.
    eventBus = std::make_unique<EventBus>();
    alarmNotifier = std::make_unique<AlarmNotifier>(settings.get());
    alarmNotifier->start();
    audioEngine = std::make_unique<AudioEngine>(eventBus.get(), settings.get(), alarmNotifier.get());
    archiveManager = std::make_unique<ArchiveManager>(settings.get());
    retentionWorker = std::make_unique<RetentionWorker>(settings.get(), eventBus.get());

    // Before the control ports: they ask its local-request policy who is on this machine.
    uiAuth = std::make_unique<UiAuth>();
    uiAuth->load(Poco::Path(SettingsStore::settingsDir(), "ui_password.dat").toString());

    if (settings->udpEnabled()) {
        const std::uint16_t udpPort = settings->udpPort();
        udpServer = std::make_unique<UdpControlServer>(audioEngine.get(), settings.get(), eventBus.get(),
                                                       uiAuth->policy(), udpPort);
        udpServer->start();
    } else {
        LOG_INFO(log, "UDP control disabled by configuration");
    }

    retentionWorker->start();

    // The steps from here to resumeRecordings run one after another on this thread before the web
    // server starts, so no web request meets an archive or an engine that is only half prepared.
    audioEngine->migrateArchiveLayout();
    // What a killed run left in each channel's newest segment is finished before any channel
    // records again.
    archiveManager->repairLastSegments();
    audioEngine->applySettings();
    audioEngine->resumeRecordings();

    try {
        // A member rather than a local, since the server borrows the pool and shutdown has to join
        // its threads later.
        httpThreadPool = makeWebPortThreadPool();
        AppContext ctx;
        ctx.audioEngine = audioEngine.get();
        ctx.settings = settings.get();
        ctx.archiveManager = archiveManager.get();
        ctx.eventBus = eventBus.get();
        ctx.alarmNotifier = alarmNotifier.get();
        ctx.uiAuth = uiAuth.get();
        // Serves on the very socket bound at the start, so the port is not given up between the
        // single-instance check and the first request.
        httpServer = makeWebPortServer(ctx, *httpThreadPool, guard);
        httpServer->start();
        LOG_INFO(log, "HTTP server listening on all interfaces, port " + kPortText
                                  + " -- local UI: http://localhost:" + kPortText);
    } catch (const Poco::Exception& e) {
        // Recordings may already be running here, so everything is stopped in order before main
        // returns, unlike after the failed bind above.
        LOG_FATAL(log, "Failed to start HTTP server on port " + kPortText + ": " + e.displayText());
        shutdown();
        return Poco::Util::Application::EXIT_UNAVAILABLE;
    }

    if (settings->wsEnabled())
        startWebSocketServer();
    else
        LOG_INFO(log, "WebSocket control API disabled by configuration");

    // Comes after the servers and the resumed recordings, so the service manager does not count
    // the start as complete too early.
    announceReady();
    // Blocks until termination is requested. SIGHUP only runs the lambda and the wait goes on, so
    // log files can be rotated without touching a recording.
    platform::waitForTerminationSignal([&log] {
        LogFileChannel::reopenAll();
        LOG_INFO(log, "SIGHUP: log files reopened; recording goes on");
    });
    LOG_INFO(log, "Termination requested. Shutting down...");
    shutdown();
    return Poco::Util::Application::EXIT_OK;
}

// The control API is optional: a Poco exception on the way is logged and the logger runs on
// without it, whereas a failure of the web port ends the program.
void LoggerService::startWebSocketServer()
{
    Poco::Logger& log = logger();
    const std::uint16_t port = settings->wsPort();
    const std::string portText = std::to_string(port);
    try {
        // May be a local: Poco sockets are handles that share one reference-counted
        // implementation, and the server keeps its own handle after this one goes out of scope.
        platform::GuardedListener socket(wsControlListenerLimits());
        platform::bindListener(socket, Poco::Net::SocketAddress("0.0.0.0", port), 64);
        wsThreadPool = makeWsControlThreadPool();
        wsServer = makeWsControlServer(audioEngine.get(), settings.get(), eventBus.get(), uiAuth->policy(),
                                       *wsThreadPool, socket);
        wsServer->start();
        LOG_INFO(log, "WebSocket control API listening on all interfaces, port " + portText);
        // Unreadable is asked before empty, so that a stored token which cannot be read is not
        // reported as a missing one.
        if (settings->secretUnreadable("controlApiToken"))
            LOG_WARNING(log, "WebSocket control API refuses every client: the stored controlApiToken cannot be "
                             "unprotected on this machine. Enter a new token under Configuration > System.");
        else if (settings->controlApiToken().empty())
            LOG_WARNING(log, "WebSocket control API has no token configured: only programs on this machine can "
                             "connect on port " + portText
                                 + ". Set controlApiToken under Configuration > System to let other machines in.");
        else
            LOG_INFO(log, "WebSocket control API asks every client for the controlApiToken");
    } catch (const Poco::Exception& e) {
        LOG_ERROR(log, "WebSocket control API could not bind port " + portText + ": " + e.displayText()
                            + " -- continuing without it");
        // The server goes before the pool it borrows. With both members empty, shutdown skips its
        // WebSocket steps.
        wsServer.reset();
        wsThreadPool.reset();
    }
}

// An interval of zero or less means that no watchdog is kept, and then no thread is started. The
// cast truncates, so less than one millisecond counts as zero too.
void LoggerService::announceReady()
{
    platform::notifyReady();
    const auto interval = std::chrono::duration_cast<std::chrono::milliseconds>(platform::watchdogInterval());
    if (interval.count() <= 0)
        return;
    // The callback keeps this raw pointer, so the watchdog must be gone before the engine is;
    // shutdown destroys it first.
    AudioEngine* engine = audioEngine.get();
    watchdog = std::make_unique<ServiceWatchdog>(
        logger(), interval, [engine](std::chrono::milliseconds limit) { return engine->stalledWriters(limit); },
        [] { platform::notifyWatchdog(); });
    watchdog->start();
    // The quarter matches the sleep in ServiceWatchdog::run: an interval of 60000 ms is logged as
    // 15000 ms.
    LOG_INFO(logger(), "Service watchdog: fed every " + std::to_string(interval.count() / 4)
                           + " ms while every channel's writer makes progress");
}

// Runs one part of the shutdown and turns whatever it throws into a log line under the given name,
// so one failing component cannot keep the later ones from being stopped.
template <class Fn>
void LoggerService::step(const char* name, Fn&& fn)
{
    try {
        fn();
    } catch (const std::exception& e) {
        LOG_ERROR(logger(), std::string("shutdown step '") + name + "' failed: " + exceptionText(e));
    } catch (...) {
        LOG_ERROR(logger(), std::string("shutdown step '") + name + "' failed with an unknown exception");
    }
}

namespace {

// Empties the member first, then destroys the object, so nothing is destroyed twice.
template <class T>
void destroy(std::unique_ptr<T>& member)
{
    std::unique_ptr<T> doomed = std::move(member);
    doomed.reset();
}

} // namespace

// Can be called again at no cost, because destroy() leaves each member empty and the tests below
// then skip it. It also copes with a start that ended early, when only some of the members were
// ever created. The calls must follow one another on one thread: only the flag is atomic, the
// members are not.
void LoggerService::shutdown()
{
    // exchange returns the old value, so the service manager is told once, however often shutdown
    // is called. The flag is up before the first component stops.
    const bool first = !shuttingDown.exchange(true);
    Poco::Logger& log = logger();
    if (first)
        platform::notifyStopping();
    // The watchdog asks the engine, which is stopped below.
    destroy(watchdog);

    if (wsServer) {
        LOG_INFO(log, "Stopping WebSocket control API...");
        step("wsServer.stopAll", [this] {
            platform::GuardedListener::stopServer(*wsServer);
        });
    }
    if (httpServer) {
        LOG_INFO(log, "Stopping HTTP server...");
        step("httpServer.stopAll", [this] {
            platform::GuardedListener::stopServer(*httpServer);
        });
    }
    // Closed between stopping the servers and joining their threads: joinAll has no time limit, so
    // a handler still waiting for an event would hold up the whole shutdown.
    if (eventBus)
        step("eventBus.closeAll", [this] { eventBus->closeAll(); });
    if (wsThreadPool) {
        LOG_INFO(log, "Waiting for WebSocket workers to finish...");
        step("wsThreadPool.joinAll", [this] { wsThreadPool->joinAll(); });
    }
    if (httpThreadPool) {
        LOG_INFO(log, "Waiting for HTTP workers to finish...");
        step("httpThreadPool.joinAll", [this] { httpThreadPool->joinAll(); });
    }
    // The joins have ended the workers that could still use the servers. From here on no web or
    // WebSocket request can reach the engine, which is stopped next.
    destroy(wsServer);
    destroy(httpServer);
    if (audioEngine) {
        LOG_INFO(log, "Stopping audio engine...");
        step("audioEngine.stopAll", [this] { audioEngine->stopAll(); });
    }
    if (retentionWorker) {
        LOG_INFO(log, "Stopping retention worker...");
        step("retentionWorker.stop", [this] { retentionWorker->stop(); });
    }
    // The UDP server was given a pointer to the engine, so it has to be at rest before the engine
    // is destroyed below.
    if (udpServer) {
        LOG_INFO(log, "Stopping UDP control server...");
        step("udpServer.stop", [this] { udpServer->stop(); });
    }
    if (alarmNotifier) {
        LOG_INFO(log, "Stopping alarm notifier...");
        step("alarmNotifier.stop", [this] { alarmNotifier->stop(); });
    }
    // The components were stopped above and are now released. The engine goes before the notifier
    // it points to, uiAuth after the servers that were given its policy, and the settings and the
    // event bus after all the components that were given pointers to them.
    destroy(audioEngine);
    destroy(udpServer);
    destroy(alarmNotifier);
    destroy(retentionWorker);
    destroy(archiveManager);
    destroy(uiAuth);
    destroy(settings);
    destroy(eventBus);
    destroy(wsThreadPool);
    destroy(httpThreadPool);
    // Kept to the end so that exceptions escaping from threads during the steps above still reach
    // it. Poco is pointed at the previous handler first, as it would otherwise hold a pointer to a
    // destroyed one.
    if (errorHandler) {
        step("errorHandler.restore", [this] {
            Poco::ErrorHandler::set(previousErrorHandler);
            destroy(errorHandler);
        });
    }
}
