#include "core/ArchivePaths.h"

#include <algorithm>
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

// The names of a path relative to the folder it starts with, split at "/".
std::vector<std::string> namesAfter(const std::string& path, const std::string& folder)
{
    std::vector<std::string> names;
    size_t start = folder.size();
    while (start <= path.size()) {
        const size_t end = std::min(path.find('/', start), path.size());
        names.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return names;
}

// A folder's absolute form without its final "/" ("/" itself stays), and the real path of
// its longest existing part with the rest appended; empty when it cannot be made absolute.
std::vector<std::string> folderForms(const std::string& folder)
{
    std::string lexical = absoluteFolderForm(folder);
    if (lexical.empty())
        return {};
    if (lexical.size() > 1)
        lexical.pop_back();
    std::string existing = lexical;
    std::string rest;
    std::string real;
    while (!realPath(existing, real)) {
        const size_t slash = existing.find_last_of('/');
        if (slash == std::string::npos || existing == "/")
            return {lexical};
        rest = existing.substr(slash) + rest;
        existing = slash == 0 ? std::string("/") : existing.substr(0, slash);
    }
    if (real == "/" && !rest.empty())
        real.clear();
    return {lexical, real + rest};
}

// The system folder (/etc, /usr, ...) that a folder's form is or lies in; empty for none.
std::string systemFolderOf(const std::string& form)
{
    static const char* const kSystemFolders[] = {"etc", "proc", "sys", "dev", "boot", "usr", "bin", "sbin", "root"};
    const std::string first = form.substr(1, form.find('/', 1) == std::string::npos ? std::string::npos
                                                                                     : form.find('/', 1) - 1);
    for (const char* name : kSystemFolders)
        if (first == name)
            return "/" + first;
    return first.compare(0, 3, "lib") == 0 ? "/" + first : std::string();
}

bool isSameOrBelow(const std::string& form, const std::string& folder)
{
    return form == folder || strictlyInside(form, asFolder(folder));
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

std::string realFolderForm(const std::string& path)
{
    std::string real;
    return !path.empty() && realPath(path, real) ? asFolder(real) : std::string();
}

bool realPathLeaves(const std::string& path, const std::string& realFolder)
{
    std::string real;
    return realPath(path, real) && (realFolder.empty() || !strictlyInside(real, realFolder));
}

bool isRealPathInsideRoot(const std::string& path, const std::string& root)
{
    if (!namesBelowRoot(path, root) || !isRegularFile(path))
        return false;
    std::string realFile;
    std::string realRoot;
    return realPath(path, realFile) && realPath(root, realRoot) && strictlyInside(realFile, asFolder(realRoot));
}

std::optional<std::vector<std::string>> namesBelowRoot(const std::string& path, const std::string& root)
{
    if (path.empty() || root.empty() || path.find('\0') != std::string::npos || hasDotDotSegment(path))
        return std::nullopt;
    try {
        const std::string file = absoluteText(path);
        const std::string folder = asFolder(absoluteText(root));
        if (!strictlyInside(file, folder))
            return std::nullopt;
        return namesAfter(file, folder);
    } catch (...) {
        return std::nullopt;
    }
}

std::string recordingFolderProblem(const std::string& folder, const std::string& dataFolder)
{
    if (folder.empty())
        return std::string();
    try {
        const std::string shown = "'" + folder + "'";
        // A relative folder would move with whatever folder the service was started in.
        if (folder.front() != '/')
            return shown + " is not an absolute path";
        const std::vector<std::string> forms = folderForms(folder);
        if (forms.empty())
            return shown + " cannot be made an absolute path";
        const std::vector<std::string> dataForms = folderForms(dataFolder);
        for (const std::string& form : forms) {
            if (form == "/")
                return shown + " is the root of the file system";
            const std::string system = systemFolderOf(form);
            if (!system.empty())
                return shown + (form == system ? " is the system folder " : " lies in the system folder ") + system;
            for (const std::string& data : dataForms) {
                if (form == data)
                    return shown + " is the program's data folder";
                if (isSameOrBelow(form, data))
                    return shown + " lies in the program's data folder " + data;
                if (isSameOrBelow(data, form))
                    return shown + " holds the program's data folder " + data;
            }
        }
        return std::string();
    } catch (const std::exception& e) {
        return "'" + folder + "' cannot be checked: " + e.what();
    }
}
