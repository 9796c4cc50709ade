#pragma once
#include "core/ChannelEntry.h"
#include "platform/SecretBox.h"

#include <Poco/JSON/Object.h>
#include <Poco/Logger.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// Owns the settings: one JSON object kept in memory and mirrored in settings.json. Loads the
// file once, in the constructor; hands out deep copies (snapshot); applies changes (update)
// and writes the file back after each. The typed getters read the object at the time of the
// call and never throw: a failure is logged as a warning and the default returned.
// Every thread may call every operation. Lock order: saveMutex before dataMutex; while it
// holds a lock the store calls nothing outside itself but the logger.
class SettingsStore {
public:
    // An empty path means defaultSettingsPath().
    explicit SettingsStore(const std::string& path = std::string());

    static std::string defaultSettingsPath(); // <data folder>/settings.json
    static std::string defaultArchiveDir();   // <data folder>/archive
    static std::string settingsDir();         // <data folder>/ (with the trailing separator)

    const std::string& settingsPath() const { return path; }

    // A deep copy of the settings in which "archiveDir" holds the effective archive folder.
    // Secrets are plain text in it: whoever shows it must mask them.
    Poco::JSON::Object::Ptr snapshot() const;

    // Every top-level member of the patch replaces the member of that name whole; then the
    // settings are saved. False for a null patch, and false when the save failed (the
    // change stays in memory and the old file on disk). Takes the patch over by reference.
    bool update(Poco::JSON::Object::Ptr patch);

    // Typed getters.
    std::vector<ChannelEntry> channelList() const;
    ChannelConfig channelConfig(const std::string& channelId) const;
    std::string channelArchiveRoot(const std::string& channelId) const;
    std::string archiveDir(const std::string& channelId) const;
    std::string playbackDevice() const;
    double silenceThresholdDb() const;
    int silenceDurationSecs() const;
    bool udpEnabled() const;
    std::uint16_t udpPort() const;
    bool wsEnabled() const;
    std::uint16_t wsPort() const;
    std::string controlApiToken() const;
    // The UDP control port's senders besides this machine: IPv4 addresses or subnets
    // ("a.b.c.d" or "a.b.c.d/n"), as written; empty when the member is absent or no array.
    std::vector<std::string> udpAllowedSenders() const;
    // Whether a stored secret (by its dotted name, e.g. "controlApiToken") could not be
    // unprotected at load, so that it reads as empty until a new value is entered.
    bool secretUnreadable(const std::string& name) const;

    // Why a channel may not record into `recordingPath`, in words; empty when it may (see
    // recordingFolderProblem; the folder of the settings file is the data folder). An empty
    // path stands for the channel's folder in the archive folder: the archive folder's
    // problem.
    std::string recordingPathProblem(const std::string& recordingPath) const;
    // Why the archive folder (the setting "archiveDir") may not hold recordings: the checks
    // of a channel's folder; the default archive folder, "archive" in the data folder (and
    // the empty text that stands for it), may.
    std::string archiveFolderProblem(const std::string& folder) const;
    // The first folder of a settings patch that may not hold recordings, as
    // "archiveDir: <why>" or "channels.<id>.recordingPath: <why>"; empty when there is none.
    std::string channelFolderProblem(const Poco::JSON::Object& patch) const;
    // What the settings API's check says of the settings as they are stored (a file edited by
    // hand passes no check before it is read): by channel id, the first member of that
    // channel that fails, as "channels.<id>.<member>: <what is expected>"; under the key ""
    // the first other member that fails. Empty when every value would be taken.
    std::map<std::string, std::string> storedValueProblems() const;
    // The channels a settings object (or a patch) configures, in the order of channelList;
    // none when it has no "channels" or they cannot be read.
    static std::vector<ChannelEntry> channelsOf(const Poco::JSON::Object& settings);

    // The marker that starts a protected secret in the file.
    static const std::string protectedMarker;

private:
    void load();
    bool save();
    void preserveUnreadableFileLocked();
    void unprotectSecretsLocked();
    bool protectSecretsLocked(Poco::JSON::Object::Ptr copy, std::string& error);
    bool switchGetter(const char* key, const char* failText) const;
    std::uint16_t portGetter(const char* key, std::uint16_t def, const char* failText) const;

    std::string path;
    mutable std::mutex dataMutex;
    std::mutex saveMutex;
    Poco::JSON::Object::Ptr root;
    Poco::Logger& logger;
    platform::SecretBox secrets;
    // Protected values that could not be unprotected (another machine's key): written back
    // as they were until the operator enters a new value, so they are never lost.
    std::map<std::string, std::string> keptProtected;
    // The file on disk could not be read: move it aside before the first save overwrites it.
    bool preserveBeforeSave = false;
};
