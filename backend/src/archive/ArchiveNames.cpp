/*
 * Derives a segment's nominal length and a date folder's day number from the names alone, without
 * touching the disk.
 */
#include "archive/ArchiveNames.h"

#include "archive/ArchiveLocalTime.h"
#include "core/ArchiveLayout.h"

#include <filesystem>

double nominalSegmentSeconds(const std::string& name)
{
    int hour = 0;
    int minute = 0;
    int second = 0;
    if (!parseSegmentName(name, hour, minute, second))
        return 3600.0;
    // 14-20-30 gives 3600 - 1230 = 2370; the hour plays no part.
    return 3600.0 - (60.0 * minute + second);
}

double durationImpliedByName(const std::string& path)
{
    try {
        return nominalSegmentSeconds(std::filesystem::path(path).stem().string());
    } catch (...) {
        return 3600.0;
    }
}

bool dateFolderDays(const std::string& name, std::int64_t& days)
{
    if (!isDateFolderName(name))
        return false;
    const int year = std::stoi(name.substr(0, 4));
    const int month = std::stoi(name.substr(5, 2));
    const int day = std::stoi(name.substr(8, 2));
    // A month outside 1..12 has 0 days, so it fails here too, and `days` is left unset.
    if (day < 1 || day > daysInMonth(year, month))
        return false;
    days = daysFromCivil(year, month, day);
    return true;
}
