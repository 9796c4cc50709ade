#include "archive/RetentionWorker.h"

#include "archive/ArchiveLocalTime.h"
#include "archive/ArchiveNames.h"
#include "core/ArchiveLayout.h"
#include "core/ArchivePaths.h"
#include "core/EventBus.h"
#include "core/Log.h"
#include "core/SettingsStore.h"
#include "core/TextUtil.h"
#include "platform/FolderBeneath.h"
#include "platform/OpenFiles.h"

#include <Poco/JSON/Object.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <sstream>

namespace fs = std::filesystem;

namespace {

constexpr int minRetentionDays = 1;
constexpr int maxRetentionDays = 36500;

std::int64_t systemSeconds()
{
    return static_cast<std::int64_t>(std::time(nullptr));
}

std::string quoted(const std::string& path)
{
    return "'" + escapeForLog(path) + "'";
}

std::string notUsableText(const std::string& folder, const std::string& root)
{
    return "Refusing to purge " + quoted(folder) + ": " + quoted(root)
        + " is not a usable archive root (it must be at least one directory below a drive root)";
}

} // namespace

RetentionWorker::RetentionWorker(SettingsStore* store, EventBus* bus, RetentionTimings t, WallClock c)
    : settings(store)
    , eventBus(bus)
    , logger(Poco::Logger::get("RetentionWorker"))
    , timings(t)
    , clock(c ? std::move(c) : WallClock(systemSeconds))
{
}

RetentionWorker::~RetentionWorker()
{
    stop();
}

void RetentionWorker::start()
{
    worker.start([this] { run(); });
}

void RetentionWorker::stop()
{
    worker.stop();
}

void RetentionWorker::run()
{
    LOG_INFO(logger, "Retention worker thread started");
    try {
        while (worker.running()) {
            runPass(true);
            ++passes;
            if (!worker.sleepFor(timings.passInterval))
                break;
        }
        LOG_INFO(logger, "Retention worker thread stopped");
    } catch (const std::exception& e) {
        LOG_FATAL(logger, "Retention worker thread aborted: " + escapeForLog(exceptionText(e)));
    } catch (...) {
        LOG_FATAL(logger, "Retention worker thread aborted with an unknown exception");
    }
}

void RetentionWorker::runOnce()
{
    runPass(false);
}

void RetentionWorker::runPass(bool stoppable)
{
    if (!settings)
        return;
    try {
        const std::vector<ChannelEntry> channels = settings->channelList();
        for (const ChannelEntry& channel : channels) {
            if (stopRequested(stoppable))
                return;
            const std::string root = settings->channelArchiveRoot(channel.id);
            if (isFolder(root))
                purgeChannel(root, channel.retentionDays, channel.id);
        }

        // Roots of channels that are no longer configured, and channel roots visited above.
        const std::string archive = settings->archiveDir(std::string());
        if (!isFolder(archive))
            return;
        // Every folder of a drive root would count as a channel root and be its own root.
        if (!isUsableArchiveRoot(archive)) {
            LOG_ERROR(logger, notUsableText(archive, archive));
            return;
        }
        std::vector<std::string> ids;
        for (const ChannelEntry& channel : channels)
            ids.push_back(channel.id);
        // Real folders only: a link planted here is no channel folder, and never followed.
        for (const std::string& name : platform::FolderBeneath(archive).folderNames()) {
            if (stopRequested(stoppable))
                return;
            // A folder an earlier version named for a configured channel is that channel's
            // (the start-up moves its dates), never an unconfigured channel's to purge.
            if (isDateFolderName(name) || !legacyFolderOwner(name, ids).empty())
                continue;
            std::string channelId = channelIdOfFolderName(name);
            for (const ChannelEntry& channel : channels) {
                if (sanitizeChannelId(channel.id) == name) {
                    channelId = channel.id;
                    break;
                }
            }
            purgeChannel((fs::path(archive) / name).string(), settings->channelConfig(channelId).retentionDays,
                         channelId);
        }
    } catch (const std::exception& e) {
        LOG_ERROR(logger, "Retention runOnce failed: " + escapeForLog(exceptionText(e)));
    }
}

void RetentionWorker::purgeChannel(const std::string& folder, int retentionDays, const std::string& channelId)
{
    if (!settings)
        return;
    try {
        const int days = std::clamp(retentionDays, minRetentionDays, maxRetentionDays);
        if (days != retentionDays)
            LOG_WARNING(logger, "Channel " + escapeForLog(channelId) + ": retentionDays "
                                    + std::to_string(retentionDays) + " is out of range, using " + std::to_string(days)
                                    + " (a negative value would put the cutoff in the future and purge the entire "
                                      "archive)");

        const std::string root = settings->channelArchiveRoot(channelId);
        if (!isUsableArchiveRoot(root)) {
            LOG_ERROR(logger, notUsableText(folder, root));
            return;
        }
        // A channel set to record into a system or the data folder records nothing there,
        // so nothing there is its archive either.
        const std::string refused = settings->recordingPathProblem(settings->channelConfig(channelId).recordingPath);
        if (!refused.empty()) {
            LOG_ERROR(logger, "Refusing to purge " + quoted(folder) + ": " + escapeForLog(refused));
            return;
        }
        if (folder != root && !isInsideRoot(folder, root)) {
            LOG_ERROR(logger, "Refusing to purge " + quoted(folder) + ": outside the archive root " + quoted(root));
            return;
        }

        // Held open, the channel folder itself never a link, so every date folder is looked up
        // and removed beneath it: nothing is deleted where a planted link leads.
        std::string error;
        const platform::FolderBeneath channelFolder = platform::FolderBeneath::open(folder, 1, false, &error);
        if (!channelFolder.isOpen()) {
            LOG_ERROR(logger, "Refusing to purge " + quoted(folder) + ": " + escapeForLog(error));
            return;
        }

        // The cutoff is a UTC date; a folder dated on it stays.
        const std::int64_t cutoff = utcDayOf(clock() - std::int64_t(days) * 86400);
        std::vector<std::string> expired;
        for (const std::string& name : channelFolder.folderNames()) {
            std::int64_t dated = 0;
            if (dateFolderDays(name, dated) && dated < cutoff)
                expired.push_back(name);
        }
        if (expired.empty())
            return;

        // Linux unlinks open files, so a segment still being written (its folder dated
        // before the cutoff only by a clock that was set) would lose what follows.
        std::vector<std::string> openPaths;
        if (!platform::openFilePaths(openPaths))
            LOG_WARNING(logger, "Cannot list the open files of this process; purging without checking for segments "
                                "still being recorded");

        const std::string realFolder = channelFolder.realPath();
        for (const std::string& date : expired) {
            const std::string busy = platform::openFileBelow(realFolder + "/" + date, openPaths);
            if (!busy.empty()) {
                LOG_WARNING(logger, "Keeping expired archive date " + date + " for channel " + escapeForLog(channelId)
                                        + " for now: " + escapeForLog(busy) + " is open (still being recorded?)");
                continue;
            }
            if (!channelFolder.removeTree(date, &error)) {
                LOG_ERROR(logger, "Failed to delete " + escapeForLog(folder + "/" + date) + ": " + escapeForLog(error));
                continue;
            }
            LOG_INFO(logger, "Purged expired archive date " + date + " for channel " + escapeForLog(channelId));
            publishPurged(channelId, date);
        }
    } catch (const std::exception& e) {
        LOG_ERROR(logger, "Error purging channel " + escapeForLog(channelId) + ": " + escapeForLog(e.what()));
    }
}

void RetentionWorker::publishPurged(const std::string& channelId, const std::string& date)
{
    if (!eventBus)
        return;
    Poco::JSON::Object event;
    event.set("channelId", channelId);
    event.set("date", date);
    event.set("type", "retentionPurged");
    std::ostringstream text;
    event.stringify(text, 0);
    eventBus->publish(text.str());
}
