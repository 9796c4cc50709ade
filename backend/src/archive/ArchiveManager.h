#pragma once
#include "archive/SegmentEntry.h"

#include <Poco/Logger.h>

#include <string>
#include <vector>

class SettingsStore;

// Reads the archive: lists each channel's days and segments (and, with later parts, probes
// and cuts segment files). Holds only the settings store it was given (not owned) and its
// logger, keeps no state between calls and takes no lock, so any number of HTTP pool threads
// may call it at once. It meets the recording side only through the files. None of its
// operations throws.
class ArchiveManager {
public:
    explicit ArchiveManager(SettingsStore* settings);

    // The channel's date folders with the number of media files in each, newest first.
    // Empty when the channel's root does not exist.
    std::vector<SegmentDateCount> listSegmentDates(const std::string& channelId) const;

    // The media files of one date folder (date not empty; a date that is not a plain folder
    // name is read through sanitizeChannelId, so it never leaves the root) or of all of them
    // (date empty), newest first, at most `limit` entries. Older folders are not read once
    // the limit is reached.
    std::vector<SegmentEntry> listSegments(const std::string& channelId, const std::string& date,
                                           size_t limit) const;

private:
    SettingsStore* settings;
    Poco::Logger& logger;
};
