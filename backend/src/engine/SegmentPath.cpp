/*
 * Names segment files without ever handing out a name that exists on disk, and decides when the
 * hour's file is due for replacement. buildSegmentPath runs the search in segmentFilePath, passes
 * the result to the collision log and turns Poco exceptions into an empty path. No state is kept
 * between calls: a name is only checked, not reserved, so the same start gives the same path until
 * a file is created there.
 */
#include "engine/SegmentPath.h"

#include "core/ArchiveLayout.h"
#include "core/Log.h"
#include "core/TextUtil.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Path.h>

namespace {

constexpr std::int64_t hourTicks = 3600 * Clock::ticksPerSecond;
constexpr int maxNameTries = 3600;

std::string candidate(const std::string& root, const LocalDateTime& t, int minute, int second,
                      const std::string& extension)
{
    Poco::Path path(root);
    // Without this, a root like "/data/rec" would parse "rec" as the file name, and setFileName
    // would replace it.
    path.makeDirectory();
    path.pushDirectory(dateFolderName(t.year, t.month, t.day));
    path.setFileName(segmentName(t.hour, minute, second) + "." + extension);
    return path.toString();
}

bool taken(const std::string& path)
{
    return Poco::File(path).exists();
}

} // namespace

bool needsHourRollover(int segmentHour, int segmentUtcOffset, std::int64_t segmentStart, std::int64_t now,
                       const LocalDateTime& localNow)
{
    // A segment opened at 10:59:50 is due at 11:00:00, after ten seconds; the elapsed test matters
    // only while hour and offset both still match.
    return localNow.hour != segmentHour || localNow.utcOffsetSeconds != segmentUtcOffset
        || now - segmentStart >= hourTicks;
}

SegmentNameResult segmentFilePath(const std::string& root, const Clock& clock, std::int64_t start, bool hourAligned,
                                  const std::string& extension)
{
    SegmentNameResult result;
    if (hourAligned) {
        const std::string aligned = candidate(root, clock.toLocal(start), 0, 0, extension);
        if (!taken(aligned)) {
            result.path = aligned;
            return result;
        }
        result.takenPath = aligned;
    }
    // Converting each instant anew carries the date along: if 23-59-59 is taken, the next try is
    // 00-00-00 in the following day's folder.
    for (int i = 0; i < maxNameTries; ++i) {
        const LocalDateTime t = clock.toLocal(start + i * Clock::ticksPerSecond);
        const std::string path = candidate(root, t, t.minute, t.second, extension);
        if (!taken(path)) {
            result.path = path;
            return result;
        }
        // Keeps the first collision, so a taken hour-aligned name is the one logged.
        if (result.takenPath.empty())
            result.takenPath = path;
    }
    return result;
}

void logSegmentNameCollision(Poco::Logger& logger, const std::string& channelId, const SegmentNameResult& result)
{
    if (result.takenPath.empty())
        return;
    const std::string prefix = "Channel " + escapeForLog(channelId) + ": ";
    if (result.path.empty())
        LOG_ERROR(logger, prefix + "no free segment name within an hour of '" + escapeForLog(result.takenPath)
                              + "' -- not recording rather than overwriting a file");
    else
        LOG_WARNING(logger, prefix + "segment '" + escapeForLog(result.takenPath)
                                + "' already exists -- the local clock has been here before (the end of daylight "
                                  "saving time, or a clock correction). Recording continues in '"
                                + escapeForLog(result.path) + "' instead of overwriting it.");
}

std::string buildSegmentPath(Poco::Logger& logger, const std::string& root, const std::string& channelId,
                             const Clock& clock, std::int64_t start, bool hourAligned, const std::string& extension)
{
    try {
        const SegmentNameResult result = segmentFilePath(root, clock, start, hourAligned, extension);
        logSegmentNameCollision(logger, channelId, result);
        return result.path;
    } catch (const Poco::PathSyntaxException& e) {
        // PathSyntaxException derives from Poco::Exception, so it must be caught first.
        LOG_ERROR(logger, "Invalid recording path '" + escapeForLog(root) + "' for channel " + escapeForLog(channelId)
                              + ": " + escapeForLog(e.displayText()));
    } catch (const Poco::Exception& e) {
        LOG_ERROR(logger, "Cannot build segment path under '" + escapeForLog(root) + "': " + escapeForLog(e.displayText()));
    }
    // Reached only after a logged exception.
    return std::string();
}
