#pragma once
#include "core/AlarmEvent.h"
#include "core/WebhookBody.h"

#include <Poco/Logger.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

class SettingsStore;

// What one webhook delivery did; the webhook test of the web port sends it to the browser.
struct WebhookResult {
    bool attempted = false; // the request was about to be sent
    bool ok = false;        // the answer's status was 2xx
    std::int32_t status = 0; // 0: no answer was read
    std::string url;        // the address chosen for the event
    std::string response;   // the first 512 bytes of the answer's body
    std::string error;
    std::vector<std::string> warnings; // problems that did not stop the request
};

using WebhookHeaders = std::vector<std::pair<std::string, std::string>>;

// The accepted "Name: value" lines in input order; each refused line adds a warning.
WebhookHeaders parseWebhookHeaders(const std::string& text, std::vector<std::string>& warnings);

// Posts alarm events to the webhook the settings name. Stateless apart from the settings
// pointer: each call reads the settings afresh and has its own connection, so any number of
// threads may send at once. Owned by the alarm notifier, whose logger it writes to.
class AlarmWebhook {
public:
    AlarmWebhook(SettingsStore* settings, Poco::Logger& logger,
                 std::chrono::milliseconds timeout = std::chrono::seconds(5));

    // One synchronous delivery; never throws. The time-out bounds connecting, sending and
    // each receive.
    WebhookResult send(const AlarmEvent& event) const;

private:
    void deliver(const AlarmEvent& event, const std::string& kind, WebhookResult& result) const;
    void logOutcome(const AlarmEvent& event, const std::string& kind, const WebhookResult& result) const;

    SettingsStore* settings;
    Poco::Logger& logger;
    std::chrono::milliseconds timeout;
};
