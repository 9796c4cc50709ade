/*
 * Hides the secrets of a settings JSON document behind a fixed mask on the way out, and puts the
 * stored values back when a patch returns with that mask. Masking and restoring edit the document
 * in place, through shared Poco pointers to its nested objects. On the way back, the SMTP
 * password, the webhook header lines and the credentials inside addresses are each tied to the
 * server they belong to; if that server changed, the value is blanked and a sentence for the log
 * is collected. The same knowledge of where secrets sit also yields the list of members to seal at
 * rest.
 */
#include "core/SecretFields.h"

#include "core/SettingsStore.h"
#include "core/TextUtil.h"
#include "core/UrlCredentials.h"

#include <Poco/String.h>
#include <Poco/URI.h>

#include <map>
#include <set>

using Poco::JSON::Object;

// Doubles as the signal for "keep what is stored": restoring compares posted text with exactly
// this string, so a changed mask must reach masking and restoring together.
const std::string SecretFields::mask = "********";

namespace {

// A missing member and one whose value cannot be converted both read as empty, so callers need no
// error path of their own.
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

// Passing null through lets callers chain lookups such as alarms, then smtp, and test only the
// last result.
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
        // An address that does not parse is its own origin: it matches only the identical text,
        // and the "?" keeps it apart from real origins.
        return "?" + url;
    }
}

const char* const kWebhookAddresses[] = {"webhookUrl", "webhookClearUrl"};

// Whether every address of the patch's alarms posts to a server that a stored address
// names already.
bool keepsWebhookOrigins(const Object& patchAlarms, const Object::Ptr& storedAlarms)
{
    // Both stored origins go into one set, so swapping the two addresses still counts as keeping
    // them. An empty stored address adds an empty entry that does no harm, since empty origins are
    // never looked up.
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
    // A blank host stands for localhost, so "" and " LocalHost " compare as the same server.
    const std::string host = trim(text(smtp, "host"));
    return Poco::toLower(host.empty() ? std::string("localhost") : host);
}

void restoreSmtpPassword(Object& patch, const Object::Ptr& stored, std::vector<std::string>& dropped)
{
    Object::Ptr smtp = objectMember(objectMember(patch, "alarms"), "smtp");
    // Only an exact mask asks for the stored password; a newly typed or emptied one stays as
    // posted.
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
    // A quick way out only: the mask may sit anywhere in the text here, while restoreHeaderValues
    // decides line by line on the whole value.
    if (lines.find(SecretFields::mask) == std::string::npos)
        return;
    Object::Ptr storedAlarms = objectMember(stored, "alarms");
    if (keepsWebhookOrigins(*alarms, storedAlarms)) {
        alarms->set("webhookHeaders",
                    SecretFields::restoreHeaderValues(lines, storedAlarms ? text(*storedAlarms, "webhookHeaders") : ""));
        return;
    }
    // With no stored text and an empty fallback, masked lines keep their name and lose their
    // value, while freshly typed values survive.
    alarms->set("webhookHeaders", SecretFields::restoreHeaderValues(lines, "", ""));
    dropped.push_back("The webhook address names another server, so the stored webhook header values were not "
                      "kept; enter them again");
}

// The channels of a settings document or patch in either form: an object of channels by id,
// or an array of channels that carry their "id".
std::vector<std::pair<std::string, Object::Ptr>> channelsOf(const Object& settings)
{
    // The pointers are shared with the document, so a change made through one of them changes the
    // document itself. Entries that are not objects are skipped, and an array entry without an
    // "id" comes back with an empty one.
    std::vector<std::pair<std::string, Object::Ptr>> channels;
    if (settings.isObject("channels")) {
        const Object::Ptr all = settings.getObject("channels");
        for (const auto& member : *all)
            if (all->isObject(member.first))
                channels.emplace_back(member.first, all->getObject(member.first));
    } else if (settings.isArray("channels")) {
        const Poco::JSON::Array::Ptr all = settings.getArray("channels");
        for (std::size_t i = 0; i < all->size(); ++i)
            if (all->isObject(i))
                channels.emplace_back(text(*all->getObject(i), "id"), all->getObject(i));
    }
    return channels;
}

bool holdsText(const Object& object, const std::string& name)
{
    // Unlike text(), this does not convert: a number, a null or a missing member is no text, so
    // masking never adds or retypes an address.
    return object.has(name) && object.get(name).isString();
}

void maskAddress(Object& object, const std::string& name)
{
    if (holdsText(object, name))
        object.set(name, UrlCredentials(text(object, name)).masked(SecretFields::mask));
}

// Puts the stored credentials back into a masked address of the patch; false when one could
// not be (the address names another server), and it was emptied.
bool restoreAddress(Object& patch, const std::string& name, const std::string& stored)
{
    if (!holdsText(patch, name))
        return true;
    const UrlCredentials credentials(text(patch, name));
    if (!credentials.carries(SecretFields::mask))
        return true;
    // Set through the reference by restored(); it tells the caller whether to report a loss.
    bool complete = true;
    patch.set(name, credentials.restored(stored, SecretFields::mask, complete));
    return complete;
}

void restoreAddresses(Object& patch, const SettingsStore& store, const Object::Ptr& stored,
                      std::vector<std::string>& dropped)
{
    // The stored address is looked up by channel id, not by position, so reordering an array of
    // channels does not mix up logins.
    for (auto& [id, channel] : channelsOf(patch))
        if (!restoreAddress(*channel, "streamUrl", store.channelConfig(id).streamUrl))
            dropped.push_back("The stream address of channel " + id
                              + " names another server, so its stored login was not kept; enter it again");
    Object::Ptr alarms = objectMember(patch, "alarms");
    Object::Ptr storedAlarms = objectMember(stored, "alarms");
    for (const char* key : kWebhookAddresses)
        if (alarms && !restoreAddress(*alarms, key, storedAlarms ? text(*storedAlarms, key) : ""))
            dropped.push_back(std::string("The address ") + key
                              + " names another server, so its stored login and tokens were not kept; enter them "
                                "again");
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
    // An unset password stays empty, so the reader can tell "none" from "set but hidden".
    if (smtp && !text(*smtp, "password").empty())
        smtp->set("password", mask);
    if (settings.has("controlApiToken") && !text(settings, "controlApiToken").empty())
        settings.set("controlApiToken", mask);
    if (alarms && alarms->has("webhookHeaders"))
        alarms->set("webhookHeaders", maskHeaderValues(text(*alarms, "webhookHeaders")));
    for (auto& [id, channel] : channelsOf(settings))
        maskAddress(*channel, "streamUrl");
    if (alarms)
        for (const char* key : kWebhookAddresses)
            maskAddress(*alarms, key);
}

std::vector<std::string> SecretFields::restoreIn(Object& patch, const SettingsStore& store)
{
    std::vector<std::string> dropped;
    const Object::Ptr stored = store.snapshot();
    restoreSmtpPassword(patch, stored, dropped);
    // The token belongs to no outside server, so it returns without a host comparison.
    if (patch.has("controlApiToken") && text(patch, "controlApiToken") == mask)
        patch.set("controlApiToken", store.controlApiToken());
    // The addresses may still carry masks at this point; the origin comparison uses only scheme,
    // host and port, not login or query.
    restoreWebhookHeaders(patch, stored, dropped);
    restoreAddresses(patch, store, stored, dropped);
    return dropped;
}

std::vector<SecretFields::StoredMember> SecretFields::storedMembers(const Object::Ptr& settings)
{
    std::vector<StoredMember> members;
    if (!settings)
        return members;
    // Walks each dotted path down to the parent of its last part. For "alarms.smtp.password" the
    // dots at 6 and 11 lead through "alarms" and "smtp", leaving "password" as the key;
    // "controlApiToken" has no dot, so its parent is the root. A missing object on the way ends
    // the walk, and the path is left out.
    for (const std::string& path : paths()) {
        Object::Ptr parent = settings;
        std::size_t begin = 0;
        for (std::size_t dot = path.find('.'); parent && dot != std::string::npos; dot = path.find('.', begin)) {
            parent = objectMember(parent, path.substr(begin, dot - begin));
            begin = dot + 1;
        }
        // Parent and key are kept rather than the value, so a caller can replace the member in
        // place.
        if (parent && holdsText(*parent, path.substr(begin)))
            members.push_back({parent, path.substr(begin), path});
    }
    for (auto& [id, channel] : channelsOf(*settings))
        if (holdsText(*channel, "streamUrl"))
            members.push_back({channel, "streamUrl", "channels." + id + ".streamUrl", true});
    if (Object::Ptr alarms = objectMember(settings, "alarms"))
        for (const char* key : kWebhookAddresses)
            if (holdsText(*alarms, key))
                members.push_back({alarms, key, std::string("alarms.") + key, true});
    return members;
}

bool SecretFields::sealed(const StoredMember& member, const std::string& value)
{
    return !value.empty() && (!member.address || UrlCredentials(value).present());
}

std::string SecretFields::maskWebhookAddress(const std::string& url)
{
    return UrlCredentials(url).masked(mask);
}

std::string SecretFields::maskedHeaderLine(const HeaderLine& line)
{
    // A named line without a value is shown as written, since a mask there would suggest a stored
    // value.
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
    // Values are listed per lower-cased name in stored order, because a header name may occur more
    // than once.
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
        // Counts each named line, typed or masked, so that positions stay aligned. With "X-Key: a"
        // and "X-Key: b" stored, a patch of "X-Key: new" and a masked "X-Key" gives the second
        // line index 1, and so "b".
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
        // Text that does not parse is not echoed, as it could still contain a secret.
        return "***";
    }
}
