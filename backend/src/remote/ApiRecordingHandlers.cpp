/*
 * Builds the JSON answers for the program's status, the sound devices, the recording state and the
 * commands on one channel. statusObject and recordingStateObject gather the two status answers
 * from an engine snapshot, the settings and the alarm notifier; their handlers keep the finished
 * text under a mutex and share it between requests until a version, a count or its age makes it
 * stale. Commands take one path: ChannelCommandHandler::handleRequest checks the engine and the
 * body, then calls the subclass's run, which may therefore use ctx.audioEngine without a null
 * check. The context's engine, settings and notifier may each be null, and the answers then shrink
 * or turn into an error.
 */
#include "remote/ApiRecordingHandlers.h"

#include "core/AlarmNotifier.h"
#include "core/BuildInfo.h"
#include "core/Log.h"
#include "core/SettingsStore.h"
#include "core/TextUtil.h"
#include "engine/AudioEngine.h"
#include "remote/ApiFrame.h"
#include "remote/ArchiveVolumes.h"
#include "remote/RequestWarnings.h"

#include <Poco/Net/HTMLForm.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>

using Poco::Net::HTTPResponse;

namespace {

// A channel's raised alarm as the state answer carries it; null while it is clear.
Poco::Dynamic::Var alarmJson(const std::optional<ChannelAlarm>& alarm)
{
    // An empty Var is written as JSON null, so the member stays in the answer and a reader need
    // not tell "missing" from "clear".
    if (!alarm)
        return Poco::Dynamic::Var();
    Poco::JSON::Object::Ptr item = new Poco::JSON::Object;
    item->set("alarmType", alarm->alarmType);
    item->set("details", alarm->details);
    item->set("since", alarm->since);
    return item;
}

// The alarm as the notifier was last given it (so the screens tell what the mails and
// webhooks told): raised, or when it cleared; without a notifier, the channel's own.
void setAlarmMembers(Poco::JSON::Object& item, const ChannelStatus& status, const AlarmNotifier* notifier,
                     const std::map<std::string, AlarmEvent>& lastAlarms)
{
    // With a notifier the channel's own alarm is left out even if the notifier holds no event for
    // this channel; both members are then null. Without one, lastAlarms comes in empty, so only
    // "alarm" can be set.
    std::optional<ChannelAlarm> raised = notifier ? std::nullopt : status.alarm;
    Poco::Dynamic::Var clearedAt;
    if (const auto last = lastAlarms.find(status.channelId); last != lastAlarms.end()) {
        if (last->second.active)
            raised = ChannelAlarm{last->second.alarmType, last->second.details, last->second.timestamp};
        else
            clearedAt = last->second.timestamp;
    }
    // Both members are written in every case, and at most one of them is not null: an event is
    // either active or carries the time it cleared.
    item.set("alarm", alarmJson(raised));
    item.set("alarmClearedAt", clearedAt);
}

Poco::JSON::Array::Ptr textArray(const std::vector<std::string>& texts)
{
    Poco::JSON::Array::Ptr list = new Poco::JSON::Array;
    for (const std::string& text : texts)
        list->add(text);
    return list;
}

// The archive's folders with their free space and what keeps one from taking recordings.
Poco::JSON::Array::Ptr volumesJson(const std::vector<ArchiveVolume>& volumes)
{
    Poco::JSON::Array::Ptr list = new Poco::JSON::Array;
    for (const ArchiveVolume& volume : volumes) {
        Poco::JSON::Object::Ptr item = new Poco::JSON::Object;
        item->set("folder", volume.folder);
        item->set("channels", textArray(volume.channels));
        item->set("failing", textArray(volume.failing));
        // Sizes that could not be found out go out as null; a 0 would read as a full disk.
        item->set("freeBytes", volume.known ? Poco::Dynamic::Var(volume.freeBytes) : Poco::Dynamic::Var());
        item->set("totalBytes", volume.known ? Poco::Dynamic::Var(volume.totalBytes) : Poco::Dynamic::Var());
        item->set("problem", volume.problem);
        list->add(item);
    }
    return list;
}

std::int64_t millisecondsNow()
{
    // Wall-clock time, as it is shown to people. The ages of the kept texts use steady_clock
    // instead, so setting the system clock neither freezes nor expires them.
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace

// The problem members (emailError, settingsErrors, stateError, channelErrors) are set only when
// there is something to tell, so their absence means that no problem was found or that its source
// is null. The caller passes the time in, and the clock, zone and offset all derive from that one
// value.
Poco::JSON::Object statusObject(const AppContext& ctx, const StatusSnapshot* engineStatus, std::int64_t serverTime)
{
    Poco::JSON::Object object;
    object.set("build", std::string(buildinfo::buildId));
    object.set("buildTime", std::string(buildinfo::buildTime));
    if (ctx.alarmNotifier) {
        // Mail fails silently otherwise: nobody reads the log until an alarm is missed.
        if (const std::string problem = ctx.alarmNotifier->emailProblem(); !problem.empty())
            object.set("emailError", problem);
    }
    if (ctx.settings) {
        // A hand-edited settings.json whose values the settings page would refuse.
        Poco::JSON::Array::Ptr bad = new Poco::JSON::Array;
        for (const auto& [channelId, problem] : ctx.settings->storedValueProblems())
            bad->add("settings.json: " + problem);
        if (bad->size() > 0)
            object.set("settingsErrors", bad);
    }
    object.set("port", static_cast<int>(buildinfo::webPort));
    // The logger's clock and zone: segment names are in its local time, whatever the
    // browser's zone, so the screens show that time.
    const std::time_t seconds = static_cast<std::time_t>(serverTime / 1000);
    // localtime_r fills this thread's own struct; plain localtime shares one buffer, which other
    // pool threads could overwrite meanwhile.
    std::tm local{};
    localtime_r(&seconds, &local);
    // Must stay a number: ApiStatusHandler::text() looks for bare digits right after this key and
    // cuts them out.
    object.set("serverTime", static_cast<Poco::Int64>(serverTime));
    if (engineStatus) {
        // Recordings that did not come back after a restart must not go unnoticed either.
        if (!engineStatus->stateProblem.empty())
            object.set("stateError", engineStatus->stateProblem);
        // Nor a channel that records nothing it should (a card without audio, a dead stream).
        Poco::JSON::Object::Ptr errors = new Poco::JSON::Object;
        for (const auto& [id, status] : engineStatus->channels)
            if (!status.error.empty())
                errors->set(id, ctx.settings ? withArchivePathsRelative(status.error, *ctx.settings) : status.error);
        if (errors->size() > 0)
            object.set("channelErrors", errors);
        // Nor a volume that fills up.
        if (ctx.settings)
            object.set("archiveVolumes", volumesJson(archiveVolumes(*ctx.settings, engineStatus->channels)));
    }
    object.set("status", std::string("running"));
    // tm_zone may be null, and a std::string must not be built from a null pointer.
    object.set("timeZone", std::string(local.tm_zone ? local.tm_zone : ""));
    // tm_gmtoff counts seconds east of UTC, daylight saving included: 7200 gives 120, and -12600
    // gives -210.
    object.set("utcOffsetMinutes", static_cast<int>(local.tm_gmtoff / 60));
    object.set("version", std::string(buildinfo::version));
    return object;
}

Poco::JSON::Object recordingStateObject(const AppContext& ctx, const std::map<std::string, ChannelStatus>& channels)
{
    Poco::JSON::Object object;
    // Fetched once before the loop, so all channels in one answer are told from the same set of
    // alarms.
    const std::map<std::string, AlarmEvent> lastAlarms =
        ctx.alarmNotifier ? ctx.alarmNotifier->lastAlarms() : std::map<std::string, AlarmEvent>();
    // The volumes are looked up only if at least one channel reports a write error; otherwise
    // writeProblemOf gets an empty list and the usual answer is spared the lookup.
    const bool writesFail = std::any_of(channels.begin(), channels.end(), [](const auto& c) { return !c.second.writeError.empty(); });
    const std::vector<ArchiveVolume> volumes =
        writesFail && ctx.settings ? archiveVolumes(*ctx.settings, channels) : std::vector<ArchiveVolume>();
    for (const auto& [id, status] : channels) {
        Poco::JSON::Object::Ptr item = new Poco::JSON::Object;
        setAlarmMembers(*item, status, ctx.alarmNotifier, lastAlarms);
        item->set("channelId", status.channelId);
        item->set("channels", status.channels);
        item->set("deviceName", status.deviceName);
        // Rounded to whole milliseconds: 1.23456 becomes 1234.56, then 1235, then 1.235.
        item->set("droppedSeconds", std::round(status.droppedSeconds * 1000.0) / 1000.0);
        item->set("error", ctx.settings ? withArchivePathsRelative(status.error, *ctx.settings) : status.error);
        item->set("formatChange", status.formatChange);
        item->set("hasVideo", status.hasVideo);
        item->set("missingInSegmentSeconds", std::round(status.missingInSegmentSeconds * 1000.0) / 1000.0);
        item->set("paddedSeconds", std::round(status.paddedSeconds * 1000.0) / 1000.0);
        item->set("peak", static_cast<double>(status.peak));
        item->set("recording", status.recording);
        item->set("recordingSince", status.recordingSince);
        item->set("rms", static_cast<double>(status.rms));
        item->set("sampleRate", status.sampleRate);
        item->set("source", status.source);
        item->set("writeProblem", writeProblemOf(status, volumes));
        object.set(id, item);
    }
    return object;
}

ApiStatusHandler::ApiStatusHandler(const AppContext& context)
    : ctx(context)
{
}

// Returns the kept text or makes a new one. A Text is not changed once it is in `latest`, only
// replaced, so the caller can go on reading its copy of the pointer after the lock is gone, even
// while another thread puts a newer one in place.
std::shared_ptr<const ApiStatusHandler::Text> ApiStatusHandler::text()
{
    // Held until the function returns, because statusObject gets only a raw pointer into it.
    const std::shared_ptr<const StatusSnapshot> engineStatus =
        ctx.audioEngine ? ctx.audioEngine->statusSnapshot() : nullptr;
    // Without an engine the version stays 0, so age alone decides when the text is made again.
    const std::uint64_t version = engineStatus ? engineStatus->version : 0;
    const auto now = std::chrono::steady_clock::now();
    // Held through the building too: requests that arrive together wait for one text and then
    // share it, instead of each making their own.
    std::lock_guard<std::mutex> lock(guard);
    // A text made at 5000 ms serves a request at 5099 ms and is replaced at 5100 ms. `now` was
    // read before the lock, so after a wait it can be earlier than madeAt; the negative age counts
    // as fresh, which is right, as the text was just made.
    if (latest && latest->version == version && now - latest->madeAt < ownInputsMaxAge)
        return latest;
    // The server time's digits are cut out of the text: no other member can hold the key's
    // text, as a quote inside a string is escaped and the key is unique.
    const std::string made = toJsonText(statusObject(ctx, engineStatus.get(), millisecondsNow()));
    const std::string key = "\"serverTime\":";
    // Relies on statusObject setting "serverTime" in every case; without the key, find would
    // return npos and the sum would wrap to a wrong position.
    const std::size_t at = made.find(key) + key.size();
    auto next = std::make_shared<Text>();
    next->version = version;
    next->madeAt = now;
    next->beforeTime = made.substr(0, at);
    // For `"serverTime":1700000000123,"status"` beforeTime ends with the colon and afterTime
    // begins with the comma. Something always follows the digits, at least the closing brace, so
    // the search cannot come back empty-handed.
    next->afterTime = made.substr(made.find_first_not_of("0123456789", at));
    // Replaced last, so an exception while building leaves the previous text in place and the next
    // request tries again.
    latest = std::move(next);
    return latest;
}

void ApiStatusHandler::handleRequest(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response)
{
    const std::shared_ptr<const Text> made = text();
    sendJson(response, HTTPResponse::HTTP_OK, made->beforeTime + std::to_string(millisecondsNow()) + made->afterTime);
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
    // No engine reads as no devices, not as an error, unlike the commands, which answer 503. The
    // query is parsed before this, so a malformed one gets its 400 either way.
    if (!ctx.audioEngine) {
        sendJson(response, HTTPResponse::HTTP_OK, "[]");
        return;
    }
    // Any other value, a misspelt one included, lists the inputs.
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
    const std::shared_ptr<const StatusSnapshot> snapshot = ctx.audioEngine->statusSnapshot();
    // Takes a share of the text under the lock so that sending happens outside it; a slow client
    // then does not hold up the other requests.
    std::shared_ptr<const std::string> text;
    {
        std::lock_guard<std::mutex> lock(guard);
        const auto now = std::chrono::steady_clock::now();
        const std::uint64_t alarms = ctx.alarmNotifier ? ctx.alarmNotifier->alarmsGiven() : 0;
        // The test for a null body covers the first request, when the zeroed version and alarm
        // count could match by chance and leave nothing to send.
        if (!body || version != snapshot->version || alarmsSeen != alarms
            || now - madeAt >= ApiStatusHandler::ownInputsMaxAge) {
            // The count is read before the alarms, so an alarm given meanwhile makes the next
            // request build again.
            body = std::make_shared<const std::string>(toJsonText(recordingStateObject(ctx, snapshot->channels)));
            // These marks are set only after the text was built: if building throws, the old ones
            // stay and the next request builds again.
            version = snapshot->version;
            alarmsSeen = alarms;
            madeAt = now;
        }
        text = body;
    }
    sendJson(response, HTTPResponse::HTTP_OK, *text);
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
    // A body that cannot be read and one that yields no channelId end in the same 400 below.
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
    // The body is not null here, since the channelId was read from it, and run gets an id that is
    // not empty.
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
    // Members that are left out get defaults: {"channelId":"ch1"} alone becomes
    // startRecording("ch1", "", 2, 48000, 32). Values that are present go to the engine without a
    // range check here, and a refusal comes back as a 500 with the engine's reason.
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
    // The engine gives only yes or no here, without a reason text, so a refusal is answered as 404
    // with a fixed message instead of going through sendEngineResult.
    if (ctx.audioEngine->resetLoudness(channelId))
        sendOk(response);
    else
        sendJson(response, HTTPResponse::HTTP_NOT_FOUND, jsonError("Channel is not recording"));
}
