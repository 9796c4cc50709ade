/*
 * Derives the data folder's path from the environment, read anew on each call, and creates
 * nothing.
 */
#include "platform/DataFolder.h"

#include <cstdlib>

namespace platform {

std::string dataFolder()
{
    const char* base = std::getenv("ProgramData");
    std::string root = (base && *base) ? std::string(base) : std::string("/var/lib");
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    // Emptied, or the result would start with two slashes.
    if (root == "/")
        root.clear();
    return root + "/Kelvanto/Vexmora/Logger";
}

} // namespace platform
