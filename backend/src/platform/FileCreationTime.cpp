/*
 * Asks statx for a file's birth time and returns it as fractional seconds.
 */
#include "platform/FileCreationTime.h"

#include <cmath>
#include <fcntl.h>
#include <sys/stat.h>

namespace platform {

double fileCreationTime(const std::string& path)
{
    struct statx st {};
    // The call can succeed without supplying a birth time, so the returned mask is checked as
    // well.
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &st) != 0 || !(st.stx_mask & STATX_BTIME))
        return NAN;
    return static_cast<double>(st.stx_btime.tv_sec) + static_cast<double>(st.stx_btime.tv_nsec) * 1e-9;
}

} // namespace platform
