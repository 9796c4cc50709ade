/*
 * Runs a callable in a forked child with its own mount namespace and brings its text back through
 * a pipe. The child marks a refused namespace or mount with a text prefix and a thrown exception
 * with exit code 2, which the parent turns into the result's fields. A separate helper sizes a
 * filler file to leave a given amount of free space.
 */
#include "kit/WavTmpfs.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// One write may take only part of the text, so it goes on from where the last one stopped. An
// error ends it quietly, and the parent then sees a shortened text.
void writeAll(int fd, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
}

const char skipMark[] = "SKIP:";

} // namespace

WavTmpfsResult runWithTmpfs(const std::string& mountPoint, const std::string& options, bool readOnly,
                            const std::function<std::string()>& body)
{
    WavTmpfsResult result;
    int fds[2];
    if (::pipe(fds) != 0) {
        result.crashed = true;
        result.report = "pipe failed";
        return result;
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        std::string out;
        // The order matters: the child leaves the shared namespace first, then stops mount
        // propagation, so that the tmpfs mounted last cannot spread to the machine's mounts.
        if (::unshare(CLONE_NEWNS) != 0) {
            out = std::string(skipMark) + "unshare(CLONE_NEWNS) is not permitted: " + std::strerror(errno);
        } else if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            out = std::string(skipMark) + "cannot make the mounts private: " + std::strerror(errno);
        } else if (::mount("tmpfs", mountPoint.c_str(), "tmpfs", readOnly ? MS_RDONLY : 0, options.c_str()) != 0) {
            out = std::string(skipMark) + "cannot mount a tmpfs: " + std::strerror(errno);
        } else {
            try {
                out = body();
            } catch (const std::exception& e) {
                out = std::string("exception: ") + e.what();
                writeAll(fds[1], out);
                ::_exit(2);
            }
        }
        // _exit skips the exit handlers and stdio buffers inherited from the parent, which would
        // otherwise run or be flushed twice.
        writeAll(fds[1], out);
        ::_exit(0);
    }
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        result.crashed = true;
        result.report = "fork failed";
        return result;
    }
    std::string text;
    char buffer[4096];
    ssize_t n;
    // Reads to the end before waitpid: a child with a report larger than the pipe holds would
    // block while the parent waited for it.
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            text.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (text.rfind(skipMark, 0) == 0) {
        // sizeof counts the terminating zero, so 5 characters are cut.
        result.skipReason = text.substr(sizeof skipMark - 1);
        return result;
    }
    result.report = text;
    // Death by a signal counts as a crash too, and the report keeps any text that arrived.
    result.crashed = !WIFEXITED(status) || WEXITSTATUS(status) != 0;
    return result;
}

void fillVolumeLeaving(const std::string& filler, const std::string& folder, std::uint64_t room)
{
    struct statvfs info {};
    const std::uint64_t free
        = ::statvfs(folder.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize : 0;
    // With 100000 bytes free and a room of 40000, the filler grows by 60000.
    if (free >= room) {
        std::ofstream(filler, std::ios::app) << std::string(free - room, 'x');
        return;
    }
    // With 8192 bytes free and a room of 40960, the filler loses 32768; a shorter one becomes
    // empty.
    const std::uint64_t cut = room - free;
    const std::uintmax_t size = std::filesystem::file_size(filler);
    std::filesystem::resize_file(filler, size > cut ? size - cut : 0);
}
