// The typed getters of SettingsStore: each reads the settings at the time of the call,
// fills in a default for every missing or unusable value and never throws.
#include "core/SettingsStore.h"

#include "core/Log.h"
#include "core/TextUtil.h"

#include <Poco/JSON/Array.h>

using Poco::JSON::Array;
using Poco::JSON::Object;

namespace {

const char* const kDefaultColor = "#3b82f6";

// The per-channel keys shared by ChannelEntry and ChannelConfig.
void readChannelFields(const Object& o, ChannelSettings& e)
{
    // In this function a default covers a member that is absent or null. A value that cannot be
    // converted, such as a word for a port, throws instead, and the members after it are then not
    // read. The caller must catch that.
    e.enabled = o.optValue<bool>("enabled", true);
    e.sourceTypeText = o.optValue<std::string>("sourceType", "soundcard");
    // Both forms are kept: an unknown word such as "usb" becomes SourceType::Other, while
    // sourceTypeText still holds "usb".
    e.sourceType = parseSourceType(e.sourceTypeText);
    e.deviceName = trim(o.optValue<std::string>("deviceName", ""));
    e.aes67Ip = o.optValue<std::string>("aes67Ip", "239.69.1.1");
    e.aes67Port = o.optValue<int>("aes67Port", 5004);
    e.aes67PayloadType = o.optValue<int>("aes67PayloadType", 96);
    e.streamUrl = trim(o.optValue<std::string>("streamUrl", ""));
    e.logVideo = o.optValue<bool>("logVideo", false);
    e.channels = o.optValue<int>("channels", 2);
    e.sampleRate = o.optValue<int>("sampleRate", 48000);
    e.format = o.optValue<std::string>("format", "pcm24");
    e.bitrate = o.optValue<int>("bitrate", 256);
    e.recordingPath = o.optValue<std::string>("recordingPath", "");
    e.retentionDays = o.optValue<int>("retentionDays", 30);
}

ChannelEntry readEntry(const Object& o, const std::string& id)
{
    ChannelEntry e;
    e.id = id;
    // A channel without a name is shown under its id.
    e.name = o.optValue<std::string>("name", id);
    e.color = o.optValue<std::string>("color", kDefaultColor);
    readChannelFields(o, e);
    return e;
}

// Calls fn(object, id) for each element of the array form of "channels" that is an object,
// in array order, until fn returns true.
template <class Fn>
void eachArrayChannel(const Array::Ptr& arr, Fn fn)
{
    // A null array ends the loop before its first step.
    for (size_t i = 0; arr && i < arr->size(); ++i) {
        if (!arr->isObject(i))
            continue;
        Object::Ptr o = arr->getObject(i);
        if (o && fn(o, o->optValue<std::string>("id", "")))
            return;
    }
}

// The channels of a settings object, in the order of channelList; throws what the JSON
// library throws for a value it cannot convert.
void readChannels(const Object& root, std::vector<ChannelEntry>& result)
{
    // Appends to `result` as it goes, so after an exception the channels read before the bad one
    // are still in it. channelList() keeps those, channelsOf() discards them.
    if (!root.has("channels"))
        return;
    if (root.isArray("channels")) {
        eachArrayChannel(root.getArray("channels"), [&](const Object::Ptr& o, const std::string& id) {
            // In the array form the id comes from the entry itself. Without one the channel could
            // not be addressed, so it is left out.
            if (!id.empty())
                result.push_back(readEntry(*o, id));
            return false;
        });
    } else if (root.isObject("channels")) {
        Object::Ptr chans = root.getObject("channels");
        for (const auto& member : *chans) {
            if (chans->isObject(member.first)) {
                result.push_back(readEntry(*chans->getObject(member.first), member.first));
            } else {
                // A member that is no object still counts as a channel: "ch3": true gives an entry
                // with id and name "ch3" and defaults for the rest. findChannel() returns null for
                // the same member.
                ChannelEntry e;
                e.id = member.first;
                e.name = member.first;
                e.color = kDefaultColor;
                result.push_back(std::move(e));
            }
        }
    }
}

// The channel object of an id, in either form of "channels"; null when there is none.
Object::Ptr findChannel(const Object::Ptr& root, const std::string& id)
{
    // The result points into the stored settings and is no copy, so the caller must hold dataMutex
    // for as long as it uses the object.
    if (!root || !root->has("channels"))
        return nullptr;
    if (root->isArray("channels")) {
        Object::Ptr found;
        eachArrayChannel(root->getArray("channels"), [&](const Object::Ptr& o, const std::string& oid) {
            if (oid == id)
                found = o;
            // Returning true stops the walk, so of two entries with the same id the first one
            // counts.
            return bool(found);
        });
        return found;
    }
    if (root->isObject("channels")) {
        Object::Ptr chans = root->getObject("channels");
        if (chans && chans->isObject(id))
            return chans->getObject(id);
    }
    return nullptr;
}

} // namespace

// The comparison is exact: "Stream" or an empty text gives Other.
SourceType parseSourceType(const std::string& word)
{
    if (word == "soundcard")
        return SourceType::SoundCard;
    if (word == "stream")
        return SourceType::Stream;
    return SourceType::Other;
}

// Not a full inverse of parseSourceType(): every unknown word comes back as "other". Where the
// stored word matters, use sourceTypeText.
const char* sourceTypeWord(SourceType type)
{
    switch (type) {
    case SourceType::SoundCard:
        return "soundcard";
    case SourceType::Stream:
        return "stream";
    case SourceType::Other:
        break;
    }
    return "other";
}

std::vector<ChannelEntry> SettingsStore::channelList() const
{
    std::vector<ChannelEntry> result;
    {
        std::lock_guard<std::mutex> lock(dataMutex);
        try {
            if (root)
                readChannels(*root, result);
        } catch (const std::exception& e) {
            LOG_WARNING(logger, "channelList parse failed, falling back to defaults: " + exceptionText(e));
        }
    }
    if (result.empty()) {
        for (int n = 1; n <= 4; ++n) {
            ChannelEntry e;
            e.id = "ch" + std::to_string(n);
            e.name = "Channel " + std::to_string(n);
            e.color = kDefaultColor;
            result.push_back(std::move(e));
        }
    }
    return result;
}

// Unlike channelList() it takes no lock and adds no default channels, so it can be used on a patch
// that is not part of the store.
std::vector<ChannelEntry> SettingsStore::channelsOf(const Object& settings)
{
    std::vector<ChannelEntry> channels;
    try {
        readChannels(settings, channels);
    } catch (const std::exception&) {
        // Channels already read are dropped too, so the result is either complete or empty.
        return {}; // what cannot be read is no channel: the getters fall back on defaults
    }
    return channels;
}

// Stops at the first problem, with "archiveDir" judged before the channels. It must run without
// dataMutex, because the checks it calls may lock it through archiveDir().
std::string SettingsStore::channelFolderProblem(const Object& patch) const
{
    if (patch.has("archiveDir") && patch.get("archiveDir").isString())
        if (const std::string why = archiveFolderProblem(patch.getValue<std::string>("archiveDir")); !why.empty())
            return "archiveDir: " + why;
    for (const ChannelEntry& channel : channelsOf(patch)) {
        if (channel.recordingPath.empty())
            continue; // the archive folder's: judged as archiveDir
        const std::string why = recordingPathProblem(channel.recordingPath);
        if (!why.empty())
            return "channels." + channel.id + ".recordingPath: " + why;
    }
    return std::string();
}

// An unknown id gives the defaults of ChannelConfig with no warning. If a value cannot be
// converted, the members read before it keep their stored values and the others their defaults.
ChannelConfig SettingsStore::channelConfig(const std::string& channelId) const
{
    ChannelConfig c;
    {
        std::lock_guard<std::mutex> lock(dataMutex);
        try {
            Object::Ptr o = findChannel(root, channelId);
            if (o) {
                c.name = o->optValue<std::string>("name", "");
                readChannelFields(*o, c);
            }
        } catch (const std::exception& e) {
            LOG_WARNING(logger, "channelConfig parse failed, using defaults: " + exceptionText(e));
        }
    }
    // The limits apply here and not in channelList(), which passes the stored numbers on: a
    // retention of 0 or -5 days becomes 1.
    if (c.retentionDays < 1)
        c.retentionDays = 1;
    // Only mono and stereo are passed on; a stored 6 becomes 2.
    if (c.channels != 1 && c.channels != 2)
        c.channels = 2;
    return c;
}

// Looks in three places: the channel's own recordingPath, the common "archiveDir", the default
// folder. An empty id skips the first. The common folder is returned without a subfolder for the
// channel; channelArchiveRoot() adds that.
std::string SettingsStore::archiveDir(const std::string& channelId) const
{
    std::lock_guard<std::mutex> lock(dataMutex);
    try {
        if (!channelId.empty()) {
            Object::Ptr o = findChannel(root, channelId);
            if (o) {
                std::string own = o->optValue<std::string>("recordingPath", "");
                if (!own.empty())
                    return own;
            }
        }
        std::string dir = root ? root->optValue<std::string>("archiveDir", "") : std::string();
        if (!dir.empty())
            return dir;
    } catch (const std::exception& e) {
        LOG_WARNING(logger, "archiveDir lookup failed, using default: " + exceptionText(e));
    }
    return defaultArchiveDir();
}

// A channel's own recordingPath is returned as it is; otherwise the channel gets a subfolder of
// the archive folder. channelList() and archiveDir() each lock dataMutex themselves, so it must
// not be held here.
std::string SettingsStore::channelArchiveRoot(const std::string& channelId) const
{
    try {
        for (const auto& e : channelList()) {
            if (e.id == channelId && !e.recordingPath.empty())
                return e.recordingPath;
        }
        std::string dir = archiveDir(std::string());
        if (channelId.empty())
            return dir;
        // Trailing slashes go, but a lone "/" stays. "/rec//" becomes "/rec" and gives
        // "/rec/<id>". For "/" the next line uses an empty text, which gives "/<id>" and not
        // "//<id>".
        while (dir.size() > 1 && dir.back() == '/')
            dir.pop_back();
        return (dir == "/" ? std::string() : dir) + "/" + sanitizeChannelId(channelId);
    } catch (const std::exception& e) {
        LOG_WARNING(logger, "channelArchiveRoot('" + channelId + "') failed: " + exceptionText(e));
    }
    return defaultArchiveDir();
}

std::string SettingsStore::playbackDevice() const
{
    std::lock_guard<std::mutex> lock(dataMutex);
    try {
        return root ? root->optValue<std::string>("playbackDevice", "") : std::string();
    } catch (const std::exception& e) {
        LOG_WARNING(logger, "playbackDevice lookup failed: " + exceptionText(e));
    }
    return std::string();
}

double SettingsStore::silenceThresholdDb() const
{
    std::lock_guard<std::mutex> lock(dataMutex);
    try {
        // If "alarms" is missing or is no object, the default below the try block is returned
        // without a warning.
        if (root && root->isObject("alarms"))
            return root->getObject("alarms")->optValue<double>("silenceThresholdDb", -45.0);
    } catch (const std::exception& e) {
        LOG_WARNING(logger, "silenceThresholdDb lookup failed, using -45.0: " + exceptionText(e));
    }
    return -45.0;
}

int SettingsStore::silenceDurationSecs() const
{
    std::lock_guard<std::mutex> lock(dataMutex);
    try {
        if (root && root->isObject("alarms"))
            return root->getObject("alarms")->optValue<int>("silenceDurationSecs", 10);
    } catch (const std::exception& e) {
        LOG_WARNING(logger, "silenceDurationSecs lookup failed, using 10: " + exceptionText(e));
    }
    return 10;
}

// A missing switch counts as on, and so does one that cannot be converted, but only the latter is
// logged. `failText` is the start of that log line and ends in ": ".
bool SettingsStore::switchGetter(const char* key, const char* failText) const
{
    std::lock_guard<std::mutex> lock(dataMutex);
    try {
        return root ? root->optValue<bool>(key, true) : true;
    } catch (const std::exception& e) {
        LOG_WARNING(logger, failText + exceptionText(e));
    }
    return true;
}

bool SettingsStore::udpEnabled() const
{
    return switchGetter("udpEnabled", "udpEnabled lookup failed, assuming enabled: ");
}

bool SettingsStore::wsEnabled() const
{
    return switchGetter("wsEnabled", "wsEnabled lookup failed, assuming enabled: ");
}

std::uint16_t SettingsStore::portGetter(const char* key, std::uint16_t def, const char* failText) const
{
    std::lock_guard<std::mutex> lock(dataMutex);
    try {
        if (!root || !root->has(key))
            return def;
        // Read as 64 bits so that the range check sees the number as stored. Cut to 16 bits first,
        // 70000 would become 4464 and pass as a valid port. 0 and negative numbers give the
        // default as well.
        const auto value = root->optValue<Poco::Int64>(key, def);
        if (value < 1 || value > 65535) {
            LOG_WARNING(logger, std::string(key) + " " + std::to_string(value) + " is out of range, using "
                                     + std::to_string(def));
            return def;
        }
        return static_cast<std::uint16_t>(value);
    } catch (const std::exception& e) {
        LOG_WARNING(logger, failText + exceptionText(e));
    }
    return def;
}

std::uint16_t SettingsStore::udpPort() const
{
    return portGetter("udpPort", 9263, "udpPort lookup failed, using 9263: ");
}

std::uint16_t SettingsStore::wsPort() const
{
    return portGetter("wsPort", 9264, "wsPort lookup failed, using 9264: ");
}

// Trimmed, so a token of nothing but spaces counts as none. The result is also empty when the
// stored token could not be unprotected; secretUnreadable() tells the two cases apart.
std::string SettingsStore::controlApiToken() const
{
    std::lock_guard<std::mutex> lock(dataMutex);
    try {
        return root ? trim(root->optValue<std::string>("controlApiToken", "")) : std::string();
    } catch (const std::exception& e) {
        LOG_WARNING(logger, "controlApiToken lookup failed, no token check: " + exceptionText(e));
    }
    return std::string();
}

std::vector<std::string> SettingsStore::udpAllowedSenders() const
{
    std::vector<std::string> result;
    std::lock_guard<std::mutex> lock(dataMutex);
    try {
        const Array::Ptr list = root && root->isArray("udpAllowedSenders") ? root->getArray("udpAllowedSenders")
                                                                           : Array::Ptr();
        // Items that are no strings are turned into text instead of being skipped. Whether an item
        // is a valid address or subnet is not checked here.
        if (list)
            for (const auto& item : *list)
                result.push_back(trim(item.isString() ? item.extract<std::string>() : item.toString()));
    } catch (const std::exception& e) {
        LOG_WARNING(logger, "udpAllowedSenders lookup failed, only this machine may send: " + exceptionText(e));
        // Drops the senders read before the failure, so that the result matches the warning.
        result.clear();
    }
    return result;
}

// `name` must be the path under which the load filed the secret. The answer turns false in the
// first save that finds a new value there or no longer finds the member.
bool SettingsStore::secretUnreadable(const std::string& name) const
{
    std::lock_guard<std::mutex> lock(dataMutex);
    return keptProtected.count(name) > 0;
}
