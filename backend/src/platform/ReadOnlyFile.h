#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// A file opened for reading by its owner (one thread), closed when destroyed. Reads name
// their offset, so the same open file can serve any range.
class ReadOnlyFile {
public:
    explicit ReadOnlyFile(const std::string& path);
    ~ReadOnlyFile();
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

    bool isOpen() const { return fd >= 0; }

    // Up to `size` bytes from `offset`; fewer at the end of the file, 0 there or on an error.
    std::size_t readAt(std::uint64_t offset, char* buffer, std::size_t size) const;

    // Sends up to `count` bytes from `offset` on the connected socket `socketFd`, the kernel
    // moving them without a copy through this process. Stops early at the end of the file
    // (one that shrank), when the socket fails (the peer left), or when the peer has taken
    // nothing for `stallTimeoutMs`. Returns the bytes sent. The socket is non-blocking only
    // during the call.
    std::uint64_t sendTo(int socketFd, std::uint64_t offset, std::uint64_t count, int stallTimeoutMs) const;

private:
    int fd = -1;
};

} // namespace platform
