// The archive-layout migration at start-up: date folders of the old layout
// (<recordingPath>/<sanitized id>/YYYY-MM-DD) move up into <recordingPath>.
#include "engine/AudioEngine.h"
#include "engine/MigrationResult.h"

#include "core/ArchiveLayout.h"
#include "core/Log.h"
#include "core/SettingsStore.h"
#include "core/TextUtil.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Path.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <sys/stat.h>

namespace {

// Anything at the path, a dangling symbolic link included: rename() would replace an empty
// folder, a file or a link there without a word, so all of them count as taken.
bool somethingAt(const std::string& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0)
        return true;
    if (errno == ENOENT)
        return false;
    throw std::runtime_error("cannot examine '" + path + "': " + std::strerror(errno));
}

} // namespace

MigrationResult moveDateFolders(const std::string& recordingPath, const std::string& folderName)
{
    MigrationResult result;
    if (recordingPath.empty() || folderName.empty())
        return result;
    try {
        Poco::Path root(recordingPath);
        root.makeDirectory();
        Poco::Path oldDir(root);
        oldDir.pushDirectory(folderName);
        const std::string oldFolder = Poco::Path(root, folderName).toString();
        Poco::File old(oldFolder);
        if (!old.exists() || !old.isDirectory())
            return result;
        result.oldFolderAbsent = false;

        std::vector<std::string> names;
        try {
            old.list(names);
        } catch (const std::exception& e) {
            result.messages.push_back("cannot read '" + oldFolder + "': " + exceptionText(e));
            return result;
        }

        for (const auto& name : names) {
            if (!isDateFolderName(name)) {
                ++result.nonDate;
                continue;
            }
            const std::string source = Poco::Path(oldDir, name).toString();
            const std::string target = Poco::Path(root, name).toString();
            try {
                if (somethingAt(target)) {
                    result.messages.push_back("not moving '" + source + "': '" + target
                                              + "' already exists -- merge it by hand, nothing was overwritten");
                    ++result.skipped;
                    continue;
                }
                Poco::File(source).renameTo(target);
                ++result.moved;
            } catch (const std::exception& e) {
                result.messages.push_back("could not move '" + source + "' to '" + target + "': " + exceptionText(e));
                ++result.skipped;
            }
        }

        std::vector<std::string> left;
        old.list(left);
        if (left.empty()) {
            try {
                old.remove(false);
                result.oldFolderRemoved = true;
            } catch (const std::exception& e) {
                result.messages.push_back("leaving '" + oldFolder + "' in place: " + exceptionText(e));
            }
        }
    } catch (const std::exception& e) {
        result.messages.push_back("migration failed: " + exceptionText(e));
    }
    return result;
}

void AudioEngine::migrateArchiveLayout()
{
    try {
        for (const auto& entry : settings->channelList()) {
            if (entry.recordingPath.empty())
                continue;
            const MigrationResult r = moveDateFolders(entry.recordingPath, legacyChannelFolderName(entry.id));
            const std::string logId = escapeForLog(entry.id);
            for (const auto& message : r.messages)
                LOG_WARNING(logger, "Channel " + logId + ": " + escapeForLog(message));
            if (r.oldFolderAbsent)
                continue;
            LOG_INFO(logger, "Channel " + logId + ": archive layout migrated in '" + escapeForLog(entry.recordingPath)
                                 + "' -- " + std::to_string(r.moved) + " date folder(s) moved up, "
                                 + std::to_string(r.skipped) + " skipped, " + std::to_string(r.nonDate)
                                 + " non-date entr(y/ies) left where they were"
                                 + (r.oldFolderRemoved ? "; the empty old folder was removed" : ""));
        }
    } catch (const std::exception& e) {
        LOG_ERROR(logger, "Archive layout migration failed: " + exceptionText(e));
    }
}
