#pragma once

// Fixed when the program is built: the version by the sources, the build id (the commit the
// program was built from) and its time by the build (backend/BuildId.cmake).
namespace buildinfo {
inline constexpr const char* version = VEXMORA_VERSION;
extern const char* const buildId;
extern const char* const buildTime;
inline constexpr unsigned short webPort = 9157;
} // namespace buildinfo
