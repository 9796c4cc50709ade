#include "platform/OpenFiles.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

namespace platform {

bool openFilePaths(std::vector<std::string>& paths)
{
    paths.clear();
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir)
        return false;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        // stat follows the link to the open file itself: regular files that still have a name.
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        struct stat st {};
        if (::stat(link.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink == 0)
            continue;
        char target[PATH_MAX];
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
        if (n <= 0 || n == static_cast<ssize_t>(sizeof target) || target[0] != '/')
            continue;
        paths.emplace_back(target, static_cast<size_t>(n));
    }
    ::closedir(dir);
    return true;
}

std::string openFileBelow(const std::string& folder, const std::vector<std::string>& openPaths)
{
    if (openPaths.empty())
        return std::string();
    char real[PATH_MAX];
    if (!::realpath(folder.c_str(), real))
        return std::string();
    std::string prefix(real);
    if (prefix.back() != '/')
        prefix += '/';
    for (const std::string& path : openPaths)
        if (path.compare(0, prefix.size(), prefix) == 0)
            return path;
    return std::string();
}

} // namespace platform
