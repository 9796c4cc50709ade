// The archive index: a channel's date folders and the segment files in them.
#include "archive/ArchiveManager.h"

#include "core/ArchiveLayout.h"
#include "core/ArchivePaths.h"
#include "core/Log.h"
#include "core/SettingsStore.h"
#include "core/TextUtil.h"

#include <Poco/File.h>

#include <algorithm>
#include <filesystem>
#include <functional>

namespace fs = std::filesystem;

namespace {

// Listings follow no link out of the channel's root (`realRoot`, its real folder form): the
// media routes would refuse what lies beyond it, and a listing should not even name it.
bool isListedDay(const fs::directory_entry& day, const std::string& realRoot)
{
    // is_directory() follows links, so a linked folder passes it; the real path decides whether it
    // leaves the root.
    return day.is_directory() && !realPathLeaves(day.path().string(), realRoot);
}

bool isListedSegment(const fs::directory_entry& file, const std::string& realRoot)
{
    // The extension test comes first and spares other files the work of resolving their real path.
    return isMediaExtension(fileExtension(file.path().filename().string()))
        && !realPathLeaves(file.path().string(), realRoot);
}

} // namespace

// Gives the day folders newest first, each with its count of listed segments; a folder without any
// is kept with a count of 0. Without settings or a root folder the list is empty. Exceptions are
// logged rather than passed on, so the caller gets whatever was gathered.
std::vector<SegmentDateCount> ArchiveManager::listSegmentDates(const std::string& channelId) const
{
    std::vector<SegmentDateCount> dates;
    if (!settings)
        return dates;
    try {
        const std::string root = settings->channelArchiveRoot(channelId);
        // directory_iterator throws on a missing folder; a channel without a folder yet is an
        // empty list, not a logged error.
        if (!isFolder(root))
            return dates;
        const std::string realRoot = realFolderForm(root);
        for (const fs::directory_entry& day : fs::directory_iterator(root)) {
            if (!isListedDay(day, realRoot))
                continue;
            SegmentDateCount item;
            item.date = day.path().filename().string();
            // The inner try confines a failure to its own day: that folder is still listed, with
            // the files counted so far, and the next days are read as usual.
            try {
                for (const fs::directory_entry& file : fs::directory_iterator(day.path()))
                    if (isListedSegment(file, realRoot))
                        ++item.count;
            } catch (const std::exception& e) {
                LOG_WARNING(logger, "Counting segments in " + escapeForLog(item.date) + " failed: "
                                        + escapeForLog(exceptionText(e)));
            }
            dates.push_back(std::move(item));
        }
        // For names written as YYYY-MM-DD, descending text order is newest first.
        std::sort(dates.begin(), dates.end(),
                  [](const SegmentDateCount& a, const SegmentDateCount& b) { return a.date > b.date; });
    } catch (const std::exception& e) {
        LOG_ERROR(logger,
                  "listSegmentDates failed for " + escapeForLog(channelId) + ": " + escapeForLog(exceptionText(e)));
    }
    return dates;
}

// An empty `date` means every day folder. Days and the files in them are taken in descending name
// order, so `limit` keeps the newest entries; planExportSpan sorts the result again because it
// needs ascending order.
std::vector<SegmentEntry> ArchiveManager::listSegments(const std::string& channelId, const std::string& date,
                                                       size_t limit) const
{
    std::vector<SegmentEntry> entries;
    if (!settings || limit == 0)
        return entries;
    try {
        const fs::path root = settings->channelArchiveRoot(channelId);
        const std::string realRoot = realFolderForm(root.string());
        std::vector<std::string> days;
        if (!date.empty()) {
            // The date is sanitized before it becomes part of a path, and the folder must pass the
            // same root check as those found by iterating, since it may be a link.
            const std::string day = (root / sanitizeChannelId(date)).string();
            if (isFolder(day) && !realPathLeaves(day, realRoot))
                days.push_back(day);
        } else if (isFolder(root.string())) {
            for (const fs::directory_entry& day : fs::directory_iterator(root))
                if (isListedDay(day, realRoot))
                    days.push_back(day.path().string());
            std::sort(days.begin(), days.end(), std::greater<>());
        }

        for (const std::string& day : days) {
            const std::string dayName = fs::path(day).filename().string();
            try {
                std::vector<std::string> files;
                for (const fs::directory_entry& file : fs::directory_iterator(day))
                    if (isListedSegment(file, realRoot))
                        files.push_back(file.path().string());
                // Sorting the whole day before any entry is built lets the limit cut off the
                // oldest files, whose sizes are then never read.
                std::sort(files.begin(), files.end(), std::greater<>());
                for (std::string& path : files) {
                    // The file name is taken as a copy here because `path` is moved into the entry
                    // below.
                    const std::string fileName = fs::path(path).filename().string();
                    SegmentEntry entry;
                    entry.date = dayName;
                    // Only the last dot separates the extension: "a.b.mp3" gives the name "a.b".
                    entry.name = fileName.substr(0, fileName.rfind('.'));
                    entry.ext = fileExtension(fileName);
                    entry.isVideo = isVideoExtension(entry.ext);
                    // getSize() throws if the file has vanished since the folder was read. The
                    // catch below then skips the rest of this day but keeps the entries already
                    // added, and the next day follows.
                    entry.sizeBytes = static_cast<std::int64_t>(Poco::File(path).getSize());
                    entry.path = std::move(path);
                    entries.push_back(std::move(entry));
                    // The limit counts over all days together, so reaching it leaves both loops.
                    if (entries.size() >= limit)
                        return entries;
                }
            } catch (const std::exception& e) {
                LOG_WARNING(logger, "Listing segments in " + escapeForLog(dayName) + " failed: "
                                        + escapeForLog(exceptionText(e)));
            }
        }
    } catch (const std::exception& e) {
        // A failure out here, such as an unreadable root, still returns the entries collected
        // before it.
        LOG_ERROR(logger, "listSegments failed for " + escapeForLog(channelId) + ": " + escapeForLog(exceptionText(e)));
    }
    return entries;
}
