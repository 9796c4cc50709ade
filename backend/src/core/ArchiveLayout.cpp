/*
 * Builds and recognises the names used in the recording archive: date folders such as
 * "2024-05-01", segments such as "14-30-00.wav" and their side files such as "14-30-00.wav.dat".
 * The checks work on the text alone and do not touch the disk; only openSegmentFolder reaches the
 * file system. archiveFileNameKind combines the segment parser and the extension lists to sort a
 * file name into segment, side file or other.
 */
#include "core/ArchiveLayout.h"

#include <array>
#include <cstdio>
#include <string_view>

const std::string waveformSuffix = ".dat";

namespace {

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Both characters must already be known to be digits; "07" gives 7.
int twoDigits(const std::string& s, size_t at)
{
    return (s[at] - '0') * 10 + (s[at + 1] - '0');
}

constexpr std::array<std::string_view, 5> audioExtensions{"wav", "mp3", "mp2", "ogg", "flac"};
constexpr std::array<std::string_view, 5> videoExtensions{"mp4", "ts", "mkv", "webm", "mov"};

template <size_t N>
bool contains(const std::array<std::string_view, N>& list, const std::string& ext)
{
    for (std::string_view item : list)
        if (item == ext)
            return true;
    return false;
}

bool isSegmentFileName(const std::string& fileName)
{
    // Splits at the last dot, so "14-30-00.wav.bak" fails: the part before it is 12 characters
    // long, not 8.
    const size_t dot = fileName.rfind('.');
    int hour = 0;
    int minute = 0;
    int second = 0;
    return dot != std::string::npos && parseSegmentName(fileName.substr(0, dot), hour, minute, second)
        && isMediaExtension(fileExtension(fileName));
}

} // namespace

std::string dateFolderName(int year, int month, int day)
{
    // Zero padding gives each part a fixed width, so for four-digit years sorting by name sorts by
    // date.
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", year, month, day);
    return text;
}

// Tests the shape only, not the calendar: "2024-99-99" passes.
bool isDateFolderName(const std::string& name)
{
    if (name.size() != 10 || name[4] != '-' || name[7] != '-')
        return false;
    for (size_t at : {0, 1, 2, 3, 5, 6, 8, 9})
        if (!isDigit(name[at]))
            return false;
    return true;
}

std::string segmentName(int hour, int minute, int second)
{
    char text[32];
    std::snprintf(text, sizeof text, "%02d-%02d-%02d", hour, minute, second);
    return text;
}

bool parseSegmentName(const std::string& name, int& hour, int& minute, int& second)
{
    if (name.size() != 8 || name[2] != '-' || name[5] != '-')
        return false;
    for (size_t at : {0, 1, 3, 4, 6, 7})
        if (!isDigit(name[at]))
            return false;
    // The digits are checked by now, as twoDigits requires. The outputs are written only on
    // success, so a refused name leaves the caller's values untouched.
    const int minutes = twoDigits(name, 3);
    const int seconds = twoDigits(name, 6);
    if (minutes > 59 || seconds > 59)
        return false;
    hour = twoDigits(name, 0);
    minute = minutes;
    second = seconds;
    return true;
}

std::string waveformPathOf(const std::string& segmentPath)
{
    return segmentPath + waveformSuffix;
}

std::string fileExtension(const std::string& fileName)
{
    // The result has no dot and is empty for a name without one or ending in one. Only ASCII
    // letters are lowered, whatever the locale, to match the lower-case lists.
    const size_t dot = fileName.rfind('.');
    if (dot == std::string::npos)
        return std::string();
    std::string ext = fileName.substr(dot + 1);
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return ext;
}

std::string pathExtension(const std::string& path)
{
    // The folder part is cut off first, or a dot in a folder name would count: "/a.b/file" has no
    // extension.
    const size_t slash = path.find_last_of('/');
    return fileExtension(slash == std::string::npos ? path : path.substr(slash + 1));
}

bool isMediaExtension(const std::string& ext)
{
    return contains(audioExtensions, ext) || contains(videoExtensions, ext);
}

bool isVideoExtension(const std::string& ext)
{
    return contains(videoExtensions, ext);
}

ArchiveFileName archiveFileNameKind(const std::string& fileName)
{
    if (isSegmentFileName(fileName))
        return ArchiveFileName::Segment;
    const size_t suffix = waveformSuffix.size();
    // "14-30-00.wav.dat" loses its last 4 characters and is then a segment name. "14-30-00.dat"
    // leaves "14-30-00", which has no extension, and so is Other.
    if (fileName.size() > suffix && fileName.compare(fileName.size() - suffix, suffix, waveformSuffix) == 0
        && isSegmentFileName(fileName.substr(0, fileName.size() - suffix)))
        return ArchiveFileName::SideFile;
    return ArchiveFileName::Other;
}

platform::FolderBeneath openSegmentFolder(const std::string& segmentPath, bool create, std::string* error)
{
    const size_t slash = segmentPath.find_last_of('/');
    // Without a slash the folder is the current one; a slash at position 0 means the root, where
    // substr would give an empty text.
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : segmentPath.substr(0, slash);
    // The channel folder and its date folder.
    return platform::FolderBeneath::open(folder, 2, create, error);
}
