#pragma once
#include "remote/AppContext.h"

#include <Poco/JSON/Object.h>
#include <Poco/Net/HTTPRequestHandler.h>

// The settings page's two routes. Each handler serves one request on its pool thread and
// holds the request's copy of the context.

// /api/settings: GET the whole settings document with every secret masked; POST or PUT a
// patch whose top-level members replace the stored ones, saved and applied to the running
// channels before the answer. A patch naming a channel folder that may not hold recordings
// is refused whole (400, the field named).
class ApiSettingsHandler : public Poco::Net::HTTPRequestHandler {
public:
    explicit ApiSettingsHandler(const AppContext& context);
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

private:
    AppContext ctx;
};

// /api/alarms/webhook/test: POST {"kind": "cleared" | anything} sends a test silence alarm
// (or its recovery) for the first channel through the notifier's webhook sender and answers
// what the sender reports. Holds the pool thread for the delivery.
class ApiWebhookTestHandler : public Poco::Net::HTTPRequestHandler {
public:
    explicit ApiWebhookTestHandler(const AppContext& context);
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

private:
    AppContext ctx;
};

// Operations on settings objects; each logs its own failure on "Api" and never throws.

// Fills the remote-control members the object lacks from the store's getters.
void addControlDefaults(Poco::JSON::Object::Ptr settings, SettingsStore* store);
// Replaces every secret that is set by the mask (see SecretFields).
void maskSecrets(Poco::JSON::Object::Ptr settings);
// Puts the stored secrets back where the patch carries the mask (see SecretFields); logs
// each one that was dropped because the patch names another server.
void restoreMaskedSecrets(Poco::JSON::Object::Ptr patch, SettingsStore* store);
// The answer of GET /api/settings/secrets: {"mask": the text a set secret shows as,
// "fields": the dotted paths of the members that hold secrets}. The web UI compares with
// this mask instead of keeping a copy.
std::string secretFieldsJson();
