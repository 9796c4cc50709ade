#pragma once
#include <Poco/Net/HTTPRequestHandler.h>

class SettingsStore;
struct UpdateConfig;

// The two update routes. Each handler serves one request on its pool thread and blocks it for
// the whole transfer; `config` is the update client's configuration (null: the build's), and
// the settings (not owned, may be null) name the control ports no transfer may reach.

// /api/update/check, any method: 200 with {"available", "current", "error", "latest",
// "sha256", "url"}; a failed check is reported in "error".
class ApiUpdateCheckHandler : public Poco::Net::HTTPRequestHandler {
public:
    ApiUpdateCheckHandler(const UpdateConfig* config, const SettingsStore* settings);
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

private:
    const UpdateConfig* config;
    const SettingsStore* settings;
};

// /api/update/run: POST with a JSON object, which may name the "url" and "sha256" it expects.
// Checks the manifest again and installs what it offers (never what the body says); one run
// at a time in the process.
class ApiUpdateRunHandler : public Poco::Net::HTTPRequestHandler {
public:
    ApiUpdateRunHandler(const UpdateConfig* config, const SettingsStore* settings);
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

private:
    const UpdateConfig* config;
    const SettingsStore* settings;
};
