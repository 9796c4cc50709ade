#pragma once
#include "engine/Clock.h"

#include <Poco/Logger.h>

#include <cstdint>
#include <string>

// Where the writer thread puts a new segment: <root>/<YYYY-MM-DD>/<HH-MM-SS>.<ext> (the names
// of core/ArchiveLayout.h) with the local date and time of the segment's start, where a name
// that is taken (a file or folder exists there) is never used again.

// A segment opened at segmentStart in the local hour segmentHour, under the zone's offset
// segmentUtcOffset, is due to be replaced: the local hour of now differs, the offset changed
// (the end of summer time: the repeated hour has the same number), or it has run for an hour
// (the clock came back to its hour).
bool needsHourRollover(int segmentHour, int segmentUtcOffset, std::int64_t segmentStart, std::int64_t now,
                       const LocalDateTime& localNow);

struct SegmentNameResult {
    std::string path;      // the free name chosen; empty when none was free
    std::string takenPath; // the first candidate that was taken; empty when none was
};

// The name for a segment starting at `start`. hourAligned: "HH-00-00" of the start's hour is
// tried first. Then "HH-MM-SS" of the start and of each following second, for up to an
// hour, each in the date folder of its own instant; the first free one is the result.
// Throws Poco exceptions of the path facility for a malformed root.
SegmentNameResult segmentFilePath(const std::string& root, const Clock& clock, std::int64_t start, bool hourAligned,
                                  const std::string& extension);

// Logs a taken name: a warning when another name was found, an error when none was.
void logSegmentNameCollision(Poco::Logger& logger, const std::string& channelId, const SegmentNameResult& result);

// segmentFilePath, with the collision logged; an empty path when no free name exists or the
// root cannot be used (logged).
std::string buildSegmentPath(Poco::Logger& logger, const std::string& root, const std::string& channelId,
                             const Clock& clock, std::int64_t start, bool hourAligned, const std::string& extension);
