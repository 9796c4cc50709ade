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
    // header lines (their values only) and the control token. Besides them the credentials
    // written inside addresses are secret: the login and query tokens of each channel's
    // stream address and of the two webhook addresses (core/UrlCredentials.h).
    static const std::vector<std::string>& paths();

    // Replaces every secret that is set by the mask; the header lines keep their names, the
    // addresses everything but their credentials.
    static void maskIn(Poco::JSON::Object& settings);

    // Puts the stored secrets back where the patch carries the mask. A stored secret goes
    // back only to the server it was entered for: the SMTP password when the patch keeps the
    // SMTP host, the header values when it keeps the origins of the webhook addresses, the
    // credentials of an address when the patch's address keeps its scheme, host and port;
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
    // A member of a settings document that is sealed at rest, as found in that document.
    struct StoredMember {
        Poco::JSON::Object::Ptr parent;
        std::string key;
        std::string path; // dotted, for the log: "channels.ch1.streamUrl"
        // An address: only the credentials written in it are secret, so it is sealed only
        // while it carries some.
        bool address = false;
    };
    // The secrets and the addresses of `settings` that hold a text: the fixed members of
    // paths(), each channel's stream address and the two webhook addresses.
    static std::vector<StoredMember> storedMembers(const Poco::JSON::Object::Ptr& settings);
    // Whether `value` of the member is to be sealed: a secret whenever it is set, an address
    // while it carries a login or a token.
    static bool sealed(const StoredMember& member, const std::string& value);

    // A webhook address with its login and query tokens masked, for answers.
    static std::string maskWebhookAddress(const std::string& url);
};
