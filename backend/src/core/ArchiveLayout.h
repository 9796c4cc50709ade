#pragma once
#include "platform/FolderBeneath.h"

#include <string>

// The archive's naming rules, shared by the side that writes segments and every side that
// reads them: <root>/<YYYY-MM-DD>/<HH-MM-SS>.<ext>, named after the local date and start
// time, with the waveform side file "<segment file>.dat" beside each segment. Pure
// functions; any thread may call them.

// "YYYY-MM-DD" of a local date.
std::string dateFolderName(int year, int month, int day);
// The form of a date folder name: exactly ten characters, dddd-dd-dd (a calendar date or
// not).
bool isDateFolderName(const std::string& name);

// "HH-MM-SS" of a local time.
std::string segmentName(int hour, int minute, int second);
// A segment name: exactly HH-MM-SS, two digits each, minutes and seconds at most 59 (the
// hour's digits may be any). The three numbers are handed back only when it is one.
bool parseSegmentName(const std::string& name, int& hour, int& minute, int& second);

// The waveform side file of a segment: its path with ".dat" appended.
extern const std::string waveformSuffix; // ".dat"
std::string waveformPathOf(const std::string& segmentPath);

// The text after the last "." of a file name, lower-cased (ASCII letters only); empty when
// the name has no ".".
std::string fileExtension(const std::string& fileName);
// fileExtension of the last name of a path, so that a dot in a folder name never counts.
std::string pathExtension(const std::string& path);
// The ten extensions of segment files (wav mp3 mp2 ogg flac mp4 ts mkv webm mov), given in
// lower case; every other file in a date folder (side files included) is not a segment.
bool isMediaExtension(const std::string& ext);
// The five of them that hold video (mp4 ts mkv webm mov).
bool isVideoExtension(const std::string& ext);

// What a file name is in the archive: a segment (a segment name, ".", a media extension in
// any letter case), the side file of one, or neither.
enum class ArchiveFileName { Other, Segment, SideFile };
ArchiveFileName archiveFileNameKind(const std::string& fileName);

// The date folder of a segment path <channel folder>/<date>/<file>, opened (and with
// `create` made when missing) beneath the channel folder's parent: neither the channel folder nor the date
// folder is ever reached through a link (a user who owns one may plant it), so nothing is
// created or written where a link leads. Closed, with `error` in words, when it cannot.
// Touches the disk; any thread may call it.
platform::FolderBeneath openSegmentFolder(const std::string& segmentPath, bool create, std::string* error);
