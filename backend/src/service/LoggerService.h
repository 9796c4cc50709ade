#pragma once
#include <Poco/ErrorHandler.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/ThreadPool.h>
#include <Poco/Util/ServerApplication.h>

#include <memory>

class LoggingErrorHandler;
class SettingsStore;
class EventBus;
class AlarmNotifier;
class AudioEngine;
class ArchiveManager;
class RetentionWorker;
class UdpControlServer;
class UiAuth;
class ServiceWatchdog;

// The composition root: owns every long-lived component, creates them in one fixed order,
// serves until a termination signal arrives, then stops and destroys them in another fixed
// order. Everything between start-up and the termination request runs on other threads;
// the thread that runs main only starts, waits and stops.
class LoggerService : public Poco::Util::ServerApplication {
public:
    LoggerService();
    ~LoggerService() override;

protected:
    void initialize(Poco::Util::Application& self) override;
    void uninitialize() override;
    void defineOptions(Poco::Util::OptionSet& options) override;
    int main(const ArgVec& args) override;

private:
    void showHelp(const std::string& name, const std::string& value);
    void showVersion(const std::string& name, const std::string& value);
    // After start-up: tells the service manager, and feeds its watchdog when it keeps one.
    void announceReady();
    void shutdown();
    template <class Fn>
    void step(const char* name, Fn&& fn);
    void startWebSocketServer();
    void setUpLogging();

    // Declaration order matters: the destructor destroys them in reverse.
    std::unique_ptr<LoggingErrorHandler> errorHandler;
    Poco::ErrorHandler* previousErrorHandler = nullptr;
    std::unique_ptr<SettingsStore> settings;
    std::unique_ptr<EventBus> eventBus;
    std::unique_ptr<AlarmNotifier> alarmNotifier;
    std::unique_ptr<AudioEngine> audioEngine;
    std::unique_ptr<ArchiveManager> archiveManager;
    std::unique_ptr<RetentionWorker> retentionWorker;
    std::unique_ptr<UdpControlServer> udpServer;
    std::unique_ptr<UiAuth> uiAuth;
    std::unique_ptr<Poco::ThreadPool> httpThreadPool;
    std::unique_ptr<Poco::Net::HTTPServer> httpServer;
    std::unique_ptr<Poco::ThreadPool> wsThreadPool;
    std::unique_ptr<Poco::Net::HTTPServer> wsServer;
    std::unique_ptr<ServiceWatchdog> watchdog; // only under a service manager that keeps one
    bool answeredOption = false;                // --help or --version: nothing is started
};
