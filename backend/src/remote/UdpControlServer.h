#pragma once
#include "core/ChannelEntry.h"
#include "core/LogRateLimit.h"
#include "remote/SenderAllowList.h"
#include "remote/UdpListener.h"

#include <Poco/Logger.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class AudioEngine;
class SettingsStore;
class EventBus;
class LocalRequestPolicy;

// How much of a flood from a heard sender reaches the log: the lines of so many datagrams
// per interval; the next line logged says how many were held back.
struct UdpLogLimits {
    std::chrono::milliseconds interval{10000};
    std::size_t datagramsPerInterval = 20;
};

// The UDP control port: one text command per datagram ("REC", "STOP" or "TOGGLE" and a
// channel target), never answered; the outcome goes to the log. Only this machine and the
// senders of the setting udpAllowedSenders (read at start) are heard; datagrams of others
// are dropped. Owns its listener while running; start and stop are idempotent and run on
// the service's thread; commands run on the listener's receive thread, one at a time. What
// a datagram says is logged within the UdpLogLimits, every byte of it outside printable
// ASCII as \xNN.
class UdpControlServer {
public:
    // The policy tells this machine's senders apart; it outlives the server.
    UdpControlServer(AudioEngine* engine, SettingsStore* settings, EventBus* eventBus,
                     const LocalRequestPolicy& policy, std::uint16_t port, UdpLogLimits logLimits = {});
    ~UdpControlServer();

    void start();
    void stop();
    // The port the listener holds (the configured one unless that was 0); 0 while stopped.
    std::uint16_t boundPort() const;

    struct Command {
        std::string keyword; // "REC", "STOP" or "TOGGLE"
        std::string target;  // trimmed, in its own case
    };
    // The command of a datagram's text; nothing for an unknown keyword.
    static std::optional<Command> parseCommand(const std::string& text);
    // The id of the channel a target names in the list: a position from 1, else an id
    // (ignoring case), else the first name that contains it (ignoring case); empty if none.
    static std::string resolveChannel(const std::string& target, const std::vector<ChannelEntry>& channels);

private:
    // The listener's handler, on the receive thread.
    void onDatagram(const std::string& text, const Poco::Net::SocketAddress& sender);
    void handleCommand(const std::string& command);
    bool switchRecording(const std::string& verb, const std::string& id, bool start, const char* done);

    AudioEngine* engine;
    SettingsStore* settings;
    EventBus* eventBus; // kept for the service's wiring; commands publish nothing themselves
    const LocalRequestPolicy& policy;
    std::uint16_t port;
    Poco::Logger& logger;
    std::atomic<bool> running{false};
    std::unique_ptr<UdpListener> listener;
    SenderAllowList allowed{{}};
    LogRateLimit droppedLog;
    LogRateLimit acceptedLog;
    bool logging = true; // whether the lines of the datagram at hand reach the log (receive thread)
};
