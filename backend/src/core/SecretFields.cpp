#include "core/SecretFields.h"

#include "core/SettingsStore.h"
#include "core/TextUtil.h"

#include <Poco/String.h>
#include <Poco/URI.h>

#include <map>
#include <set>

using Poco::JSON::Object;

const std::string SecretFields::mask = "********";

namespace {

std::string text(const Object& object, const std::string& name)
{
    try {
        return object.optValue<std::string>(name, "");
    } catch (...) {
        return {};
    }
}

Object::Ptr objectMember(const Object& object, const std::string& name)
{
    return object.isObject(name) ? object.getObject(name) : Object::Ptr();
}

Object::Ptr objectMember(const Object::Ptr& object, const std::string& name)
{
    return object ? objectMember(*object, name) : Object::Ptr();
}

// The server a webhook address posts to: scheme, host and port; empty when there is none.
std::string webhookOrigin(const std::string& url)
{
    if (url.empty())
        return {};
    try {
        const Poco::URI uri(url);
        return uri.getScheme() + "://" + Poco::toLower(uri.getHost()) + ":" + std::to_string(uri.getPort());
    } catch (...) {
        return "?" + url;
    }
}

const char* const kWebhookAddresses[] = {"webhookUrl", "webhookClearUrl"};

// Whether every address of the patch's alarms posts to a server that a stored address
// names already.
bool keepsWebhookOrigins(const Object& patchAlarms, const Object::Ptr& storedAlarms)
{
    std::set<std::string> known;
    if (storedAlarms)
        for (const char* key : kWebhookAddresses)
            known.insert(webhookOrigin(text(*storedAlarms, key)));
    for (const char* key : kWebhookAddresses) {
        const std::string origin = webhookOrigin(text(patchAlarms, key));
        if (!origin.empty() && !known.count(origin))
            return false;
    }
    return true;
}

std::string smtpHost(const Object& smtp)
{
    const std::string host = trim(text(smtp, "host"));
    return Poco::toLower(host.empty() ? std::string("localhost") : host);
}

void restoreSmtpPassword(Object& patch, const Object::Ptr& stored, std::vector<std::string>& dropped)
{
    Object::Ptr smtp = objectMember(objectMember(patch, "alarms"), "smtp");
    if (!smtp || text(*smtp, "password") != SecretFields::mask)
        return;
    Object::Ptr storedSmtp = objectMember(objectMember(stored, "alarms"), "smtp");
    if (!storedSmtp)
        return; // nothing to restore: the mask is stored as it came
    if (smtpHost(*smtp) == smtpHost(*storedSmtp)) {
        smtp->set("password", text(*storedSmtp, "password"));
        return;
    }
    // The stored password was entered for another server.
    smtp->set("password", std::string());
    dropped.push_back("The SMTP host changed, so the stored SMTP password was not kept; enter it again");
}

void restoreWebhookHeaders(Object& patch, const Object::Ptr& stored, std::vector<std::string>& dropped)
{
    Object::Ptr alarms = objectMember(patch, "alarms");
    if (!alarms || !alarms->has("webhookHeaders"))
        return;
    const std::string lines = text(*alarms, "webhookHeaders");
    if (lines.find(SecretFields::mask) == std::string::npos)
        return;
    Object::Ptr storedAlarms = objectMember(stored, "alarms");
    if (keepsWebhookOrigins(*alarms, storedAlarms)) {
        alarms->set("webhookHeaders",
                    SecretFields::restoreHeaderValues(lines, storedAlarms ? text(*storedAlarms, "webhookHeaders") : ""));
        return;
    }
    alarms->set("webhookHeaders", SecretFields::restoreHeaderValues(lines, "", ""));
    dropped.push_back("The webhook address names another server, so the stored webhook header values were not "
                      "kept; enter them again");
}

} // namespace

const std::vector<std::string>& SecretFields::paths()
{
    static const std::vector<std::string> all = {"alarms.smtp.password", "alarms.webhookHeaders", "controlApiToken"};
    return all;
}

void SecretFields::maskIn(Object& settings)
{
    Object::Ptr alarms = objectMember(settings, "alarms");
    Object::Ptr smtp = objectMember(alarms, "smtp");
    if (smtp && !text(*smtp, "password").empty())
        smtp->set("password", mask);
    if (settings.has("controlApiToken") && !text(settings, "controlApiToken").empty())
        settings.set("controlApiToken", mask);
    if (alarms && alarms->has("webhookHeaders"))
        alarms->set("webhookHeaders", maskHeaderValues(text(*alarms, "webhookHeaders")));
}

std::vector<std::string> SecretFields::restoreIn(Object& patch, const SettingsStore& store)
{
    std::vector<std::string> dropped;
    const Object::Ptr stored = store.snapshot();
    restoreSmtpPassword(patch, stored, dropped);
    if (patch.has("controlApiToken") && text(patch, "controlApiToken") == mask)
        patch.set("controlApiToken", store.controlApiToken());
    restoreWebhookHeaders(patch, stored, dropped);
    return dropped;
}

std::string SecretFields::maskedHeaderLine(const HeaderLine& line)
{
    if (!line.named || line.value.empty())
        return line.text;
    return line.name + ": " + mask;
}

std::string SecretFields::maskHeaderValues(const std::string& text)
{
    std::string out;
    const auto lines = splitHeaderLines(text);
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i)
            out += '\n';
        out += maskedHeaderLine(lines[i]);
    }
    return out;
}

std::string SecretFields::restoreHeaderValues(const std::string& patch, const std::string& stored,
                                              const std::string& unmatched)
{
    std::map<std::string, std::vector<std::string>> storedValues;
    for (const HeaderLine& line : splitHeaderLines(stored))
        if (line.named)
            storedValues[lowerAscii(line.name)].push_back(line.value);
    std::map<std::string, size_t> seen;
    std::string out;
    const auto lines = splitHeaderLines(patch);
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i)
            out += '\n';
        const HeaderLine& line = lines[i];
        if (!line.named) {
            out += line.text;
            continue;
        }
        const std::string key = lowerAscii(line.name);
        const size_t index = seen[key]++;
        const auto found = storedValues.find(key);
        if (line.value != mask)
            out += line.text;
        else if (found != storedValues.end() && index < found->second.size())
            out += line.name + ": " + found->second[index];
        else
            out += line.name + ": " + unmatched;
    }
    return out;
}

std::string SecretFields::maskUrlForLog(const std::string& url)
{
    try {
        const Poco::URI uri(url);
        if (uri.getScheme().empty() || uri.getHost().empty())
            return "***";
        std::string shown = uri.getScheme() + "://" + uri.getHost();
        if (!uri.getPathEtc().empty() && uri.getPathEtc() != "/")
            shown += "/***";
        return shown;
    } catch (...) {
        return "***";
    }
}
