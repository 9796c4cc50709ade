#include "platform/ReadOnlyFile.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace platform {

std::string descriptorPath(int descriptor)
{
    return "/proc/self/fd/" + std::to_string(descriptor);
}

std::string descriptorRealPath(int descriptor)
{
    if (descriptor < 0)
        return std::string();
    char target[PATH_MAX];
    const ssize_t n = ::readlink(descriptorPath(descriptor).c_str(), target, sizeof target);
    if (n <= 0 || n == static_cast<ssize_t>(sizeof target) || target[0] != '/')
        return std::string();
    return std::string(target, static_cast<size_t>(n));
}

ReadOnlyFile::ReadOnlyFile(const std::string& path)
    : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC))
{
}

std::uint64_t ReadOnlyFile::size() const
{
    struct stat st {};
    return fd.isOpen() && ::fstat(fd.get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

std::int64_t ReadOnlyFile::modifiedNanos() const
{
    struct stat st {};
    if (!fd.isOpen() || ::fstat(fd.get(), &st) != 0)
        return 0;
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

std::string ReadOnlyFile::readPath() const
{
    return descriptorPath(fd.get());
}

std::string ReadOnlyFile::realPath() const
{
    return descriptorRealPath(fd.get());
}

std::size_t ReadOnlyFile::readAt(std::uint64_t offset, char* buffer, std::size_t size) const
{
    std::size_t total = 0;
    while (total < size) {
        const ssize_t n = ::pread(fd.get(), buffer + total, size - total, static_cast<off_t>(offset + total));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        total += static_cast<std::size_t>(n);
    }
    return total;
}

std::uint64_t ReadOnlyFile::sendTo(int socketFd, std::uint64_t offset, std::uint64_t count, int stallTimeoutMs) const
{
    // Non-blocking, so that a peer that stops reading is noticed by the poll's time-out: a
    // blocking sendfile that moves a few bytes now and then would wait on for ever.
    const int flags = ::fcntl(socketFd, F_GETFL);
    if (flags < 0 || ::fcntl(socketFd, F_SETFL, flags | O_NONBLOCK) < 0)
        return 0;
    std::uint64_t sent = 0;
    while (sent < count) {
        // One call moves at most about 2 GiB; the loop carries on from where it stopped.
        off_t at = static_cast<off_t>(offset + sent);
        const ssize_t n = ::sendfile(socketFd, fd.get(), &at, static_cast<size_t>(count - sent));
        if (n > 0) {
            sent += static_cast<std::uint64_t>(n);
            continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            break; // the end of the file, or the connection failed
        pollfd ready {socketFd, POLLOUT, 0};
        const int r = ::poll(&ready, 1, stallTimeoutMs);
        if (r == 0 || (r < 0 && errno != EINTR))
            break;
    }
    ::fcntl(socketFd, F_SETFL, flags);
    return sent;
}

} // namespace platform
