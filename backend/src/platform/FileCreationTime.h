#pragma once
#include <string>

namespace platform {

// When a file was made, in seconds since 1970 with their fraction; NaN where the file system
// keeps no such time or the file cannot be read. A copy of a file is made anew, so its
// creation time is the copy's.
double fileCreationTime(const std::string& path);

} // namespace platform
