#include "core/SettingsPatchCheck.h"

#include "core/SecretFields.h"
#include "core/TextUtil.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Stringifier.h>

#include <cmath>
#include <functional>
#include <set>
#include <sstream>
#include <vector>

using Poco::Dynamic::Var;
using Poco::JSON::Object;

namespace {

// Why the value of the field named does not fit, as "<field>: <why>"; empty when it does.
using Check = std::function<std::string(const Var& value, const std::string& field)>;
// The same for a plain value: only the why.
using ValueCheck = std::function<std::string(const Var& value)>;

Check scalar(ValueCheck check)
{
    return [check = std::move(check)](const Var& v, const std::string& field) {
        const std::string why = check(v);
        return why.empty() ? why : field + ": " + why;
    };
}

struct Rule {
    const char* name;
    Check check;
};

Object::Ptr asObject(const Var& value)
{
    return value.type() == typeid(Object::Ptr) ? value.extract<Object::Ptr>() : Object::Ptr();
}

bool wholeNumber(const Var& value, double& number)
{
    if (!value.isNumeric() || value.isBoolean())
        return false;
    number = value.convert<double>();
    return std::isfinite(number) && std::floor(number) == number;
}

Check text()
{
    return scalar([](const Var& v) { return v.isString() ? std::string() : "a text is expected"; });
}

Check flag()
{
    return scalar([](const Var& v) { return v.isBoolean() ? std::string() : "true or false is expected"; });
}

Check whole(double low, double high, std::string what = std::string())
{
    if (what.empty())
        what = "a whole number from " + std::to_string(static_cast<long long>(low)) + " to "
               + std::to_string(static_cast<long long>(high)) + " is expected";
    return scalar([=](const Var& v) {
        double n = 0;
        return wholeNumber(v, n) && n >= low && n <= high ? std::string() : what;
    });
}

// The shortest control token taken: a short one falls to guessing however slowly it is tried.
constexpr size_t kMinTokenLength = 16;

// The WebSocket control token: empty (none), the mask the settings page shows for a stored
// one, or long enough.
Check token()
{
    return scalar([](const Var& v) {
        if (!v.isString())
            return std::string("a text is expected");
        const std::string value = v.extract<std::string>();
        return value.empty() || value == SecretFields::mask || value.size() >= kMinTokenLength
            ? std::string()
            : "a token of at least " + std::to_string(kMinTokenLength) + " characters (or none) is expected";
    });
}

Check port()
{
    return whole(1, 65535);
}

Check number(double low, double high)
{
    return scalar([=](const Var& v) {
        const bool ok = v.isNumeric() && !v.isBoolean() && std::isfinite(v.convert<double>())
                        && v.convert<double>() >= low && v.convert<double>() <= high;
        return ok ? std::string()
                  : "a number from " + std::to_string(static_cast<long long>(low)) + " to "
                        + std::to_string(static_cast<long long>(high)) + " is expected";
    });
}

Check oneOf(std::vector<std::string> words)
{
    std::string list;
    for (const std::string& w : words)
        list += (list.empty() ? "\"" : ", \"") + w + "\"";
    return scalar([=](const Var& v) {
        if (v.isString())
            for (const std::string& w : words)
                if (v.extract<std::string>() == w)
                    return std::string();
        return "one of " + list + " is expected";
    });
}

Check oneOfNumbers(std::vector<int> numbers)
{
    std::string list;
    for (int n : numbers)
        list += (list.empty() ? "" : ", ") + std::to_string(n);
    return scalar([=](const Var& v) {
        double n = 0;
        if (wholeNumber(v, n))
            for (int allowed : numbers)
                if (n == allowed)
                    return std::string();
        return "one of " + list + " is expected";
    });
}

std::string jsonText(const Var& value)
{
    std::ostringstream out;
    Poco::JSON::Stringifier::condense(value, out);
    return out.str();
}

// Whether `object` and `same` (when given) hold the same value under `name`.
bool unchanged(const Object& object, const Object* same, const std::string& name)
{
    return same && same->has(name) && jsonText(object.get(name)) == jsonText(same->get(name));
}

// The first member of `object` named in `rules` that fails, with `prefix` before its name;
// members that hold what `same` holds are not looked at. A null is no value: the getters
// would read a default in its place, which the sender never asked for.
std::string firstProblem(const Object& object, const std::vector<Rule>& rules, const std::string& prefix,
                         const Object* same = nullptr)
{
    for (const Rule& rule : rules) {
        if (!object.has(rule.name) || unchanged(object, same, rule.name))
            continue;
        if (object.isNull(rule.name))
            return prefix + rule.name + ": null is no value here (leave the member out for its default)";
        if (const std::string why = rule.check(object.get(rule.name), prefix + rule.name); !why.empty())
            return why;
    }
    return std::string();
}

const std::vector<Rule>& channelRules()
{
    static const std::vector<Rule> rules = {
        {"name", text()},
        {"color", text()},
        {"enabled", flag()},
        {"sourceType", oneOf({"soundcard", "stream"})},
        {"deviceName", text()},
        {"aes67Ip", text()},
        {"aes67Port", port()},
        {"aes67PayloadType", whole(0, 127)},
        {"streamUrl", text()},
        {"logVideo", flag()},
        {"channels", oneOfNumbers({1, 2})},
        {"sampleRate", oneOfNumbers({32000, 44100, 48000})},
        {"format", oneOf({"pcm16", "pcm24", "mp3", "mp2", "ogg"})},
        {"bitrate", whole(8, 384, "a whole number of kbit/s from 8 to 384 is expected")},
        {"recordingPath", text()},
        {"retentionDays", whole(1, 36500, "a whole number of days from 1 to 36500 is expected")},
    };
    return rules;
}

// A folder name of the file systems in use holds at most this many bytes.
constexpr size_t kMaxFolderName = 255;

// `stored` is the stored channel of the same id, if any: one posted back as it is passes.
std::string channelProblem(const Var& channel, const std::string& id, const Var& stored)
{
    const std::string field = "channels." + id;
    const Object::Ptr object = asObject(channel);
    if (!object)
        return field + ": a channel object is expected";
    if (!stored.isEmpty() && jsonText(channel) == jsonText(stored))
        return std::string();
    if (sanitizeChannelId(id).size() > kMaxFolderName)
        return field + ": the id is too long to name the channel's folder";
    return firstProblem(*object, channelRules(), field + ".");
}

// A new or changed channel names its source: without it the channel would record whatever
// a default picks for it. Looked at once every member of every channel has passed.
std::string sourceTypeProblem(const Var& channel, const std::string& id, const Var& stored)
{
    const Object::Ptr object = asObject(channel);
    if (!object || object->has("sourceType") || (!stored.isEmpty() && jsonText(channel) == jsonText(stored)))
        return std::string();
    return "channels." + id + ".sourceType: \"soundcard\" or \"stream\" is required";
}

// The channels of a patch by id, each with the stored channel of the same id (empty when
// there is none), as channelProblem and sourceTypeProblem take them.
struct PostedChannel {
    Var channel;
    std::string id;
    Var stored;
};

std::string sourceTypesProblem(const std::vector<PostedChannel>& posted)
{
    for (const PostedChannel& p : posted)
        if (const std::string why = sourceTypeProblem(p.channel, p.id, p.stored); !why.empty())
            return why;
    return std::string();
}

// A channel of the array form without its "id", as the map form holds it.
Var withoutId(const Var& channel)
{
    const Object::Ptr object = asObject(channel);
    if (!object || !object->has("id"))
        return channel;
    Object::Ptr copy = new Object(*object);
    copy->remove("id");
    return copy;
}

// The stored channel of `id` in either stored form, without its "id"; empty when there is
// none.
Var storedChannel(const Object& stored, const std::string& id)
{
    if (!stored.has("channels"))
        return Var();
    if (const Object::Ptr map = asObject(stored.get("channels")))
        return map->has(id) ? map->get(id) : Var();
    const Poco::JSON::Array::Ptr list = stored.getArray("channels");
    for (std::size_t i = 0; list && i < list->size(); ++i) {
        const Object::Ptr channel = asObject(list->get(i));
        if (channel && channel->has("id") && channel->get("id").isString()
            && channel->get("id").extract<std::string>() == id)
            return withoutId(channel);
    }
    return Var();
}

// The channel map: an object of channels by id, or an array of channels that carry their
// ids, each id once.
std::string channelsProblem(const Var& channels, const Object& stored)
{
    const char* const expected = "channels: an object of channels by id, or an array of channels with ids, is expected";
    std::vector<PostedChannel> posted;
    if (const Object::Ptr map = asObject(channels)) {
        for (const auto& [id, channel] : *map) {
            posted.push_back({channel, id, storedChannel(stored, id)});
            if (const std::string why = channelProblem(channel, id, posted.back().stored); !why.empty())
                return why;
        }
        return sourceTypesProblem(posted);
    }
    if (channels.type() != typeid(Poco::JSON::Array::Ptr) || !channels.extract<Poco::JSON::Array::Ptr>())
        return expected;
    std::set<std::string> ids;
    size_t index = 0;
    for (const Var& channel : *channels.extract<Poco::JSON::Array::Ptr>()) {
        const std::string at = "channels[" + std::to_string(index++) + "]";
        const Object::Ptr object = asObject(channel);
        if (!object)
            return at + ": a channel object is expected";
        const Var id = object->get("id");
        if (!id.isString() || id.extract<std::string>().empty())
            return at + ".id: a channel id (a text that is not empty) is expected";
        if (!ids.insert(id.extract<std::string>()).second)
            return at + ".id: the id '" + id.extract<std::string>() + "' stands for another channel already";
        posted.push_back({withoutId(channel), id.extract<std::string>(), storedChannel(stored, id.extract<std::string>())});
        if (const std::string why = channelProblem(posted.back().channel, posted.back().id, posted.back().stored);
            !why.empty())
            return why;
    }
    return sourceTypesProblem(posted);
}

Check objectOf(const std::vector<Rule>& rules)
{
    return [&rules](const Var& v, const std::string& field) -> std::string {
        const Object::Ptr object = asObject(v);
        if (!object)
            return field + ": an object is expected";
        return firstProblem(*object, rules, field + ".");
    };
}

const std::vector<Rule>& smtpRules()
{
    static const std::vector<Rule> rules = {
        {"host", text()}, {"port", port()}, {"user", text()}, {"password", text()}, {"from", text()}, {"to", text()},
    };
    return rules;
}

const std::vector<Rule>& alarmRules()
{
    static const std::vector<Rule> rules = {
        {"silenceThresholdDb", number(-150, 0)},
        {"silenceDurationSecs", whole(1, 86400, "a whole number of seconds from 1 to 86400 is expected")},
        {"emailEnabled", flag()},
        {"smtp", objectOf(smtpRules())},
        {"webhookEnabled", flag()},
        {"webhookUrl", text()},
        {"webhookClearUrl", text()},
        {"webhookActiveBody", text()},
        {"webhookClearBody", text()},
        {"webhookHeaders", text()},
    };
    return rules;
}

const std::vector<Rule>& topRules()
{
    static const std::vector<Rule> rules = {
        {"archiveDir", text()},
        {"playbackDevice", text()},
        {"udpEnabled", flag()},
        {"udpPort", port()},
        {"wsEnabled", flag()},
        {"wsPort", port()},
        {"controlApiToken", token()},
        {"alarms", objectOf(alarmRules())},
    };
    return rules;
}

// The port `name` would have once the patch is stored; 0 when none is set.
double portAfter(const Object& patch, const Object& stored, const char* name)
{
    const Object& from = patch.has(name) ? patch : stored;
    double number = 0;
    return from.has(name) && wholeNumber(from.get(name), number) ? number : 0;
}

// The web port and the two control ports are the program's own: none may take another's.
std::string portsProblem(const Object& patch, const Object& stored)
{
    const double web = 9157;
    const double udp = portAfter(patch, stored, "udpPort");
    const double ws = portAfter(patch, stored, "wsPort");
    if (patch.has("wsPort") && ws == web)
        return "wsPort: 9157 is the web port; another port is expected";
    if (patch.has("udpPort") && udp == web)
        return "udpPort: 9157 is the web port; another port is expected";
    if ((patch.has("udpPort") || patch.has("wsPort")) && udp != 0 && udp == ws)
        return std::string(patch.has("udpPort") ? "udpPort" : "wsPort") + ": the other control port is "
            + std::to_string(static_cast<int>(udp)) + "; another port is expected";
    return std::string();
}

} // namespace

std::string settingsPatchProblem(const Object& patch, const Object& stored)
{
    // A null map is no map either: the channels would fall back to the four defaults.
    if (patch.has("channels") && !unchanged(patch, &stored, "channels"))
        if (const std::string why = channelsProblem(patch.get("channels"), stored); !why.empty())
            return why;
    if (const std::string why = firstProblem(patch, topRules(), std::string(), &stored); !why.empty())
        return why;
    return portsProblem(patch, stored);
}
