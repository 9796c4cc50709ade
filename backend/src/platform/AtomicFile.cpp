/*
 * Creates folder chains and replaces whole files in one step. writeFileAtomically prepares the
 * parent folder with makeDirectories, writes and flushes a temporary file beside the target,
 * renames it into place and then flushes the folder. The temporary name is derived from the path
 * alone, so two writers of the same path must not run at once.
 */
#include "platform/AtomicFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

std::string errnoText(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

// "a.json" gives ".", "/a.json" gives "/" and "/x/a.json" gives "/x".
std::string parentOf(const std::string& path)
{
    auto pos = path.find_last_of('/');
    if (pos == std::string::npos)
        return ".";
    if (pos == 0)
        return "/";
    return path.substr(0, pos);
}

// Best effort: the rename has already succeeded by then, so a failure here is not reported.
void syncFolder(const std::string& dir)
{
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

} // namespace

bool makeDirectories(const std::string& dir, std::string* error)
{
    if (dir.empty())
        return true;
    std::string partial;
    size_t pos = 0;
    while (pos != std::string::npos) {
        // Searching from 1 skips a leading slash: "/a/b" makes "/a" and then "/a/b".
        pos = dir.find('/', pos + 1);
        partial = dir.substr(0, pos);
        if (partial.empty())
            continue;
        if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
            if (error)
                *error = errnoText("cannot create folder " + partial);
            return false;
        }
    }
    // EEXIST above also covers a plain file of that name, so the result is checked; stat follows
    // links, so a link to a folder passes.
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        if (error)
            *error = "not a folder: " + dir;
        return false;
    }
    return true;
}

AtomicWriteResult writeFileAtomically(const std::string& path, const std::string& data, mode_t mode,
                                      std::string* error)
{
    const std::string dir = parentOf(path);
    if (!makeDirectories(dir, error))
        return AtomicWriteResult::Failed;

    const std::string tmp = path + ".tmp";
    // A fresh file, never an old one or whatever a link planted under that name points to
    // (writing through it would overwrite a file outside this folder).
    ::unlink(tmp.c_str());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        if (error)
            *error = errnoText("cannot open " + tmp);
        return AtomicWriteResult::CannotOpenTemp;
    }
    // The umask may have narrowed the mode; the secrets need exactly ours.
    ::fchmod(fd, mode);

    // The text is built first, because close and unlink may overwrite errno.
    auto fail = [&](const std::string& what) {
        if (error)
            *error = errnoText(what);
        if (fd >= 0)
            ::close(fd);
        ::unlink(tmp.c_str());
        return AtomicWriteResult::Failed;
    };

    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail("write to " + tmp + " failed");
        }
        done += static_cast<size_t>(n);
    }
    // Flushed before the rename, or a power loss could leave the final name on incomplete data.
    if (::fsync(fd) != 0)
        return fail("flush of " + tmp + " failed");
    int rc = ::close(fd);
    // Cleared even when close failed, so that `fail` does not close the same number twice.
    fd = -1;
    if (rc != 0)
        return fail("close of " + tmp + " failed");
    if (::rename(tmp.c_str(), path.c_str()) != 0)
        return fail("rename of " + tmp + " to " + path + " failed");
    syncFolder(dir);
    return AtomicWriteResult::Ok;
}

} // namespace platform
