#pragma once
#include <cstdint>
#include <optional>
#include <string>

// The one byte range a segment download serves, from the request's Range header and the
// file's size. Only the first range of a list is served; a file is never answered with a
// multipart body.
struct MediaRange {
    enum class Kind {
        Whole,         // no Range header, or one that cannot be read: 200
        Partial,       // a satisfiable range: 206
        Unsatisfiable, // 416 with "bytes */<size>"
    };

    Kind kind = Kind::Whole;
    std::uint64_t start = 0;
    std::uint64_t end = 0; // inclusive; meaningful only when length() is not 0
    std::uint64_t size = 0;

    // The bytes the answer carries: 0 for an empty file.
    std::uint64_t length() const { return size == 0 ? 0 : end - start + 1; }
    // "bytes <start>-<end>/<size>", or "bytes */<size>" for an unsatisfiable range.
    std::string contentRange() const;
};

// Evaluates the Range header (absent: nothing) against a file of `size` bytes, as the HTTP
// rules say: a header that cannot be read (another unit, no "-", a number with other
// characters, a last byte before the first) is ignored and the whole file served; a
// readable range that lies past the end, a suffix of 0 bytes, or any range of an empty
// file is unsatisfiable. The unit "bytes" is matched without case; blanks around the first
// range of a list are skipped, and a number past 64 bits counts as the largest one.
MediaRange evaluateMediaRange(const std::optional<std::string>& rangeHeader, std::uint64_t size);

// The Content-Type of a segment by its lower-case extension (without the dot); "audio/wav"
// for every extension not in the table, and for none.
std::string mediaContentType(const std::string& ext);
