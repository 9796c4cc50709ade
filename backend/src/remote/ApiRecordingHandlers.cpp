#include "remote/ApiRecordingHandlers.h"

#include "core/AlarmNotifier.h"
#include "core/BuildInfo.h"
#include "core/Log.h"
#include "core/TextUtil.h"
#include "engine/AudioEngine.h"
#include "remote/ApiFrame.h"
#include "remote/RequestWarnings.h"

#include <Poco/Net/HTMLForm.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>

#include <chrono>
#include <cmath>
#include <ctime>

using Poco::Net::HTTPResponse;

namespace {

// A channel's raised alarm as the state answer carries it; null while it is clear.
Poco::Dynamic::Var alarmJson(const std::optional<ChannelAlarm>& alarm)
{
    if (!alarm)
        return Poco::Dynamic::Var();
    Poco::JSON::Object::Ptr item = new Poco::JSON::Object;
    item->set("alarmType", alarm->alarmType);
    item->set("details", alarm->details);
    item->set("since", alarm->since);
    return item;
}

} // namespace

ApiStatusHandler::ApiStatusHandler(const AppContext& context)
    : ctx(context)
{
}

void ApiStatusHandler::handleRequest(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response)
{
    Poco::JSON::Object object;
    object.set("build", std::string(buildinfo::buildId));
    object.set("buildTime", std::string(buildinfo::buildTime));
    if (ctx.alarmNotifier) {
        // Mail fails silently otherwise: nobody reads the log until an alarm is missed.
        if (const std::string problem = ctx.alarmNotifier->emailProblem(); !problem.empty())
            object.set("emailError", problem);
    }
    object.set("port", static_cast<int>(buildinfo::webPort));
    // The logger's clock and zone: segment names are in its local time, whatever the
    // browser's zone, so the screens show that time.
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&seconds, &local);
    object.set("serverTime", static_cast<Poco::Int64>(
                                 std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count()));
    if (ctx.audioEngine) {
        // Recordings that did not come back after a restart must not go unnoticed either.
        if (const std::string problem = ctx.audioEngine->recordingStateProblem(); !problem.empty())
            object.set("stateError", problem);
        // Nor a channel that records nothing it should (a card without audio, a dead stream).
        Poco::JSON::Object::Ptr errors = new Poco::JSON::Object;
        for (const auto& [id, status] : ctx.audioEngine->getStatus())
            if (!status.error.empty())
                errors->set(id, status.error);
        if (errors->size() > 0)
            object.set("channelErrors", errors);
    }
    object.set("status", std::string("running"));
    object.set("timeZone", std::string(local.tm_zone ? local.tm_zone : ""));
    object.set("utcOffsetMinutes", static_cast<int>(local.tm_gmtoff / 60));
    object.set("version", std::string(buildinfo::version));
    sendJson(response, HTTPResponse::HTTP_OK, toJsonText(object));
}

ApiDevicesHandler::ApiDevicesHandler(const AppContext& context)
    : ctx(context)
{
}

void ApiDevicesHandler::handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response)
{
    std::string type;
    try {
        Poco::Net::HTMLForm form;
        form.load(request); // the query only; the body is not read
        type = form.get("type", "input");
    } catch (const std::exception& e) {
        requestWarning(request, Poco::Logger::get("Api"),
                       "Bad /api/devices query: " + escapeForLog(exceptionText(e)));
        sendJson(response, HTTPResponse::HTTP_BAD_REQUEST, "{\"error\":\"malformed query string\"}");
        return;
    }
    if (!ctx.audioEngine) {
        sendJson(response, HTTPResponse::HTTP_OK, "[]");
        return;
    }
    const bool output = type == "output" || type == "playback";
    Poco::JSON::Array list;
    for (const AudioDeviceInfo& device :
         output ? ctx.audioEngine->listOutputDevices() : ctx.audioEngine->listInputDevices()) {
        Poco::JSON::Object::Ptr item = new Poco::JSON::Object;
        item->set("id", static_cast<int>(device.id));
        item->set("inputChannels", device.inputChannels);
        item->set("name", device.name);
        item->set("outputChannels", device.outputChannels);
        item->set("preferredSampleRate", device.preferredSampleRate);
        list.add(item);
    }
    sendJson(response, HTTPResponse::HTTP_OK, toJsonText(list));
}

ApiRecordingStateHandler::ApiRecordingStateHandler(const AppContext& context)
    : ctx(context)
{
}

void ApiRecordingStateHandler::handleRequest(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response)
{
    if (!ctx.audioEngine) {
        sendJson(response, HTTPResponse::HTTP_OK, "{}");
        return;
    }
    Poco::JSON::Object object;
    for (const auto& [id, status] : ctx.audioEngine->getStatus()) {
        Poco::JSON::Object::Ptr item = new Poco::JSON::Object;
        item->set("alarm", alarmJson(status.alarm));
        item->set("channelId", status.channelId);
        item->set("channels", status.channels);
        item->set("deviceName", status.deviceName);
        item->set("droppedSeconds", std::round(status.droppedSeconds * 1000.0) / 1000.0);
        item->set("error", status.error);
        item->set("formatChange", status.formatChange);
        item->set("hasVideo", status.hasVideo);
        item->set("paddedSeconds", std::round(status.paddedSeconds * 1000.0) / 1000.0);
        item->set("peak", static_cast<double>(status.peak));
        item->set("recording", status.recording);
        item->set("recordingSince", status.recordingSince);
        item->set("rms", static_cast<double>(status.rms));
        item->set("sampleRate", status.sampleRate);
        item->set("source", status.source);
        object.set(id, item);
    }
    sendJson(response, HTTPResponse::HTTP_OK, toJsonText(object));
}

ChannelCommandHandler::ChannelCommandHandler(const AppContext& context)
    : ctx(context)
{
}

void ChannelCommandHandler::handleRequest(Poco::Net::HTTPServerRequest& request,
                                          Poco::Net::HTTPServerResponse& response)
{
    response.setContentType("application/json");
    if (!ctx.audioEngine) {
        sendJson(response, HTTPResponse::HTTP_SERVICE_UNAVAILABLE, jsonError("Audio engine not available"));
        return;
    }
    const Poco::JSON::Object::Ptr body = readJsonBody(request);
    const std::optional<std::string> channelId = body ? memberText(*body, "channelId") : std::nullopt;
    if (!channelId) {
        sendJson(response, HTTPResponse::HTTP_BAD_REQUEST, jsonError("Missing channelId in request body"));
        return;
    }
    if (channelId->empty()) {
        sendJson(response, HTTPResponse::HTTP_BAD_REQUEST, jsonError("channelId must be a non-empty string"));
        return;
    }
    run(*channelId, *body, response);
}

namespace {

// The engine's answer: {"ok":true}, or 500 with its reason (or the fallback text).
void sendEngineResult(Poco::Net::HTTPServerResponse& response, bool ok, const std::string& error,
                      const char* fallback)
{
    if (ok)
        sendOk(response);
    else
        sendJson(response, HTTPResponse::HTTP_INTERNAL_SERVER_ERROR, jsonError(error.empty() ? fallback : error));
}

} // namespace

void ApiRecordingStartHandler::run(const std::string& channelId, const Poco::JSON::Object& body,
                                   Poco::Net::HTTPServerResponse& response)
{
    const std::string deviceName = memberText(body, "deviceName").value_or(std::string());
    std::string error;
    const bool ok = ctx.audioEngine->startRecording(channelId, deviceName, memberInt(body, "channels", 2),
                                                    memberInt(body, "sampleRate", 48000),
                                                    memberInt(body, "bitDepth", 32), &error);
    sendEngineResult(response, ok, error, "Failed to start recording");
}

void ApiRecordingStopHandler::run(const std::string& channelId, const Poco::JSON::Object&,
                                  Poco::Net::HTTPServerResponse& response)
{
    std::string error;
    const bool ok = ctx.audioEngine->stopRecording(channelId, &error);
    sendEngineResult(response, ok, error, "Failed to stop recording");
}

void ApiLoudnessResetHandler::run(const std::string& channelId, const Poco::JSON::Object&,
                                  Poco::Net::HTTPServerResponse& response)
{
    if (ctx.audioEngine->resetLoudness(channelId))
        sendOk(response);
    else
        sendJson(response, HTTPResponse::HTTP_NOT_FOUND, jsonError("Channel is not recording"));
}
