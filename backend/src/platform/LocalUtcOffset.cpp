/*
 * Takes the offset from localtime_r for the given instant, so daylight saving in force then is
 * included.
 */
#include "platform/LocalUtcOffset.h"

#include <ctime>

namespace platform {

std::int32_t localUtcOffset(std::int64_t t)
{
    const std::time_t when = static_cast<std::time_t>(t);
    std::tm local {};
    if (!::localtime_r(&when, &local))
        return 0;
    return static_cast<std::int32_t>(local.tm_gmtoff);
}

} // namespace platform
