#pragma once
#include "platform/ReadOnlyFile.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <ostream>

// Where the span export's writer puts the file it makes: bytes it makes itself, and byte
// ranges of segment files, which a sink may have the kernel move (sendfile) instead of
// reading them through the process. Only the bytes in the window [from, to) of the file go
// to the output, so one request can take any part of a file whose every byte is known in
// advance; the writer stops once the window is full. A piece that writes into `stream()`
// itself (an Ogg clip) is not counted: a window is for the exact formats only. Owned by the
// writing thread.
class ExportSink {
public:
    static constexpr std::uint64_t fileEnd = std::numeric_limits<std::uint64_t>::max();

    explicit ExportSink(std::ostream& out, std::uint64_t from = 0, std::uint64_t to = fileEnd);
    virtual ~ExportSink() = default;

    // False once the output failed.
    bool write(const char* data, std::size_t size);
    bool copy(const platform::ReadOnlyFile& file, std::uint64_t offset, std::uint64_t count);
    // The window's end has been reached: nothing more goes out.
    bool full() const { return position >= to; }
    bool good() const { return static_cast<bool>(out); }
    std::ostream& stream() { return out; }

protected:
    // Moves `count` bytes of the file from `offset` to the output; false when fewer went. The
    // default reads them and writes them into the stream.
    virtual bool copyOut(const platform::ReadOnlyFile& file, std::uint64_t offset, std::uint64_t count);

    std::ostream& out;

private:
    // The part of [position, position + size) inside the window, as an offset into it and a
    // length; advances the position past it.
    std::uint64_t overlap(std::uint64_t size, std::uint64_t& skip);

    const std::uint64_t from;
    const std::uint64_t to;
    std::uint64_t position = 0; // bytes of the file passed so far
};
