/*
 * Answers two update routes, one reporting what the manifest offers and one installing it. Both
 * build their configuration for the request with configOr and ask UpdateClient::checkForUpdate.
 * The run handler then puts the result through a chain of refusals before installUpdate, and holds
 * the process-wide runGoing flag through a RunSlot from the check to its last answer. The check
 * route takes no slot, so it can answer while a run goes on.
 */
#include "remote/ApiUpdateHandlers.h"

#include "core/OwnPortGuard.h"

#include "remote/ApiFrame.h"
#include "remote/UpdateClient.h"

#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>

#include <atomic>

using Poco::Net::HTTPResponse;

namespace {

// A second run would delete the package of the first one before it is handed over.
std::atomic<bool> runGoing{false};

// Claim on runGoing for one scope, so every early return of the run handler, and an exception too,
// gives the flag back.
class RunSlot {
public:
    // exchange sets the flag and returns its old value in one step: of two requests arriving
    // together one reads false and holds the slot, the other reads true. A separate test and store
    // could let both in.
    RunSlot()
        : taken(!runGoing.exchange(true))
    {
    }
    ~RunSlot()
    {
        // A refused slot must leave the flag alone, or its end would let a third request start
        // beside the run still going.
        if (taken)
            runGoing = false;
    }
    // A copy would clear the flag a second time, perhaps during a later run.
    RunSlot(const RunSlot&) = delete;
    RunSlot& operator=(const RunSlot&) = delete;
    bool held() const { return taken; }

private:
    bool taken;
};

UpdateConfig configOr(const UpdateConfig* config, const SettingsStore* settings)
{
    // A copy, because the ports are written into it while the configuration behind the pointer is
    // const and outlives the request.
    UpdateConfig chosen = config ? *config : UpdateConfig::builtIn();
    if (settings)
        chosen.ownPorts = OwnPortGuard(settings).ports();
    return chosen;
}

// A member that is a non-empty text must be exactly the manifest's value.
bool matchesIfGiven(const Poco::JSON::Object& body, const std::string& name, const std::string& manifestValue)
{
    // Compared byte for byte: an empty "sha256" passes, but "AB12" against a manifest's "ab12" is
    // refused.
    const std::optional<std::string> given = memberText(body, name);
    return !given || given->empty() || *given == manifestValue;
}

} // namespace

ApiUpdateCheckHandler::ApiUpdateCheckHandler(const UpdateConfig* updateConfig, const SettingsStore* settingsStore)
    : config(updateConfig)
    , settings(settingsStore)
{
}

void ApiUpdateCheckHandler::handleRequest(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response)
{
    const UpdateClient::UpdateInfo info = UpdateClient::checkForUpdate(configOr(config, settings));
    Poco::JSON::Object object;
    object.set("available", info.available);
    object.set("current", info.current);
    object.set("error", info.error);
    object.set("latest", info.latest);
    object.set("sha256", info.sha256);
    object.set("url", info.url);
    sendJson(response, HTTPResponse::HTTP_OK, toJsonText(object));
}

ApiUpdateRunHandler::ApiUpdateRunHandler(const UpdateConfig* updateConfig, const SettingsStore* settingsStore)
    : config(updateConfig)
    , settings(settingsStore)
{
}

void ApiUpdateRunHandler::handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response)
{
    if (request.getMethod() != Poco::Net::HTTPRequest::HTTP_POST) {
        sendJson(response, HTTPResponse::HTTP_METHOD_NOT_ALLOWED, "{\"ok\":false,\"error\":\"POST required\"}");
        return;
    }
    // A JSON object is required: a page of another site cannot send one without asking
    // first, and a request without Origin would otherwise pass the cross-site check.
    const Poco::JSON::Object::Ptr body = readJsonBody(request);
    if (!body) {
        sendJson(response, HTTPResponse::HTTP_BAD_REQUEST, jsonError("Invalid JSON body"));
        return;
    }
    // Taken only after the body is read, so a slow or malformed request does not block others;
    // held across both the check and the installation.
    const RunSlot slot;
    if (!slot.held()) {
        sendJson(response, HTTPResponse::HTTP_CONFLICT, jsonError("an update is already running"));
        return;
    }
    const UpdateConfig chosen = configOr(config, settings);
    const UpdateClient::UpdateInfo info = UpdateClient::checkForUpdate(chosen);
    // Tested before `available`, so that a failed check is reported as such and not as the lack of
    // a newer version.
    if (!info.error.empty()) {
        sendJson(response, HTTPResponse::HTTP_INTERNAL_SERVER_ERROR,
                 jsonError("cannot confirm the update against the manifest: " + info.error));
        return;
    }
    if (!info.available) {
        sendJson(response, HTTPResponse::HTTP_BAD_REQUEST, jsonError("there is no newer version to install"));
        return;
    }
    if (info.url.empty() || info.sha256.empty()) {
        sendJson(response, HTTPResponse::HTTP_INTERNAL_SERVER_ERROR,
                 jsonError("manifest did not provide a complete update target"));
        return;
    }
    // Nothing is fetched or installed that the maker's key has not signed.
    if (!info.signatureProblem.empty()) {
        sendJson(response, HTTPResponse::HTTP_INTERNAL_SERVER_ERROR, jsonError("refusing update: " + info.signatureProblem));
        return;
    }
    // Catches a manifest that changed since the client looked: a client still naming the earlier
    // url gets 400 instead of a package it did not expect.
    if (!matchesIfGiven(*body, "url", info.url) || !matchesIfGiven(*body, "sha256", info.sha256)) {
        sendJson(response, HTTPResponse::HTTP_BAD_REQUEST, jsonError("that is not the update the manifest offers"));
        return;
    }
    const std::string failure = UpdateClient::installUpdate(info.url, info.sha256, chosen);
    if (!failure.empty()) {
        sendJson(response, HTTPResponse::HTTP_INTERNAL_SERVER_ERROR, jsonError(failure));
        return;
    }
    sendOk(response);
}
