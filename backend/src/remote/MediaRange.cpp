#include "remote/MediaRange.h"

#include <map>
#include <stdexcept>

namespace {

bool readNumber(const std::string& text, std::uint64_t& value)
{
    try {
        value = std::stoull(text);
        return true;
    } catch (const std::logic_error&) { // invalid_argument or out_of_range
        return false;
    }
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
    const std::uint64_t last = size == 0 ? 0 : size - 1;
    range.end = last;
    if (!rangeHeader)
        return range;

    const std::string& value = *rangeHeader;
    range.kind = MediaRange::Kind::Unsatisfiable;
    if (value.size() < 6 || value.compare(0, 6, "bytes=") != 0)
        return range;
    const std::string spec = value.substr(6);
    const size_t dash = spec.find('-');
    if (dash == std::string::npos)
        return range;
    const std::string before = spec.substr(0, dash);
    const std::string after = spec.substr(dash + 1);

    if (!before.empty()) {
        if (!readNumber(before, range.start) || (!after.empty() && !readNumber(after, range.end))) {
            range.kind = MediaRange::Kind::Malformed;
            return range;
        }
    } else {
        std::uint64_t count = 0;
        if (after.empty() || !readNumber(after, count)) {
            range.kind = MediaRange::Kind::Malformed;
            return range;
        }
        if (count == 0)
            return range;
        range.start = count < size ? size - count : 0;
        range.end = last;
    }
    if (range.end > last)
        range.end = last;
    if (range.start <= range.end && range.start < size)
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
