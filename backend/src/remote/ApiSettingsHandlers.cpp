#include "remote/ApiSettingsHandlers.h"

#include "core/AlarmMail.h"
#include "core/AlarmNotifier.h"
#include "core/SecretFields.h"
#include "core/Log.h"
#include "core/OwnPortGuard.h"
#include "core/SettingsPatchCheck.h"
#include "core/SettingsStore.h"
#include "core/TextUtil.h"
#include "engine/AudioEngine.h"
#include "remote/ApiFrame.h"
#include "remote/SenderAllowList.h"
#include "streams/StreamAddress.h"

#include <Poco/JSON/Array.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Timestamp.h>

#include <cmath>

using Poco::JSON::Object;
using Poco::Net::HTTPRequest;
using Poco::Net::HTTPResponse;

namespace {

Poco::Logger& apiLogger()
{
    return Poco::Logger::get("Api");
}

std::string text(const Object& object, const std::string& name)
{
    return memberText(object, name).value_or(std::string());
}

Object::Ptr objectMember(Object::Ptr object, const std::string& name)
{
    return object && object->isObject(name) ? object->getObject(name) : Object::Ptr();
}

// The alarm mail's addresses go into SMTP commands and mail headers: a patch that would store
// one the mail cannot use is refused whole, naming the field.
std::string mailAddressProblem(Object::Ptr patch)
{
    const Object::Ptr smtp = objectMember(objectMember(patch, "alarms"), "smtp");
    if (!smtp)
        return {};
    for (const auto& [key, sender] : {std::pair{"to", false}, std::pair{"from", true}}) {
        const std::string value = text(*smtp, key);
        if (value.empty())
            continue;
        if (const std::string why = alarmmail::addressProblem(value, sender); !why.empty())
            return std::string("alarms.smtp.") + key + ": " + why;
    }
    return {};
}

// Whether the settings with the patch applied stay within what one request may carry, so
// that patch after patch of new members cannot grow the file without end.
bool fitsTheSettingsFile(SettingsStore& store, const Object& patch)
{
    Object::Ptr merged = store.snapshot();
    for (const auto& member : patch)
        merged->set(member.first, member.second);
    return toJsonText(*merged).size() <= maxJsonBody;
}

// The UDP control port hears the senders of this list: one it cannot read would leave a
// studio controller unheard without a word, so the patch is refused whole.
std::string udpSendersProblem(Object::Ptr patch)
{
    if (!patch || !patch->has("udpAllowedSenders"))
        return {};
    const Poco::JSON::Array::Ptr list = patch->getArray("udpAllowedSenders");
    if (!list)
        return "udpAllowedSenders: a list of IPv4 addresses or subnets is expected";
    for (const auto& item : *list) {
        if (!item.isString())
            return "udpAllowedSenders: a list of IPv4 addresses or subnets is expected";
        if (const std::string why = SenderAllowList::entryProblem(trim(item.extract<std::string>())); !why.empty())
            return "udpAllowedSenders: " + why;
    }
    return {};
}

// A stream channel records nothing from an address its reader cannot take, nor from the
// logger's own ports or a link-local host (written as an address; a name is judged when the
// channel opens): the patch is refused whole with the rules' own words, so the operator sees
// them before anything is stored. An empty address is a channel not set up yet and stays the
// channel's own error.
std::string streamAddressProblem(Object::Ptr patch, const SettingsStore* settings)
{
    if (!patch)
        return {};
    for (const ChannelEntry& channel : SettingsStore::channelsOf(*patch)) {
        if (channel.sourceType != SourceType::Stream || trim(channel.streamUrl).empty())
            continue;
        if (const StreamAddress address = parseStreamAddress(channel.streamUrl); address.kind == StreamAddressKind::Invalid)
            return "channels." + channel.id + ".streamUrl: " + address.error;
        if (const std::string refused = streamTargetProblem(OwnPortGuard(settings), channel.streamUrl, false,
                                                            std::chrono::seconds(1));
            !refused.empty())
            return "channels." + channel.id + ".streamUrl: " + refused;
    }
    return {};
}

} // namespace

void addControlDefaults(Object::Ptr settings, SettingsStore* store)
{
    if (!settings || !store)
        return;
    try {
        if (!settings->has("udpEnabled"))
            settings->set("udpEnabled", store->udpEnabled());
        if (!settings->has("udpPort"))
            settings->set("udpPort", static_cast<int>(store->udpPort()));
        if (!settings->has("wsEnabled"))
            settings->set("wsEnabled", store->wsEnabled());
        if (!settings->has("wsPort"))
            settings->set("wsPort", static_cast<int>(store->wsPort()));
        if (!settings->has("udpAllowedSenders"))
            settings->set("udpAllowedSenders", Poco::JSON::Array::Ptr(new Poco::JSON::Array));
        if (!settings->has("controlApiToken"))
            settings->set("controlApiToken", store->controlApiToken());
    } catch (const std::exception& e) {
        LOG_WARNING(apiLogger(), "Could not fill remote-control defaults: " + exceptionText(e));
    }
}

void maskSecrets(Object::Ptr settings)
{
    if (!settings)
        return;
    try {
        SecretFields::maskIn(*settings);
    } catch (const std::exception& e) {
        LOG_WARNING(apiLogger(), "Could not redact SMTP password: " + exceptionText(e));
    }
}

void restoreMaskedSecrets(Object::Ptr patch, SettingsStore* store)
{
    if (!patch || !store)
        return;
    try {
        for (const std::string& dropped : SecretFields::restoreIn(*patch, *store))
            LOG_WARNING(apiLogger(), dropped);
    } catch (const std::exception& e) {
        LOG_WARNING(apiLogger(), "Could not restore SMTP password: " + exceptionText(e));
    }
}

std::string secretFieldsJson()
{
    Object answer;
    answer.set("mask", SecretFields::mask);
    Poco::JSON::Array::Ptr fields = new Poco::JSON::Array;
    for (const std::string& path : SecretFields::paths())
        fields->add(path);
    answer.set("fields", fields);
    return toJsonText(answer);
}

ApiSettingsHandler::ApiSettingsHandler(const AppContext& context)
    : ctx(context)
{
}

void ApiSettingsHandler::handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response)
{
    response.setContentType("application/json");
    if (!ctx.settings) {
        sendJson(response, HTTPResponse::HTTP_SERVICE_UNAVAILABLE, jsonError("Settings store not available"));
        return;
    }
    const std::string& method = request.getMethod();
    if (method == HTTPRequest::HTTP_GET) {
        // Reading the page also retries channels that failed to open.
        if (ctx.audioEngine)
            ctx.audioEngine->retryFailedChannels();
        Object::Ptr settings = ctx.settings->snapshot();
        addControlDefaults(settings, ctx.settings);
        maskSecrets(settings);
        sendJson(response, HTTPResponse::HTTP_OK, toJsonText(*settings));
        return;
    }
    if (method != HTTPRequest::HTTP_POST && method != HTTPRequest::HTTP_PUT) {
        sendJson(response, HTTPResponse::HTTP_METHOD_NOT_ALLOWED, jsonError("Method not allowed"));
        return;
    }
    bool oversized = false;
    Object::Ptr patch = readJsonBody(request, maxJsonBody, &oversized);
    if (oversized) {
        sendJson(response, HTTPResponse::HTTP_REQUEST_ENTITY_TOO_LARGE, jsonError(bodyTooLarge(maxJsonBody)));
        return;
    }
    if (!patch) {
        sendJson(response, HTTPResponse::HTTP_BAD_REQUEST, jsonError("Invalid JSON body"));
        return;
    }
    if (!fitsTheSettingsFile(*ctx.settings, *patch)) {
        sendJson(response, HTTPResponse::HTTP_REQUEST_ENTITY_TOO_LARGE,
                 jsonError("The settings would grow past 1 MiB; nothing was changed"));
        return;
    }
    // Refused whole, naming the field: a member of the wrong type or out of range would stand
    // in for the whole member (a "channels" that is no map drops every channel), mail
    // addresses go into SMTP commands, an unreadable sender would be left out of the UDP
    // port's list, an archive folder or a channel recording into /etc or the data folder
    // would open them to the archive's routes, and a stream address that cannot be read
    // would record nothing.
    for (const std::string& problem :
         {settingsPatchProblem(*patch, *ctx.settings->snapshot()), mailAddressProblem(patch), udpSendersProblem(patch),
          ctx.settings->channelFolderProblem(*patch), streamAddressProblem(patch, ctx.settings)}) {
        if (!problem.empty()) {
            sendJson(response, HTTPResponse::HTTP_BAD_REQUEST, jsonError(problem));
            return;
        }
    }
    restoreMaskedSecrets(patch, ctx.settings);
    const bool saved = ctx.settings->update(patch);
    // The change is in the store's memory either way, so the channels follow it.
    if (ctx.audioEngine)
        ctx.audioEngine->applySettings();
    if (!saved) {
        sendJson(response, HTTPResponse::HTTP_INTERNAL_SERVER_ERROR,
                 jsonError("The settings could not be saved to disk; the change holds only until the program "
                           "restarts"));
        return;
    }
    sendOk(response);
}

ApiWebhookTestHandler::ApiWebhookTestHandler(const AppContext& context)
    : ctx(context)
{
}

void ApiWebhookTestHandler::handleRequest(Poco::Net::HTTPServerRequest& request,
                                          Poco::Net::HTTPServerResponse& response)
{
    response.setContentType("application/json");
    if (request.getMethod() != HTTPRequest::HTTP_POST) {
        sendJson(response, HTTPResponse::HTTP_METHOD_NOT_ALLOWED, jsonError("Method not allowed"));
        return;
    }
    if (!ctx.alarmNotifier || !ctx.settings) {
        sendJson(response, HTTPResponse::HTTP_SERVICE_UNAVAILABLE, jsonError("Alarm notifier not available"));
        return;
    }
    Object::Ptr body = readJsonBody(request);
    if (!body) {
        sendJson(response, HTTPResponse::HTTP_BAD_REQUEST, jsonError("Invalid JSON body"));
        return;
    }

    AlarmEvent event;
    event.active = text(*body, "kind") != "cleared";
    event.channelId = "ch1";
    event.channelName = "Test channel";
    try {
        const auto channels = ctx.settings->channelList();
        if (!channels.empty()) {
            event.channelId = channels.front().id;
            event.channelName = channels.front().name.empty() ? channels.front().id : channels.front().name;
        }
    } catch (...) {
    }
    event.alarmType = "silence";
    event.thresholdDb = ctx.settings->silenceThresholdDb();
    event.durationSecs = ctx.settings->silenceDurationSecs();
    event.levelDb = event.active ? -72.5 : -18.0;
    event.details = event.active ? "TEST -- Silence detected (< "
            + std::to_string(static_cast<long long>(std::trunc(event.thresholdDb))) + " dBFS for > "
            + std::to_string(event.durationSecs) + " seconds)"
                                 : "TEST -- Audio signal recovered";
    event.timestamp = Poco::Timestamp().epochMicroseconds() / 1000;

    const WebhookResult result = ctx.alarmNotifier->sendWebhook(event);
    Object answer;
    answer.set("attempted", result.attempted);
    answer.set("error", result.error);
    answer.set("ok", result.ok);
    // The status only: any body would let the page read, through the test, what a service
    // inside the network answers.
    answer.set("response", std::string());
    answer.set("status", result.status);
    answer.set("url", SecretFields::maskWebhookAddress(result.url)); // the page shows it
    Poco::JSON::Array::Ptr warnings = new Poco::JSON::Array;
    for (const std::string& warning : result.warnings)
        warnings->add(warning);
    answer.set("warnings", warnings);
    sendJson(response, HTTPResponse::HTTP_OK, toJsonText(answer));
}
