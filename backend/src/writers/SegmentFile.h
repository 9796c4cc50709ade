#pragma once
#include "platform/FolderBeneath.h"

#include <cstddef>
#include <cstdint>
#include <string>

// One file of a segment (the audio, or its waveform side file) written through a plain
// descriptor without a buffer of our own: what a write accepted is in the file at once, so
// a reader sees it and a crash of the process cannot lose it, and a failed write says
// exactly how many bytes reached the disk. Owned by one writer, used on its thread only.
class SegmentFile {
public:
    SegmentFile() = default;
    ~SegmentFile();
    SegmentFile(const SegmentFile&) = delete;
    SegmentFile& operator=(const SegmentFile&) = delete;

    // Creates the new file `name` in `folder` (mode 0644 less the umask). An existing file
    // or a link of that name is never opened, truncated or replaced: that fails, and `error`
    // says why.
    bool create(const platform::FolderBeneath& folder, const std::string& name, std::string* error);
    // Opens the existing regular file `name` in `folder` for reading and writing as it is,
    // positioned at its end; a link, or a file with another link elsewhere, is refused.
    bool openExisting(const platform::FolderBeneath& folder, const std::string& name, std::string* error);
    void close();
    bool isOpen() const { return file_.isOpen(); }

    // Writes at the position and moves it past what was written. Returns the bytes that
    // reached the file: all of them, or fewer when the write failed (`error` says why).
    std::size_t append(const void* data, std::size_t size, std::string* error);
    // Overwrites bytes at `offset` without moving the position (header counts).
    bool writeAt(std::uint64_t offset, const void* data, std::size_t size);
    // Reads up to `size` bytes at `offset`; returns how many were read.
    std::size_t readAt(std::uint64_t offset, void* data, std::size_t size) const;
    // Cuts the file to `size` bytes and puts the position there.
    bool truncate(std::uint64_t size, std::string* error);

    std::uint64_t position() const { return position_; }
    // The length of the file on disk (0 when it cannot be read).
    std::uint64_t length() const;

private:
    // pwrite until everything is written or the file refuses more; returns the bytes written.
    std::size_t writeFully(std::uint64_t offset, const void* data, std::size_t size, std::string* error) const;

    platform::Descriptor file_;
    std::uint64_t position_ = 0;
};
