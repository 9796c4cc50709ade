#include "core/WebhookBody.h"

#include <Poco/Environment.h>
#include <Poco/JSON/Object.h>

#include <cstdio>
#include <ctime>
#include <sstream>

using Poco::JSON::Object;

namespace {

const char* eventWord(const AlarmEvent& event)
{
    return event.active ? "ALARM_TRIGGERED" : "ALARM_CLEARED";
}

std::string format1(double value)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", value);
    return buf;
}

// "%Y-%m-%dT%H:%M:%S" in local time and the offset as +HH:MM; empty when the instant cannot
// be converted.
std::string localIsoTime(std::int64_t millis)
{
    const std::time_t t = static_cast<std::time_t>(millis / 1000 - (millis % 1000 < 0 ? 1 : 0));
    std::tm local{};
    if (!::localtime_r(&t, &local))
        return {};
    char stamp[32];
    if (std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local) == 0)
        return {};
    const long offset = local.tm_gmtoff;
    const int minutes = static_cast<int>((offset < 0 ? -offset : offset) / 60) % (100 * 60);
    char zone[16];
    std::snprintf(zone, sizeof zone, "%c%02d:%02d", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
    return std::string(stamp) + zone;
}

} // namespace

std::map<std::string, std::string> placeholderValues(const AlarmEvent& event)
{
    return {
        {"event", eventWord(event)},
        {"active", event.active ? "true" : "false"},
        {"alarmType", event.alarmType},
        {"channelId", event.channelId},
        {"channelName", event.channelName},
        {"levelDb", format1(event.levelDb)},
        {"thresholdDb", format1(event.thresholdDb)},
        {"durationSecs", std::to_string(event.durationSecs)},
        {"details", event.details},
        {"timestamp", std::to_string(event.timestamp)},
        {"time", localIsoTime(event.timestamp)},
        {"host", hostName()},
    };
}

std::string renderTemplate(const std::string& text, const std::map<std::string, std::string>& values)
{
    std::string out;
    size_t pos = 0;
    for (;;) {
        const size_t open = text.find("{{", pos);
        if (open == std::string::npos || text.size() - pos < 2) {
            out.append(text, pos, std::string::npos);
            return out;
        }
        const size_t close = text.find("}}", open + 2);
        if (close == std::string::npos) {
            out.append(text, pos, std::string::npos);
            return out;
        }
        out.append(text, pos, open - pos);
        std::string name = text.substr(open + 2, close - open - 2);
        const size_t first = name.find_first_not_of(" \t");
        const size_t last = name.find_last_not_of(" \t");
        name = first == std::string::npos ? std::string() : name.substr(first, last - first + 1);
        const auto found = values.find(name);
        if (found != values.end())
            out += jsonEscape(found->second);
        else
            out.append(text, open, close + 2 - open);
        pos = close + 2;
    }
}

std::string jsonEscape(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case 0x08: out += "\\b"; break;
        case 0x09: out += "\\t"; break;
        case 0x0A: out += "\\n"; break;
        case 0x0C: out += "\\f"; break;
        case 0x0D: out += "\\r"; break;
        case 0x22: out += "\\\""; break;
        case 0x5C: out += "\\\\"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += ch;
            }
        }
    }
    return out;
}

std::string defaultWebhookBody(const AlarmEvent& event)
{
    Object body;
    body.set("event", std::string(eventWord(event)));
    body.set("channelId", event.channelId);
    body.set("channelName", event.channelName);
    body.set("alarmType", event.alarmType);
    body.set("active", event.active);
    body.set("levelDb", event.levelDb);
    body.set("details", event.details);
    body.set("timestamp", static_cast<Poco::Int64>(event.timestamp));
    std::ostringstream out;
    body.stringify(out);
    return out.str();
}

std::string hostName()
{
    try {
        return Poco::Environment::nodeName();
    } catch (...) {
        return {};
    }
}
