/*
 * Climbs the path until statvfs answers, then judges that volume by its flags and free blocks.
 */
#include "platform/FreeSpace.h"

#include <sys/statvfs.h>

namespace platform {

bool volumeHasRoom(const std::string& folder, std::uint64_t bytes)
{
    std::string at = folder.empty() ? std::string(".") : folder;
    struct statvfs info {};
    while (::statvfs(at.c_str(), &info) != 0) {
        const auto slash = at.find_last_of('/');
        if (slash == std::string::npos || at == "/")
            return true;
        // "/data/a" becomes "/data", then "/", where another failure ends the climb.
        at = slash == 0 ? std::string("/") : at.substr(0, slash);
    }
    if (info.f_flag & ST_RDONLY)
        return false;
    // f_bavail, counted in f_frsize units, leaves out blocks reserved for root.
    return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize >= bytes;
}

} // namespace platform
