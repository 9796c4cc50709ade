#pragma once
#include "engine/ChannelStatus.h"
#include "remote/AppContext.h"

#include <Poco/JSON/Object.h>
#include <Poco/Net/HTTPRequestHandler.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

struct StatusSnapshot;

// The status, device and recording-control handlers. Each serves one request on its pool
// thread, answers every method alike and uses only the context's audio engine (which may be
// null), but for the two status answers, which the router makes once and every request
// shares. Answers are JSON.

// The answer of /api/status: the program's identity and build, the clock and zone of this
// machine at `serverTime` (milliseconds since 1970), "emailError" while the last alarm mail
// failed (from the context's alarm notifier, which may be null), and the engine's problems
// from its status snapshot (null without an engine).
Poco::JSON::Object statusObject(const AppContext& ctx, const StatusSnapshot* engineStatus, std::int64_t serverTime);
// The answer of /api/recording/state: the live state of every channel, by id, with each
// alarm as the context's alarm notifier was last given it and why a channel writes nothing.
Poco::JSON::Object recordingStateObject(const AppContext& ctx, const std::map<std::string, ChannelStatus>& channels);

// /api/status. Made once: its text is made again when the engine's status snapshot changed
// or is older than `ownInputsMaxAge` (the mail problem, the zone), and only the server time
// is written per request. Any number of pool threads run it at once.
class ApiStatusHandler : public Poco::Net::HTTPRequestHandler {
public:
    static constexpr std::chrono::milliseconds ownInputsMaxAge{100};

    explicit ApiStatusHandler(const AppContext& context);
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

private:
    // The answer's text around the server time's digits.
    struct Text {
        std::uint64_t version = 0;
        std::chrono::steady_clock::time_point madeAt;
        std::string beforeTime;
        std::string afterTime;
    };
    std::shared_ptr<const Text> text();

    AppContext ctx;
    std::mutex guard; // latest
    std::shared_ptr<const Text> latest;
};

// /api/devices?type=input|output|playback: a fresh probe of the sound devices.
class ApiDevicesHandler : public Poco::Net::HTTPRequestHandler {
public:
    explicit ApiDevicesHandler(const AppContext& context);
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

private:
    AppContext ctx;
};

// /api/recording/state: the live state of every channel the engine knows. Made once: the
// text of an engine status snapshot is made once and sent until the snapshot's version
// changes, the alarm notifier is given an alarm, or the text is older than
// ApiStatusHandler::ownInputsMaxAge (the volumes). Any number of pool threads run it at once.
class ApiRecordingStateHandler : public Poco::Net::HTTPRequestHandler {
public:
    explicit ApiRecordingStateHandler(const AppContext& context);
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

private:
    AppContext ctx;
    std::mutex guard; // version, alarmsSeen, madeAt, body
    std::uint64_t version = 0;
    std::uint64_t alarmsSeen = 0;
    std::chrono::steady_clock::time_point madeAt;
    std::shared_ptr<const std::string> body;
};

// A command on one channel named by the body's "channelId": checks the engine and the body,
// then runs the command.
class ChannelCommandHandler : public Poco::Net::HTTPRequestHandler {
public:
    explicit ChannelCommandHandler(const AppContext& context);
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

protected:
    virtual void run(const std::string& channelId, const Poco::JSON::Object& body,
                     Poco::Net::HTTPServerResponse& response) = 0;

    AppContext ctx;
};

// /api/recording/start {"channelId", "deviceName", "channels", "sampleRate", "bitDepth"}.
class ApiRecordingStartHandler : public ChannelCommandHandler {
public:
    using ChannelCommandHandler::ChannelCommandHandler;

protected:
    void run(const std::string& channelId, const Poco::JSON::Object& body,
             Poco::Net::HTTPServerResponse& response) override;
};

// /api/recording/stop {"channelId"}: the channel keeps running in standby.
class ApiRecordingStopHandler : public ChannelCommandHandler {
public:
    using ChannelCommandHandler::ChannelCommandHandler;

protected:
    void run(const std::string& channelId, const Poco::JSON::Object& body,
             Poco::Net::HTTPServerResponse& response) override;
};

// /api/recording/loudness/reset {"channelId"}: the channel's writer thread restarts its
// integrated loudness at its next metering step.
class ApiLoudnessResetHandler : public ChannelCommandHandler {
public:
    using ChannelCommandHandler::ChannelCommandHandler;

protected:
    void run(const std::string& channelId, const Poco::JSON::Object& body,
             Poco::Net::HTTPServerResponse& response) override;
};
