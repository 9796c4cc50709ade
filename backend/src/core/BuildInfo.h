#pragma once

// Fixed when the program is built (the definitions come from the build).
namespace buildinfo {
inline constexpr const char* version = VEXMORA_VERSION;
inline constexpr const char* buildId = VEXMORA_BUILD_ID;
inline constexpr const char* buildTime = VEXMORA_BUILD_TIME;
inline constexpr unsigned short webPort = 9157;
} // namespace buildinfo
