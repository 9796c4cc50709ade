#pragma once
#include "remote/UdpListener.h"

#include <Poco/Logger.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

class AudioEngine;
class SettingsStore;
class EventBus;

// The UDP control port: one text command per datagram, never answered. Owns its listener
// while running; start and stop are idempotent and run on the service's thread.
class UdpControlServer {
public:
    UdpControlServer(AudioEngine* engine, SettingsStore* settings, EventBus* eventBus, std::uint16_t port);
    ~UdpControlServer();

    void start();
    void stop();

private:
    void onDatagram(const std::string& text, const Poco::Net::SocketAddress& sender);

    AudioEngine* engine;
    SettingsStore* settings;
    EventBus* eventBus;
    std::uint16_t port;
    Poco::Logger& logger;
    std::atomic<bool> running{false};
    std::unique_ptr<UdpListener> listener;
};
