#pragma once
#include <Poco/Logger.h>

class SettingsStore;

// Reads the archive: lists days and segments, probes and cuts segment files. Starts no
// thread and opens nothing; it meets the recording side only through the files.
class ArchiveManager {
public:
    explicit ArchiveManager(SettingsStore* settings);

private:
    SettingsStore* settings;
    Poco::Logger& logger;
};
