#pragma once
#include <cstdint>
#include <string>

// What the archive's readers make of its names (the rules themselves are in
// core/ArchiveLayout.h): the nominal length of a segment and the day of a date folder.

// The length a segment named HH-MM-SS would have if it ran to the next full hour:
// 3600 - (60 * MM + SS); any other name gives 3600.
double nominalSegmentSeconds(const std::string& name);
// nominalSegmentSeconds of the file name of a path, less its last extension.
double durationImpliedByName(const std::string& path);

// A date folder name that is also a real calendar date (so 2026-02-30 is not), as days since
// 1970-01-01.
bool dateFolderDays(const std::string& name, std::int64_t& days);
