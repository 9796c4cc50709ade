/*
 * Compares folders as text, in an absolute form that ends in one slash, without resolving links.
 */
#include "archive/ArchivePaths.h"

#include <filesystem>

bool isFolder(const std::string& path)
{
    std::error_code ec;
    return std::filesystem::is_directory(path, ec);
}

std::string absoluteFolderForm(const std::string& path)
{
    if (path.empty())
        return std::string();
    try {
        std::string form = std::filesystem::absolute(std::filesystem::path(path)).lexically_normal().string();
        while (!form.empty() && form.back() == '/')
            form.pop_back();
        return form + "/";
    } catch (...) {
        return std::string();
    }
}

bool isUsableArchiveRoot(const std::string& path)
{
    const std::string form = absoluteFolderForm(path);
    // The form of "/" is just "/" and a failed one is empty, so both are refused.
    return form.size() > 1;
}

bool isInsideRoot(const std::string& path, const std::string& root)
{
    const std::string folder = absoluteFolderForm(path);
    const std::string base = absoluteFolderForm(root);
    // The closing slash keeps /data/rec2 out of /data/rec; a root counts as inside itself.
    return !folder.empty() && !base.empty() && folder.compare(0, base.size(), base) == 0;
}
