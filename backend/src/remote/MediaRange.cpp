/*
 * A Range header is reduced to one inclusive byte range clamped to the file, and extensions are
 * mapped to content types. evaluateMediaRange starts from a whole-file result and returns it for a
 * header it cannot read; only after the numbers are parsed can the result become unsatisfiable or
 * partial.
 */
#include "remote/MediaRange.h"

#include <Poco/String.h>

#include <cstdint>
#include <map>

namespace {

// A run of decimal digits; a value past 64 bits saturates (it lies past every file's end).
bool readNumber(const std::string& text, std::uint64_t& value)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    value = 0;
    for (char c : text) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, since the product could wrap round to a small, wrongly valid
        // offset. 18446744073709551615 still fits; one more saturates.
        if (value > (UINT64_MAX - digit) / 10) {
            value = UINT64_MAX;
            return true;
        }
        value = value * 10 + digit;
    }
    return true;
}

std::string trimBlanks(const std::string& text)
{
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return std::string();
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

} // namespace

std::string MediaRange::contentRange() const
{
    if (kind == Kind::Unsatisfiable)
        return "bytes */" + std::to_string(size);
    return "bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" + std::to_string(size);
}

MediaRange evaluateMediaRange(const std::optional<std::string>& rangeHeader, std::uint64_t size)
{
    MediaRange range;
    range.size = size;
    // For an empty file size - 1 would wrap to the largest number.
    const std::uint64_t last = size == 0 ? 0 : size - 1;
    range.end = last;
    if (!rangeHeader)
        return range;

    const std::string& value = *rangeHeader;
    if (value.size() < 6 || Poco::icompare(value.substr(0, 6), "bytes=") != 0)
        return range;
    // Without a comma the count is npos - 6, still huge, and substr stops at the end of the text.
    const std::string spec = trimBlanks(value.substr(6, value.find(',') - 6));
    const size_t dash = spec.find('-');
    if (dash == std::string::npos)
        return range;
    const std::string before = spec.substr(0, dash);
    const std::string after = spec.substr(dash + 1);

    std::uint64_t start = 0;
    std::uint64_t end = UINT64_MAX;
    if (!before.empty()) {
        // An open range such as "500-" leaves the end at its maximum, which is clamped below: of
        // 1000 bytes it gives 500 to 999.
        if (!readNumber(before, start) || (!after.empty() && !readNumber(after, end)) || end < start)
            return range;
    } else {
        std::uint64_t count = 0;
        if (!readNumber(after, count))
            return range;
        // A suffix counts from the end: of 1000 bytes "-200" starts at 800, and "-2000" at 0
        // instead of wrapping below it.
        start = count < size ? size - count : 0;
        if (count == 0) {
            range.kind = MediaRange::Kind::Unsatisfiable;
            return range;
        }
    }
    range.kind = MediaRange::Kind::Unsatisfiable;
    // An empty file fails here for any start, 0 included.
    if (start >= size)
        return range;
    range.start = start;
    range.end = end > last ? last : end;
    range.kind = MediaRange::Kind::Partial;
    return range;
}

std::string mediaContentType(const std::string& ext)
{
    static const std::map<std::string, std::string> types = {
        {"mp4", "video/mp4"},  {"ts", "video/mp2t"},  {"webm", "video/webm"}, {"mkv", "video/x-matroska"},
        {"mp3", "audio/mpeg"}, {"mp2", "audio/mpeg"}, {"ogg", "audio/ogg"},   {"flac", "audio/flac"},
    };
    const auto it = types.find(ext);
    return it == types.end() ? std::string("audio/wav") : it->second;
}
