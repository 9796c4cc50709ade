#pragma once
#include "platform/Descriptor.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// The name of an open descriptor in /proc/self/fd, and where that link leads now (empty when
// unknown: a closed descriptor, no /proc, or a file that has no name any more).
std::string descriptorPath(int descriptor);
std::string descriptorRealPath(int descriptor);

// A file opened for reading by its owner (one thread), closed when destroyed. Reads name
// their offset, so the same open file can serve any range.
class ReadOnlyFile {
public:
    explicit ReadOnlyFile(const std::string& path);
    // Takes over an open descriptor (-1: a closed file).
    explicit ReadOnlyFile(Descriptor descriptor) : fd(std::move(descriptor)) {}
    ReadOnlyFile() = default;

    bool isOpen() const { return fd.isOpen(); }
    // The file's size now; 0 when closed or unknown.
    std::uint64_t size() const;
    // When the file was last written, in nanoseconds since 1970; 0 when closed or unknown.
    std::int64_t modifiedNanos() const;
    // The path of the open file itself, whatever happens to its name meanwhile, for readers
    // that open files by name: "/proc/self/fd/<n>". Valid while this object is open.
    std::string readPath() const;
    // Where the file lies now, every link resolved (read from /proc/self/fd); empty when
    // unknown.
    std::string realPath() const;

    // Up to `size` bytes from `offset`; fewer at the end of the file, 0 there or on an error.
    std::size_t readAt(std::uint64_t offset, char* buffer, std::size_t size) const;

    // Sends up to `count` bytes from `offset` on the connected socket `socketFd`, the kernel
    // moving them without a copy through this process. Stops early at the end of the file
    // (one that shrank), when the socket fails (the peer left), or when the peer has taken
    // nothing for `stallTimeoutMs`. Returns the bytes sent. The socket is non-blocking only
    // during the call.
    std::uint64_t sendTo(int socketFd, std::uint64_t offset, std::uint64_t count, int stallTimeoutMs) const;

private:
    Descriptor fd;
};

} // namespace platform
