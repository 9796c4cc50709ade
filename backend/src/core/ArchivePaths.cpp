#include "core/ArchivePaths.h"

#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>

namespace {

// "/a/b" and "/a/b/" alike as "/a/b/"; "/" stays "/".
std::string asFolder(std::string path)
{
    if (path.empty() || path.back() != '/')
        path += '/';
    return path;
}

std::string absoluteText(const std::string& path)
{
    return std::filesystem::absolute(std::filesystem::path(path)).lexically_normal().string();
}

bool realPath(const std::string& path, std::string& out)
{
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved)
        return false;
    out = resolved;
    std::free(resolved);
    return true;
}

bool strictlyInside(const std::string& file, const std::string& folder)
{
    return file.size() > folder.size() && file.compare(0, folder.size(), folder) == 0;
}

bool hasDotDotSegment(const std::string& path)
{
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find_first_of("/\\", start);
        if (end == std::string::npos)
            end = path.size();
        if (path.compare(start, end - start, "..") == 0 && end - start == 2)
            return true;
        start = end + 1;
    }
    return false;
}

bool isRegularFile(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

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
    return form.size() > 1;
}

bool isInsideRoot(const std::string& path, const std::string& root)
{
    const std::string folder = absoluteFolderForm(path);
    const std::string base = absoluteFolderForm(root);
    return !folder.empty() && !base.empty() && folder.compare(0, base.size(), base) == 0;
}

bool isRealPathInsideRoot(const std::string& path, const std::string& root)
{
    if (path.empty() || root.empty() || path.find('\0') != std::string::npos || hasDotDotSegment(path))
        return false;
    try {
        if (!strictlyInside(absoluteText(path), asFolder(absoluteText(root))) || !isRegularFile(path))
            return false;
        std::string realFile;
        std::string realRoot;
        if (!realPath(path, realFile) || !realPath(root, realRoot))
            return false;
        return strictlyInside(realFile, asFolder(realRoot));
    } catch (...) {
        return false;
    }
}
