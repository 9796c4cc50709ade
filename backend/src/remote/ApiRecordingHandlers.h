#pragma once
#include "remote/AppContext.h"

#include <Poco/JSON/Object.h>
#include <Poco/Net/HTTPRequestHandler.h>

#include <string>

// The status, device and recording-control handlers. Each serves one request on its pool
// thread, answers every method alike and uses only the context's audio engine (which may be
// null). Answers are JSON.

// /api/status: the program's identity and build, and "emailError" while the last alarm mail
// failed (from the context's alarm notifier, which may be null).
class ApiStatusHandler : public Poco::Net::HTTPRequestHandler {
public:
    explicit ApiStatusHandler(const AppContext& context);
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

private:
    AppContext ctx;
};

// /api/devices?type=input|output|playback: a fresh probe of the sound devices.
class ApiDevicesHandler : public Poco::Net::HTTPRequestHandler {
public:
    explicit ApiDevicesHandler(const AppContext& context);
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

private:
    AppContext ctx;
};

// /api/recording/state: the live state of every channel the engine knows.
class ApiRecordingStateHandler : public Poco::Net::HTTPRequestHandler {
public:
    explicit ApiRecordingStateHandler(const AppContext& context);
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

private:
    AppContext ctx;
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
