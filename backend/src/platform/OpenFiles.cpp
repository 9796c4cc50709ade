/*
 * Lists the regular files this process has open by way of its descriptor links, and searches such
 * a list for one below a folder. The list is a snapshot: files opened or closed later do not
 * change it.
 */
#include "platform/OpenFiles.h"

#include "platform/ReadOnlyFile.h"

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
        const int descriptor = std::atoi(entry->d_name);
        struct stat st {};
        // A link count of 0 means the file was already unlinked; the descriptor of this directory
        // scan drops out as no regular file.
        if (::stat(descriptorPath(descriptor).c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink == 0)
            continue;
        std::string target = descriptorRealPath(descriptor);
        if (!target.empty())
            paths.push_back(std::move(target));
    }
    ::closedir(dir);
    return true;
}

std::string openFileBelow(const std::string& folder, const std::vector<std::string>& openPaths)
{
    if (openPaths.empty())
        return std::string();
    char real[PATH_MAX];
    // A folder that cannot be resolved, for instance because it does not exist, gives the empty
    // answer.
    if (!::realpath(folder.c_str(), real))
        return std::string();
    std::string prefix(real);
    // The closing slash keeps "/rec" from matching a file in "/rec2".
    if (prefix.back() != '/')
        prefix += '/';
    for (const std::string& path : openPaths)
        if (path.compare(0, prefix.size(), prefix) == 0)
            return path;
    return std::string();
}

} // namespace platform
