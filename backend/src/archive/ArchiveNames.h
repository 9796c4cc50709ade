#pragma once
#include <cstdint>
#include <string>

// The naming rules of the archive, as the writers lay it out and every reader relies on:
// date folders YYYY-MM-DD, segment files HH-MM-SS.<ext> with side files beside them.

// The text after the last "." of a file name, lower-cased (ASCII letters only); empty when
// the name has no ".".
std::string fileExtension(const std::string& fileName);

// The ten extensions of segment files (wav mp3 mp2 ogg flac mp4 ts mkv webm mov), given in
// lower case; every other file in a date folder (side files included) is not a segment.
bool isMediaExtension(const std::string& ext);
// The five of them that hold video (mp4 ts mkv webm mov).
bool isVideoExtension(const std::string& ext);

// The length a segment named HH-MM-SS would have if it ran to the next full hour:
// 3600 - (60 * MM + SS); any other name gives 3600.
double nominalSegmentSeconds(const std::string& name);
// nominalSegmentSeconds of the file name of a path, less its last extension.
double durationImpliedByName(const std::string& path);

// The form of a date folder name: exactly ten characters, dddd-dd-dd.
bool isDateFolderName(const std::string& name);
// A date folder name that is also a real calendar date (so 2026-02-30 is not), as days since
// 1970-01-01.
bool dateFolderDays(const std::string& name, std::int64_t& days);
