// The archive-layout migrations at start-up: date folders of the old layout
// (<recordingPath>/<sanitized id>/YYYY-MM-DD) move up into <recordingPath>, and those of a
// channel folder that earlier versions named with "_" for every byte now encoded move into
// the channel's folder.
#include "engine/AudioEngine.h"
#include "engine/MigrationResult.h"

#include "core/ArchiveLayout.h"
#include "core/Log.h"
#include "core/SettingsStore.h"
#include "core/TextUtil.h"

#include <Poco/Path.h>

#include <fcntl.h>
#include <sys/stat.h>

namespace {

// Whether `name` in `parent` is a symbolic link (judged without following it).
bool isLinkAt(const platform::FolderBeneath& parent, const std::string& name)
{
    struct stat st {};
    return ::fstatat(parent.descriptor(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

} // namespace

MigrationResult moveDateFolders(const std::string& parentPath, const std::string& folderName,
                                const std::string& intoName)
{
    MigrationResult result;
    if (parentPath.empty() || folderName.empty())
        return result;
    try {
        Poco::Path root(parentPath);
        root.makeDirectory();
        const std::string oldFolder = Poco::Path(root, folderName).toString();
        Poco::Path oldDir(root);
        oldDir.pushDirectory(folderName);
        Poco::Path into(root);
        if (!intoName.empty())
            into.pushDirectory(intoName);
        // The parent as its path names it; the folders below it held open and never reached
        // through a link, so nothing moves out of or into where a link leads.
        const platform::FolderBeneath parent(parentPath);
        const platform::FolderBeneath old = parent.folder({folderName});
        if (!old.isOpen()) {
            if (parent.isOpen() && isLinkAt(parent, folderName)) {
                result.messages.push_back("not migrating '" + oldFolder
                                          + "': it is a symbolic link, which is never followed here");
            }
            return result;
        }
        result.oldFolderAbsent = false;
        std::string error;
        const platform::FolderBeneath target = intoName.empty() ? parent.folder({}) : parent.child(intoName, true, &error);
        if (!target.isOpen()) {
            result.messages.push_back("cannot open '" + into.toString() + "': " + error);
            return result;
        }

        for (const std::string& name : old.names()) {
            if (!isDateFolderName(name)) {
                ++result.nonDate;
                continue;
            }
            const std::string source = Poco::Path(oldDir, name).toString();
            const std::string moved = Poco::Path(into, name).toString();
            // Never over anything there: a folder, an empty one, a file or a dangling link.
            if (old.moveTo(name, target, name, &error)) {
                ++result.moved;
            } else if (error == "exists") {
                result.messages.push_back("not moving '" + source + "': '" + moved
                                          + "' already exists -- merge it by hand, nothing was overwritten");
                ++result.skipped;
            } else {
                result.messages.push_back("could not move '" + source + "' to '" + moved + "': " + error);
                ++result.skipped;
            }
        }

        if (old.names().empty()) {
            if (parent.removeEmptyFolder(folderName, &error))
                result.oldFolderRemoved = true;
            else
                result.messages.push_back("leaving '" + oldFolder + "' in place: " + error);
        }
    } catch (const std::exception& e) {
        result.messages.push_back("migration failed: " + exceptionText(e));
    }
    return result;
}

namespace {

// `what`: the summary's first words, with the folder; `moved`: where the date folders went.
void logMigration(Poco::Logger& logger, const std::string& channelId, const std::string& what,
                  const std::string& moved, const MigrationResult& r)
{
    const std::string logId = escapeForLog(channelId);
    for (const auto& message : r.messages)
        LOG_WARNING(logger, "Channel " + logId + ": " + escapeForLog(message));
    if (r.oldFolderAbsent)
        return;
    LOG_INFO(logger, "Channel " + logId + ": " + what + " -- " + std::to_string(r.moved) + " date folder(s) " + moved
                         + ", " + std::to_string(r.skipped) + " skipped, " + std::to_string(r.nonDate)
                         + " non-date entr(y/ies) left where they were"
                         + (r.oldFolderRemoved ? "; the empty old folder was removed" : ""));
}

} // namespace

void AudioEngine::migrateArchiveLayout()
{
    try {
        const std::vector<ChannelEntry> channels = settings->channelList();
        std::vector<std::string> ids;
        for (const auto& entry : channels)
            ids.push_back(entry.id);
        const std::string archive = settings->archiveDir(std::string());
        for (const auto& entry : channels) {
            if (!entry.recordingPath.empty()) {
                logMigration(logger, entry.id, "archive layout migrated in '" + escapeForLog(entry.recordingPath) + "'",
                             "moved up", moveDateFolders(entry.recordingPath, legacyChannelFolderName(entry.id)));
                continue;
            }
            // A channel whose id earlier versions wrote with "_" for other bytes: its date
            // folders move into the folder it has now, unless another channel claims the old.
            const std::string legacy = legacyChannelFolderName(entry.id);
            const std::string folder = sanitizeChannelId(entry.id);
            if (legacy == folder || legacyFolderOwner(legacy, ids) != entry.id)
                continue;
            const Poco::Path root = Poco::Path(archive).makeDirectory();
            logMigration(logger, entry.id,
                         "archive folder of earlier versions '" + escapeForLog(Poco::Path(root, legacy).toString()) + "'",
                         "moved into '" + escapeForLog(Poco::Path(root, folder).toString()) + "'",
                         moveDateFolders(archive, legacy, folder));
        }
    } catch (const std::exception& e) {
        LOG_ERROR(logger, "Archive layout migration failed: " + exceptionText(e));
    }
}
