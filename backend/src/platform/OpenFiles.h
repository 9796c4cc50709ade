#pragma once
#include <string>
#include <vector>

namespace platform {

// The files this process holds open, by their real paths, read from /proc/self/fd. The
// recording side writes its segments from this process, so a file in this list may still
// be written; Linux lets such a file be unlinked under its writer, which would lose what it
// writes from then on. Only regular files that still have a name count. False when
// the list cannot be read (no /proc).
bool openFilePaths(std::vector<std::string>& paths);

// The first of `openPaths` that lies below `folder` (compared with the folder's real path),
// or empty.
std::string openFileBelow(const std::string& folder, const std::vector<std::string>& openPaths);

} // namespace platform
