/*
 * Opens, creates, lists, moves and removes entries relative to folders held open by descriptor, so
 * that a folder renamed or a link swapped in elsewhere on the path does not redirect the work.
 * `open` reaches the first part of a path in the ordinary way and takes the rest name by name
 * through `child`, which follows no link. Names from callers pass isPlainName before they reach
 * the kernel. openFileBeneath combines `folder` and `file` and checks at the end where the opened
 * file really lies.
 */
#include "platform/FolderBeneath.h"

#include "platform/AtomicFile.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace platform {

namespace {

// One path component only: a slash or ".." would lead out of the open folder, and a NUL would cut
// the name short in c_str(), so that a name other than the checked one is used.
bool isPlainName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos
           && name.find('\0') == std::string::npos;
}

void setError(std::string* error, const std::string& text)
{
    if (error)
        *error = text;
}

// A removal never goes deeper than any archive does; a planted maze of folders ends there.
constexpr int kMaxTreeDepth = 16;

// The entries of an open folder other than "." and "..", each with whether it is a folder
// itself (judged without following a link).
std::vector<std::pair<std::string, bool>> entriesOf(int folder)
{
    std::vector<std::pair<std::string, bool>> entries;
    // closedir closes the descriptor it works on, so a duplicate is handed over and the caller's
    // stays open. A failure yields an empty list, the same as an empty folder.
    const int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    DIR* dir = copy >= 0 ? ::fdopendir(copy) : nullptr;
    if (!dir) {
        if (copy >= 0)
            ::close(copy);
        return entries;
    }
    // The copy shares the folder's read position: a second listing starts from the top.
    ::rewinddir(dir);
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        bool isFolder = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat st {};
            isFolder = ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        entries.emplace_back(name, isFolder);
    }
    ::closedir(dir);
    return entries;
}

// Goes on after a failure and removes what it can, so `error` holds the last problem met; the
// folder itself goes only when nothing in it failed. Links inside are unlinked, never entered.
bool removeTreeAt(int parent, const std::string& name, int depth, std::string* error)
{
    const int opened = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (opened < 0) {
        setError(error, "cannot open " + name + ": " + std::strerror(errno));
        return false;
    }
    const Descriptor folder(opened);
    bool ok = true;
    // The list is complete before the first removal, so deleting does not disturb the reading of
    // the folder.
    for (const auto& [entry, isFolder] : entriesOf(folder.get())) {
        // removeTree starts at depth 1, so folders at depths 1 to 16 are entered and one inside
        // the 16th is refused.
        if (isFolder && depth >= kMaxTreeDepth) {
            setError(error, name + " is nested deeper than " + std::to_string(kMaxTreeDepth) + " folders");
            ok = false;
        } else if (isFolder) {
            // The call stands before `&& ok`, so it runs even after an earlier entry failed.
            ok = removeTreeAt(folder.get(), entry, depth + 1, error) && ok;
        } else if (::unlinkat(folder.get(), entry.c_str(), 0) != 0) {
            setError(error, "cannot remove " + entry + ": " + std::strerror(errno));
            ok = false;
        }
    }
    // By its name in the parent: a link swapped in meanwhile is no folder, and stays.
    if (ok && ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) {
        setError(error, "cannot remove " + name + ": " + std::strerror(errno));
        ok = false;
    }
    return ok;
}

} // namespace

// Splits the path so that its last `beneath` names are opened one by one: "/srv/archive/ch1/day"
// with 2 starts at "/srv/archive" and steps into "ch1" and "day". A relative "a/b" with 1 starts
// at "./a". Doubled slashes make no names, and a `beneath` larger than the path covers all of
// them, starting at "/" or ".".
FolderBeneath FolderBeneath::open(const std::string& path, std::size_t beneath, bool create, std::string* error)
{
    std::vector<std::string> names;
    for (std::size_t at = 0; at <= path.size();) {
        const std::size_t slash = std::min(path.find('/', at), path.size());
        if (slash > at)
            names.push_back(path.substr(at, slash - at));
        at = slash + 1;
    }
    const std::size_t below = std::min(beneath, names.size());
    std::string start = path.empty() || path[0] != '/' ? "." : "";
    for (std::size_t i = 0; i + below < names.size(); ++i)
        start += "/" + names[i];
    if (start.empty())
        start = "/";
    // Whoever set the path chose the links of its first part.
    if (create && !makeDirectories(start, error))
        return FolderBeneath();
    FolderBeneath folder(start);
    if (!folder.isOpen()) {
        setError(error, "cannot open folder " + start + ": " + std::strerror(errno));
        return folder;
    }
    for (std::size_t i = names.size() - below; i < names.size() && folder.isOpen(); ++i)
        folder = folder.child(names[i], create, error);
    return folder;
}

FolderBeneath FolderBeneath::child(const std::string& name, bool create, std::string* error) const
{
    FolderBeneath result;
    const std::string shown = realPath() + "/" + name;
    if (!fd.isOpen() || !isPlainName(name)) {
        setError(error, "not a folder name: " + shown);
        return result;
    }
    // EEXIST is no failure: the open below decides whether what is there is a folder.
    if (create && ::mkdirat(fd.get(), name.c_str(), 0755) != 0 && errno != EEXIST) {
        setError(error, "cannot create folder " + shown + ": " + std::strerror(errno));
        return result;
    }
    result.fd = Descriptor(::openat(fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (result.isOpen())
        return result;
    // Kept because fstatat may overwrite errno. The lookup only words the message; the refusal has
    // already happened.
    const int cause = errno;
    struct stat st {};
    if (::fstatat(fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        setError(error, shown + " is a symbolic link, which is never followed here");
    else
        setError(error, "cannot open folder " + shown + ": " + std::strerror(cause));
    return result;
}

Descriptor FolderBeneath::createFile(const std::string& name, mode_t mode, std::string* error) const
{
    if (!fd.isOpen() || !isPlainName(name)) {
        setError(error, "not a file name: " + name);
        return Descriptor();
    }
    // O_EXCL makes an existing file or link an error, so nothing already there is opened or
    // truncated.
    Descriptor file(::openat(fd.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!file.isOpen())
        setError(error, errno == EEXIST ? std::string("the file already exists") : std::strerror(errno));
    return file;
}

Descriptor FolderBeneath::openForWriting(const std::string& name, std::string* error) const
{
    if (!fd.isOpen() || !isPlainName(name)) {
        setError(error, "not a file name: " + name);
        return Descriptor();
    }
    // Non-blocking only for the open, in case the name is a device that would wait; the flag is
    // cleared once the file proves regular.
    Descriptor file(::openat(fd.get(), name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.isOpen()) {
        setError(error, errno == ELOOP ? name + " is a symbolic link, which is never followed here"
                                       : std::string(std::strerror(errno)));
        return file;
    }
    struct stat st {};
    // Asked of the descriptor, so the answer is about the file opened and not a later one of that
    // name. A second hard link would mean that writing here also changes a file under another
    // name.
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
        setError(error, name + " is not a regular file with a single link");
        return Descriptor();
    }
    ::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK);
    return file;
}

bool FolderBeneath::removeFile(const std::string& name) const
{
    // A link is removed itself, not its target; a folder is refused, since AT_REMOVEDIR is not
    // given.
    return fd.isOpen() && isPlainName(name) && ::unlinkat(fd.get(), name.c_str(), 0) == 0;
}

bool FolderBeneath::removeTree(const std::string& name, std::string* error) const
{
    if (!fd.isOpen() || !isPlainName(name)) {
        setError(error, "not a folder name: " + name);
        return false;
    }
    return removeTreeAt(fd.get(), name, 1, error);
}

std::vector<std::string> FolderBeneath::folderNames() const
{
    std::vector<std::string> names;
    if (!fd.isOpen())
        return names;
    for (const auto& [name, isFolder] : entriesOf(fd.get()))
        if (isFolder)
            names.push_back(name);
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> FolderBeneath::names() const
{
    std::vector<std::string> names;
    if (!fd.isOpen())
        return names;
    for (const auto& entry : entriesOf(fd.get()))
        names.push_back(entry.first);
    std::sort(names.begin(), names.end());
    return names;
}

bool FolderBeneath::moveTo(const std::string& name, const FolderBeneath& to, const std::string& target,
                           std::string* error) const
{
    if (!fd.isOpen() || !to.isOpen() || !isPlainName(name) || !isPlainName(target)) {
        setError(error, "not a name: " + name);
        return false;
    }
    // RENAME_NOREPLACE lets the kernel check and rename in one step, so a target that appears
    // meanwhile is not overwritten. A taken target gives exactly "exists" as the error; a move to
    // another file system fails.
    if (::renameat2(fd.get(), name.c_str(), to.fd.get(), target.c_str(), RENAME_NOREPLACE) != 0) {
        setError(error, errno == EEXIST ? std::string("exists") : std::string(std::strerror(errno)));
        return false;
    }
    return true;
}

bool FolderBeneath::removeEmptyFolder(const std::string& name, std::string* error) const
{
    if (!fd.isOpen() || !isPlainName(name)) {
        setError(error, "not a folder name: " + name);
        return false;
    }
    // The kernel refuses a folder that still has entries, so no check is needed before.
    if (::unlinkat(fd.get(), name.c_str(), AT_REMOVEDIR) != 0) {
        setError(error, std::strerror(errno));
        return false;
    }
    return true;
}

// Links are followed here, unlike in `child`. An empty path or one with a NUL gives a folder that
// is not open.
FolderBeneath::FolderBeneath(const std::string& path)
    : fd(path.empty() || path.find('\0') != std::string::npos
             ? -1
             : ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
{
}

std::string FolderBeneath::realPath() const
{
    return descriptorRealPath(fd.get());
}

std::string FolderBeneath::pathOf(const std::string& name) const
{
    return descriptorPath(fd.get()) + "/" + name;
}

FolderBeneath FolderBeneath::folder(const std::vector<std::string>& names) const
{
    // Works on a duplicate, so each step can close the descriptor before it without closing this
    // object's own. An empty list yields this folder again, and a bad name ends the walk with -1.
    int at = fd.isOpen() ? ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0) : -1;
    for (const std::string& name : names) {
        if (at < 0)
            break;
        // O_NOFOLLOW: a link in place of the folder is refused, not followed.
        const int next = isPlainName(name) ? ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                                           : -1;
        ::close(at);
        at = next;
    }
    FolderBeneath result;
    result.fd = Descriptor(at);
    return result;
}

ReadOnlyFile FolderBeneath::file(const std::string& name) const
{
    if (!fd.isOpen() || !isPlainName(name))
        return ReadOnlyFile();
    // O_NONBLOCK: a pipe planted under the name must not hold the caller until a writer comes.
    const int opened = ::openat(fd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    ReadOnlyFile file{Descriptor(opened)};
    struct stat st {};
    // Only a regular file with one link, owned by the user this process runs as, is handed out.
    if (opened < 0 || ::fstat(opened, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1
        || st.st_uid != ::geteuid())
        return ReadOnlyFile();
    ::fcntl(opened, F_SETFL, ::fcntl(opened, F_GETFL) & ~O_NONBLOCK);
    return file;
}

// The last name is the file and those before it are folders; a single name is looked up directly
// in the root.
ReadOnlyFile openFileBeneath(const FolderBeneath& root, const std::vector<std::string>& names)
{
    if (names.empty())
        return ReadOnlyFile();
    const FolderBeneath folder = root.folder(std::vector<std::string>(names.begin(), names.end() - 1));
    ReadOnlyFile file = folder.file(names.back());
    // Checked on the descriptor itself: whatever was renamed meanwhile, this is where the
    // file to be served lies.
    std::string realRoot = root.realPath();
    // The slash ends the root's last name: without it "/srv/arch" would also match
    // "/srv/archive/x".
    if (!realRoot.empty() && realRoot.back() != '/')
        realRoot += '/';
    const std::string real = file.realPath();
    if (!file.isOpen() || realRoot.empty() || real.size() <= realRoot.size()
        || real.compare(0, realRoot.size(), realRoot) != 0)
        return ReadOnlyFile();
    return file;
}

} // namespace platform
