#include "archive/ArchiveNames.h"

#include "archive/ArchiveLocalTime.h"

#include <array>
#include <filesystem>
#include <string_view>

namespace {

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

int number(const std::string& s, size_t at, size_t count)
{
    int value = 0;
    for (size_t i = at; i < at + count; ++i)
        value = value * 10 + (s[i] - '0');
    return value;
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

} // namespace

std::string fileExtension(const std::string& fileName)
{
    const size_t dot = fileName.rfind('.');
    if (dot == std::string::npos)
        return std::string();
    std::string ext = fileName.substr(dot + 1);
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return ext;
}

bool isMediaExtension(const std::string& ext)
{
    return contains(audioExtensions, ext) || contains(videoExtensions, ext);
}

bool isVideoExtension(const std::string& ext)
{
    return contains(videoExtensions, ext);
}

double nominalSegmentSeconds(const std::string& name)
{
    if (name.size() != 8 || name[2] != '-' || name[5] != '-')
        return 3600.0;
    for (size_t at : {0, 1, 3, 4, 6, 7})
        if (!isDigit(name[at]))
            return 3600.0;
    const int minutes = number(name, 3, 2);
    const int seconds = number(name, 6, 2);
    if (minutes > 59 || seconds > 59)
        return 3600.0;
    return 3600.0 - (60.0 * minutes + seconds);
}

double durationImpliedByName(const std::string& path)
{
    try {
        return nominalSegmentSeconds(std::filesystem::path(path).stem().string());
    } catch (...) {
        return 3600.0;
    }
}

bool isDateFolderName(const std::string& name)
{
    if (name.size() != 10 || name[4] != '-' || name[7] != '-')
        return false;
    for (size_t at : {0, 1, 2, 3, 5, 6, 8, 9})
        if (!isDigit(name[at]))
            return false;
    return true;
}

bool dateFolderDays(const std::string& name, std::int64_t& days)
{
    if (!isDateFolderName(name))
        return false;
    const int year = number(name, 0, 4);
    const int month = number(name, 5, 2);
    const int day = number(name, 8, 2);
    if (day < 1 || day > daysInMonth(year, month))
        return false;
    days = daysFromCivil(year, month, day);
    return true;
}
