#pragma once
#include "core/HeaderLines.h"

#include <Poco/JSON/Object.h>

#include <string>
#include <vector>

class SettingsStore;

// The settings members that hold secrets, and how they leave and come back: the settings
// API shows each one set as the mask and, on save, puts the stored value back where a
// patch carries the mask, so a secret never reaches the browser and a page posted back
// unchanged keeps every secret. The mask text itself is served to the web UI, so there is
// one copy of it.
class SecretFields {
public:
    static const std::string mask; // "********"

    // The members, as dotted paths from the settings root: the SMTP password, the webhook
    // header lines (their values only) and the control token.
    static const std::vector<std::string>& paths();

    // Replaces every secret that is set by the mask; the header lines keep their names.
    static void maskIn(Poco::JSON::Object& settings);

    // Puts the stored secrets back where the patch carries the mask. A stored secret goes
    // back only to the server it was entered for: the SMTP password when the patch keeps the
    // SMTP host, the header values when it keeps the origins of the webhook addresses;
    // otherwise the masked value is emptied and must be entered again. Returns what was
    // dropped, in words for the log.
    static std::vector<std::string> restoreIn(Poco::JSON::Object& patch, const SettingsStore& store);

    // Header text with the value of every "Name: value" line masked; other lines as written.
    static std::string maskHeaderValues(const std::string& text);
    static std::string maskedHeaderLine(const HeaderLine& line);
    // Puts the stored values back into the masked lines of `patch`: the n-th masked line of a
    // name (compared without case) takes the value of the n-th stored line of that name; a
    // masked line with no stored counterpart gets `unmatched`.
    static std::string restoreHeaderValues(const std::string& patch, const std::string& stored,
                                           const std::string& unmatched = mask);

    // An address as logs show it: the scheme and the host only ("https://hooks.example/***").
    static std::string maskUrlForLog(const std::string& url);
};
