#pragma once
#include <cstdint>

namespace platform {

// Local time minus UTC in seconds at instant t (seconds since 1970) in the process's time
// zone, as the C library knows it; 0 when the instant cannot be converted. Safe from any
// thread.
std::int32_t localUtcOffset(std::int64_t t);

} // namespace platform
