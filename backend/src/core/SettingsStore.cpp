/*
 * Keeps the settings as one JSON object in memory and mirrors it to a file. load() parses the file
 * and opens the sealed secrets in place, so getters and snapshots see plain text. update() merges
 * a patch under dataMutex and then calls save(), which seals the secrets in a deep copy and
 * replaces the file atomically. A secret that cannot be opened waits in keptProtected and is
 * written back in its stored form. Settings text that cannot be read or parsed is set aside as
 * ".corrupt", either at load or just before a save would overwrite it.
 */
#include "core/SettingsStore.h"

#include "core/SettingsPatchCheck.h"

#include "core/ArchivePaths.h"
#include "core/Log.h"
#include "core/SecretFields.h"
#include "core/TextUtil.h"
#include "platform/AtomicFile.h"
#include "platform/DataFolder.h"

#include <Poco/Base64Decoder.h>
#include <Poco/Base64Encoder.h>
#include <Poco/JSON/JSONException.h>
#include <Poco/JSON/Parser.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using Poco::JSON::Object;

// A sealed value in the file is this marker followed by the Base64 text of the sealed bytes.
// load() takes a value without it for plain text, so changing the marker would make secrets
// already on disk read as plain values.
const std::string SettingsStore::protectedMarker = "vxenc:v1:";

namespace {

std::string toBase64(const std::string& bytes)
{
    std::ostringstream out;
    Poco::Base64Encoder enc(out);
    // Length 0 turns off the encoder's line breaks, so the result stays one unbroken string.
    enc.rdbuf()->setLineLength(0);
    enc << bytes;
    // Base64 works in groups of three bytes, and close() writes out the last incomplete group with
    // its padding. Without it, 4 bytes would yield 4 characters instead of 8.
    enc.close();
    return out.str();
}

bool fromBase64(const std::string& text, std::string& bytes)
{
    try {
        std::istringstream in(text);
        Poco::Base64Decoder dec(in);
        std::ostringstream out;
        out << dec.rdbuf();
        bytes = out.str();
        return true;
    } catch (...) {
        return false;
    }
}

// Missing is kept apart from Unreadable because load() may simply start with defaults when there
// is no file, while a file that exists but cannot be read must be preserved before a save.
enum class ReadResult { Ok, Missing, Unreadable };

// Reads until read() returns 0 and does not rely on a file size. `error` is set only for
// Unreadable. On a failure in the middle, `data` may hold the part read so far, so use it only
// after Ok.
ReadResult readWholeFile(const std::string& path, std::string& data, std::string& error)
{
    // O_CLOEXEC keeps the descriptor from leaking into programs started by another thread
    // meanwhile. A directory can be opened this way too, but the first read() then fails and it is
    // reported as Unreadable.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return ReadResult::Missing;
        error = std::strerror(errno);
        return ReadResult::Unreadable;
    }
    data.clear();
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // A signal may interrupt the read before any byte has arrived. That is no error, so
            // the read is tried again.
            if (errno == EINTR)
                continue;
            error = std::strerror(errno);
            ::close(fd);
            return ReadResult::Unreadable;
        }
        if (n == 0)
            break;
        data.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return ReadResult::Ok;
}

std::string joinPath(const std::string& dir, const std::string& name)
{
    if (dir.empty())
        return name;
    if (dir.back() == '/')
        return dir + name;
    return dir + "/" + name;
}

// "/srv/a/settings.json" gives "/srv/a". "/settings.json" has its slash at position 0 and gives
// "/", not an empty text, and a bare "settings.json" gives ".".
std::string folderOf(const std::string& path)
{
    auto pos = path.find_last_of('/');
    return pos == std::string::npos ? std::string(".") : path.substr(0, pos == 0 ? 1 : pos);
}

} // namespace

// Members are initialised in the order of their declaration, whatever the order here. `secrets`
// derives its key file from `path`, so `path` must stay declared before it. The key file lies
// beside the settings file, also when the caller chose another path.
SettingsStore::SettingsStore(const std::string& settingsPath)
    : path(settingsPath.empty() ? defaultSettingsPath() : settingsPath)
    , root(new Object)
    , logger(Poco::Logger::get("SettingsStore"))
    , secrets(joinPath(folderOf(path), "secret.key"))
{
    load();
}

namespace {

// A stored channel runs as a sound card when it names no source (older files say nothing of
// it): only a new or changed channel must name one.
Poco::Dynamic::Var withStoredSourceType(const Poco::Dynamic::Var& channel)
{
    if (channel.type() != typeid(Poco::JSON::Object::Ptr))
        return channel;
    const Poco::JSON::Object::Ptr object = channel.extract<Poco::JSON::Object::Ptr>();
    if (!object || object->has("sourceType"))
        return channel;
    // The copy takes the added member, so the settings in memory stay as they were stored.
    Poco::JSON::Object::Ptr copy = new Poco::JSON::Object(*object);
    copy->set("sourceType", "soundcard");
    return copy;
}

} // namespace

// Splits the settings into small patches and runs the patch check on each: first all members but
// "channels", then one patch per channel. With channels "a" and "b" both bad, the result has a key
// for each of them, not just for the first.
std::map<std::string, std::string> SettingsStore::storedValueProblems() const
{
    std::map<std::string, std::string> problems;
    const Object none;
    std::lock_guard<std::mutex> lock(dataMutex);
    if (!root)
        return problems;
    // Each channel alone, so that one bad channel does not hide the next.
    Object rest(*root);
    // `rest` is a copy of the top level, so removing "channels" here leaves `root` untouched.
    rest.remove("channels");
    if (const std::string why = settingsPatchProblem(rest, none); !why.empty())
        problems[""] = why;
    const Poco::Dynamic::Var channels = root->get("channels");
    // Wraps the given value as the "channels" member of a patch of its own and files the problem
    // found under `id`.
    auto check = [&](const std::string& id, const Poco::Dynamic::Var& patchChannels) {
        Object patch;
        patch.set("channels", patchChannels);
        if (const std::string why = settingsPatchProblem(patch, none); !why.empty())
            problems[id] = why;
    };
    if (Object::Ptr map = channels.type() == typeid(Object::Ptr) ? channels.extract<Object::Ptr>() : nullptr) {
        for (const auto& [id, value] : *map) {
            Object::Ptr one = new Object;
            one->set(id, withStoredSourceType(value));
            check(id, one);
        }
    } else if (Poco::JSON::Array::Ptr list =
                   channels.type() == typeid(Poco::JSON::Array::Ptr) ? channels.extract<Poco::JSON::Array::Ptr>() : nullptr) {
        // The array form has no member names, so a problem is filed under the entry's own "id" or,
        // failing that, its position counted from 1: the first entry without an id appears as "1".
        for (std::size_t i = 0; i < list->size(); ++i) {
            Object::Ptr entry = list->getObject(static_cast<unsigned>(i));
            Poco::JSON::Array::Ptr one = new Poco::JSON::Array;
            one->add(withStoredSourceType(list->get(static_cast<unsigned>(i))));
            check(entry ? entry->optValue<std::string>("id", std::to_string(i + 1)) : std::to_string(i + 1), one);
        }
    } else if (!channels.isEmpty()) {
        check("", channels); // "channels" itself is no channel list
    }
    return problems;
}

// An empty path is judged as the archive folder now in force. archiveDir() takes and releases
// dataMutex, so the caller must not hold it.
std::string SettingsStore::recordingPathProblem(const std::string& recordingPath) const
{
    return recordingPath.empty() ? archiveFolderProblem(archiveDir(std::string()))
                                 : recordingFolderProblem(recordingPath, folderOf(path));
}

std::string SettingsStore::archiveFolderProblem(const std::string& folder) const
{
    // The default lies in the data folder by design: nothing of the data folder is named like
    // the archive's own files, which alone its routes serve. Known by its text or, through
    // links, by where it really lies.
    if (folder.empty())
        return std::string();
    const std::string real = realFolderForm(folder);
    // Two default folders are accepted, because the settings file may lie outside the platform's
    // data folder: for "/srv/a/settings.json" the second one is "/srv/a/archive". An empty real
    // form takes no part in the comparison; otherwise two folders that both have none would count
    // as equal.
    for (const std::string& archive : {defaultArchiveDir(), folderOf(path) + "/archive"})
        if (absoluteFolderForm(folder) == absoluteFolderForm(archive) || (!real.empty() && real == realFolderForm(archive)))
            return std::string();
    return recordingFolderProblem(folder, folderOf(path));
}

std::string SettingsStore::defaultSettingsPath()
{
    return platform::dataFolder() + "/settings.json";
}

std::string SettingsStore::defaultArchiveDir()
{
    return platform::dataFolder() + "/archive";
}

std::string SettingsStore::settingsDir()
{
    return platform::dataFolder() + "/";
}

// The object is filled in stages: an empty one first, then the parsed one, then "channels" if it
// is missing, and the secrets opened last. After a failed parse the empty object stays, so the
// getters fall back on their defaults.
void SettingsStore::load()
{
    std::lock_guard<std::mutex> lock(dataMutex);
    root = new Object;

    std::string text;
    std::string readError;
    switch (readWholeFile(path, text, readError)) {
    case ReadResult::Missing:
        // No file is the normal state before the first save: there is nothing to preserve and no
        // secret to open.
        root->set("channels", Object::Ptr(new Object));
        return;
    case ReadResult::Unreadable:
        // Running on defaults is right, but the operator's file must survive the next save.
        LOG_ERROR(logger, "Cannot read " + path + " (" + readError
                               + "), using defaults; the file is kept as " + path + ".corrupt before anything is saved");
        preserveBeforeSave = true;
        return;
    case ReadResult::Ok:
        break;
    }

    try {
        Poco::JSON::Parser parser;
        Poco::Dynamic::Var parsed = parser.parse(text);
        if (parsed.type() == typeid(Object::Ptr)) {
            root = parsed.extract<Object::Ptr>();
            // A null pointer is replaced at once, since the code below dereferences `root` without
            // a check.
            if (!root)
                root = new Object;
        } else {
            LOG_ERROR(logger, "settings.json does not hold a JSON object, using defaults");
            preserveUnreadableFileLocked();
        }
    } catch (const Poco::JSON::JSONException& e) {
        LOG_ERROR(logger, "settings.json is malformed, using defaults: " + escapeForLog(e.displayText()));
        preserveUnreadableFileLocked();
    } catch (const std::exception& e) {
        LOG_WARNING(logger, "Failed to load settings from " + path + ": " + escapeForLog(exceptionText(e)));
    }

    if (!root->has("channels"))
        root->set("channels", Object::Ptr(new Object));
    unprotectSecretsLocked();
}

// Copies the file instead of moving it, so the original stays in place until a save replaces it.
// If the copy cannot be made, preserveBeforeSave leaves the task to save(), which then renames the
// file. The caller must hold dataMutex.
void SettingsStore::preserveUnreadableFileLocked()
{
    const std::string corrupt = path + ".corrupt";
    std::string data;
    std::string error;
    if (readWholeFile(path, data, error) != ReadResult::Ok) {
        LOG_ERROR(logger, "Could not preserve the unreadable settings file: " + error);
        preserveBeforeSave = true;
        return;
    }
    ::unlink(corrupt.c_str());
    if (platform::writeFileAtomically(corrupt, data, 0600, &error) != platform::AtomicWriteResult::Ok) {
        LOG_ERROR(logger, "Could not preserve the unreadable settings file: " + error);
        preserveBeforeSave = true;
        return;
    }
    LOG_ERROR(logger, "Kept a copy of the unreadable settings at " + corrupt);
}

// Replaces each sealed value in `root` by its plain text. One that cannot be opened becomes empty
// in memory, while its stored form goes into keptProtected under the member's path, where
// protectSecretsLocked() finds it at the next save. The caller must hold dataMutex.
void SettingsStore::unprotectSecretsLocked()
{
    for (SecretFields::StoredMember& member : SecretFields::storedMembers(root)) {
        const std::string stored = member.parent->optValue<std::string>(member.key, "");
        if (stored.compare(0, protectedMarker.size(), protectedMarker) != 0)
            continue; // a plain value written by hand: used as it is, protected at the next save
        std::string sealed;
        std::string plain;
        std::string error = "not Base64";
        if (fromBase64(stored.substr(protectedMarker.size()), sealed) && secrets.unprotect(sealed, plain, &error)) {
            member.parent->set(member.key, plain);
        } else {
            LOG_WARNING(logger, "The stored secret " + escapeForLog(member.path) + " cannot be unprotected (" + error
                                     + "); it counts as empty and is kept as stored until a new value is entered");
            keptProtected[member.path] = stored;
            member.parent->set(member.key, std::string());
        }
    }
}

// Works on the copy that goes to disk, never on `root`. Suppose "controlApiToken" could not be
// opened at load: it is empty in memory, so its stored text is written back unchanged. Once a new
// value is entered, the kept text is dropped and the new value sealed. The caller must hold
// dataMutex.
bool SettingsStore::protectSecretsLocked(Object::Ptr copy, std::string& error)
{
    // Collects the paths met in this copy. Kept values whose path is not among them are dropped at
    // the end, so that a member created later under the same path does not inherit an old secret.
    std::set<std::string> present;
    for (SecretFields::StoredMember& member : SecretFields::storedMembers(copy)) {
        present.insert(member.path);
        const std::string plain = member.parent->optValue<std::string>(member.key, "");
        if (plain.empty()) {
            auto kept = keptProtected.find(member.path);
            member.parent->set(member.key, kept != keptProtected.end() ? kept->second : std::string());
            continue;
        }
        keptProtected.erase(member.path);
        if (!SecretFields::sealed(member, plain))
            continue; // an address without credentials stays readable
        std::string sealed;
        // A failure here ends the whole save, so a secret that could not be sealed is not written
        // as plain text instead.
        if (!secrets.protect(plain, sealed, &error)) {
            error = "cannot protect " + member.path + ": " + error;
            return false;
        }
        member.parent->set(member.key, protectedMarker + toBase64(sealed));
    }
    // A member that is gone has nothing left to keep.
    for (auto it = keptProtected.begin(); it != keptProtected.end();)
        it = present.count(it->first) ? std::next(it) : keptProtected.erase(it);
    return true;
}

// Holds saveMutex from taking the text to the end of the write; otherwise a slower save could put
// older text over newer. dataMutex is released before the settings file is touched, so getters do
// not wait for that write.
bool SettingsStore::save()
{
    std::lock_guard<std::mutex> saveLock(saveMutex);
    std::string text;
    {
        std::lock_guard<std::mutex> lock(dataMutex);
        try {
            // A deep copy, so that the protected forms never reach the settings in memory.
            std::ostringstream compact;
            root->stringify(compact);
            Poco::JSON::Parser parser;
            Object::Ptr copy = parser.parse(compact.str()).extract<Object::Ptr>();
            std::string error;
            if (!protectSecretsLocked(copy, error)) {
                LOG_ERROR(logger, "Cannot serialise settings, not saving: " + error);
                return false;
            }
            std::ostringstream out;
            copy->stringify(out, 2);
            text = out.str();
        } catch (const std::exception& e) {
            LOG_ERROR(logger, "Cannot serialise settings, not saving: " + exceptionText(e));
            return false;
        }
    }
    if (text.empty()) {
        LOG_ERROR(logger, "Refusing to save empty settings text to " + path);
        return false;
    }
    text += '\n';

    // Only load() sets this flag, and it runs in the constructor before other threads can reach
    // the store. After that, saveMutex alone guards it.
    if (preserveBeforeSave) {
        const std::string corrupt = path + ".corrupt";
        struct stat st {};
        // A directory of that name is left alone. The rename then fails and the save is refused,
        // leaving the unreadable file where it is.
        if (::lstat(corrupt.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
            ::unlink(corrupt.c_str());
        // ENOENT means the file has disappeared since load(), so there is nothing left to keep and
        // the save may go on.
        if (::rename(path.c_str(), corrupt.c_str()) != 0 && errno != ENOENT) {
            LOG_ERROR(logger, "Failed to save settings to " + path + ": cannot move the unreadable settings file aside: "
                                   + std::strerror(errno));
            return false;
        }
        LOG_ERROR(logger, "Kept the unreadable settings at " + corrupt);
        // Cleared only after the move succeeded: as long as it fails, every further save tries it
        // again before writing.
        preserveBeforeSave = false;
    }

    std::string error;
    switch (platform::writeFileAtomically(path, text, 0600, &error)) {
    case platform::AtomicWriteResult::Ok:
        return true;
    case platform::AtomicWriteResult::CannotOpenTemp:
        LOG_ERROR(logger, "Cannot open " + path + ".tmp for write");
        return false;
    case platform::AtomicWriteResult::Failed:
        break;
    }
    LOG_ERROR(logger, "Failed to save settings to " + path + ": " + error);
    return false;
}

// Copies by writing the settings as text and parsing that, so no nested object is shared with
// `root` and the caller may change the result without a lock. If this fails, the caller still gets
// an object, holding only "archiveDir".
Object::Ptr SettingsStore::snapshot() const
{
    std::lock_guard<std::mutex> lock(dataMutex);
    Object::Ptr copy;
    try {
        std::ostringstream out;
        root->stringify(out);
        Poco::JSON::Parser parser;
        copy = parser.parse(out.str()).extract<Object::Ptr>();
    } catch (const std::exception& e) {
        LOG_ERROR(logger, "Settings snapshot failed: " + exceptionText(e));
    }
    if (!copy)
        copy = new Object;
    std::string dir = root->optValue<std::string>("archiveDir", "");
    copy->set("archiveDir", dir.empty() ? defaultArchiveDir() : dir);
    return copy;
}

// Nested objects are not merged. A patch {"alarms": {"silenceDurationSecs": 5}} also drops a
// stored silenceThresholdDb, which then reads as its default.
bool SettingsStore::update(Object::Ptr patch)
{
    if (!patch)
        return false;
    {
        std::lock_guard<std::mutex> lock(dataMutex);
        if (!root)
            root = new Object;
        for (const auto& member : *patch)
            root->set(member.first, member.second);
        if (!root->has("channels"))
            root->set("channels", Object::Ptr(new Object));
    }
    // Called after dataMutex is released: save() locks it again itself, and the mutex is not
    // recursive.
    return save();
}
