/*
 * Words an audio result by using its code as an index into a name table.
 */
#include "engine/AudioBackend.h"

std::string audioErrorText(const AudioResult& result)
{
    // Order must match AudioResult::Code, since the position is the code.
    static const char* const names[] = {
        "no error",     "warning",           "unknown error",     "no devices found",
        "invalid device", "device disconnected", "memory error",    "invalid parameter",
        "invalid use",  "driver error",      "system error",      "thread error",
    };
    // The code is a plain int: 11 is the last valid index, -1 or 12 gets the fallback.
    const bool known = result.code >= 0 && result.code < static_cast<int>(sizeof names / sizeof names[0]);
    std::string text = known ? names[result.code] : "unspecified error";
    if (!result.text.empty())
        text += " -- " + result.text;
    return text;
}
