/*
 * Finds the bytes of an MPEG-TS or MPEG audio file that lie between two times, and copies such a
 * stretch to an output. Both finders clamp the times, scale them linearly to byte offsets, then
 * read a few bytes at an edge to move it on to a packet or frame start. They set `range` only when
 * they return true, and its two offsets are what the copy loop takes.
 */
#include "archive/ByteRange.h"

#include "archive/MpegFrameHeader.h"
#include "core/TsPacket.h"

#include <cmath>
#include <vector>

const char* const kEmptySelectionText = "Selection range is empty (end must be after start)";

namespace {

// 348 packets of 188 bytes, so a buffer holds whole packets of an aligned range, and 112 bytes
// under 64 KiB.
constexpr std::size_t kCopyBufferBytes = 65424;
// Room for a packet start at any of 188 offsets plus the sync byte one packet later: 187 + 188 =
// 375, the last index.
constexpr std::size_t kTsSyncSearchBytes = 2 * tspacket::size;
constexpr std::size_t kMpegEdgeSearchBytes = 4096;

void setError(std::string* error, const std::string& text)
{
    if (error)
        *error = text;
}

// Up to `count` bytes from `offset`, with the stream's error state cleared first.
std::size_t readAt(std::istream& in, std::uint64_t offset, char* into, std::size_t count)
{
    try {
        // An earlier read that met the end of the file leaves failbit set, and seekg() does not
        // move a failed stream.
        in.clear();
        in.seekg(static_cast<std::streamoff>(offset));
        in.read(into, static_cast<std::streamsize>(count));
        return static_cast<std::size_t>(in.gcount());
    } catch (...) {
        return 0;
    }
}

// Seconds as a byte offset of an evenly spread file, truncated.
std::uint64_t byteAt(double seconds, double duration, std::uint64_t size)
{
    return static_cast<std::uint64_t>(seconds / duration * static_cast<double>(size));
}

// Clamps both times to [0, duration]; false (with the error) when nothing is left between.
bool clampRange(double duration, double& fromSecs, double& toSecs, std::string* error)
{
    // Written as a negation so that NaN is refused too; byteAt() divides by this value.
    if (!(duration > 0) || !std::isfinite(duration)) {
        setError(error, kEmptySelectionText);
        return false;
    }
    fromSecs = clampClipTime(fromSecs, duration);
    toSecs = clampClipTime(toSecs, duration);
    // Times that both lie past the end meet here: 50 to 60 s of a 40 s file becomes 40 to 40.
    if (toSecs > fromSecs)
        return true;
    setError(error, kEmptySelectionText);
    return false;
}

// The first frame at or after `offset`: a confirmed header, else a loose sync; `found`
// false when neither is there. `reachedEnd` tells whether the read got to the file's end.
std::uint64_t mpegEdge(std::istream& in, std::uint64_t offset, bool& found, bool& reachedEnd)
{
    std::vector<std::uint8_t> buffer(kMpegEdgeSearchBytes);
    const std::size_t n = readAt(in, offset, reinterpret_cast<char*>(buffer.data()), buffer.size());
    reachedEnd = n < buffer.size();
    std::int32_t at = findMpegFrameStart(buffer.data(), n, reachedEnd);
    if (at < 0)
        at = findLooseMpegSync(buffer.data(), n);
    found = at >= 0;
    return found ? offset + static_cast<std::uint64_t>(at) : offset;
}

} // namespace

double clampClipTime(double seconds, double limit)
{
    if (!std::isfinite(seconds))
        seconds = 0;
    return seconds < 0 ? 0 : (seconds > limit ? limit : seconds);
}

bool copyByteRange(std::istream& in, std::uint64_t begin, std::uint64_t end, std::ostream& out)
{
    if (begin >= end)
        return true;
    std::vector<char> buffer(kCopyBufferBytes);
    std::uint64_t left = end - begin;
    try {
        in.clear();
        in.seekg(static_cast<std::streamoff>(begin));
        while (left > 0 && in && out) {
            in.read(buffer.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(left, buffer.size())));
            const auto n = static_cast<std::uint64_t>(in.gcount());
            if (n == 0)
                break;
            out.write(buffer.data(), static_cast<std::streamsize>(n));
            left -= n;
        }
        // Flushed before the state is tested, so that buffered bytes the output refuses count as a
        // failure.
        out.flush();
    } catch (...) {
        return false;
    }
    return left == 0 && static_cast<bool>(out);
}

bool tsByteRange(std::istream& in, std::uint64_t size, double duration, double fromSecs, double toSecs,
                 ByteRange& range, std::string* error)
{
    if (!clampRange(duration, fromSecs, toSecs, error))
        return false;
    // toSecs is at most the duration, so the end never passes the file's last whole packet.
    std::uint64_t begin = byteAt(fromSecs, duration, size) / tspacket::size * tspacket::size;
    // Whole packets only: byte 1000 gives 1000 / 188 = 5, so the edge is 940.
    const std::uint64_t end = byteAt(toSecs, duration, size) / tspacket::size * tspacket::size;
    if (end <= begin) {
        setError(error, "Calculated range is empty");
        return false;
    }
    std::uint8_t head[kTsSyncSearchBytes];
    const std::size_t n = readAt(in, begin, reinterpret_cast<char*>(head), sizeof head);
    const auto pastEnd = n < sizeof head ? tspacket::PastEnd::Ends : tspacket::PastEnd::Refutes; // the file ends there
    if (const std::size_t start = tspacket::findStart(head, n, 0, 1, pastEnd); start < n)
        begin += start;
    range = {begin, end};
    return true;
}

bool mpegByteRange(std::istream& in, std::uint64_t size, double duration, double fromSecs, double toSecs,
                   ByteRange& range, std::string* error)
{
    if (!clampRange(duration, fromSecs, toSecs, error))
        return false;
    std::uint64_t begin = byteAt(fromSecs, duration, size);
    std::uint64_t end = std::min(byteAt(toSecs, duration, size), size);
    bool found = false;
    bool reachedEnd = false;
    if (fromSecs == 0)
        begin = 0;
    else
        begin = mpegEdge(in, begin, found, reachedEnd);
    // The end is searched like a start, so where a header is found, a cut ending at a time and one
    // beginning there meet at the same byte.
    if (end < size) {
        end = mpegEdge(in, end, found, reachedEnd);
        // No frame start was found up to the end of the file, so the rest stays in the clip.
        if (!found && reachedEnd)
            end = size;
    }
    // Two times inside one frame can both move on to the next header, which leaves nothing between
    // them.
    if (end <= begin) {
        setError(error, "Calculated range is empty");
        return false;
    }
    range = {begin, end};
    return true;
}
