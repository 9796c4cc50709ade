#include "archive/HlsPlaylist.h"

#include "archive/ArchiveNames.h"
#include "core/TsPacket.h"

#include <cmath>
#include <cstdio>

namespace {

constexpr std::uint64_t kPacket = tspacket::size;
constexpr double kPtsWrap = 8589934592.0 / 90000.0; // 2^33 ticks
constexpr double kWrapWindow = 600.0;
constexpr double kLongestStep = 60.0;
constexpr double kMinSegment = 3.5;
constexpr double kChunkSecs = 4.0;

void append(HlsSegmentList& list, HlsSegment segment)
{
    if (segment.durationSecs > list.targetDuration)
        list.targetDuration = static_cast<int>(std::ceil(segment.durationSecs)) + 1;
    list.segments.push_back(segment);
}

// The seconds from one keyframe to the next, or a negative value where the time line breaks.
double stepBetween(double from, double to)
{
    double step = to - from;
    if (step < 0) {
        if (from < kPtsWrap - kWrapWindow || to >= kWrapWindow)
            return -1;
        step += kPtsWrap;
    }
    return step > kLongestStep ? -1 : step;
}

// The keyframes [first, last] share one time line: cut them into segments that end at `end`.
void appendRun(HlsSegmentList& list, const std::vector<TsKeyframe>& keyframes, const std::vector<double>& time,
               std::size_t first, std::size_t last, std::uint64_t end)
{
    std::size_t i = first;
    bool opensRun = first > 0;
    for (std::size_t j = first + 1; j <= last; ++j) {
        const double distance = time[j] - time[i];
        if (distance < kMinSegment)
            continue;
        const auto start = static_cast<std::uint64_t>(keyframes[i].offset);
        append(list, {start, static_cast<std::uint64_t>(keyframes[j].offset) - start, distance, opensRun});
        opensRun = false;
        i = j;
    }
    const auto start = static_cast<std::uint64_t>(keyframes[i].offset);
    if (start >= end)
        return;
    const double duration = i > first ? std::max(time[last] - time[i] + 2.0, 2.0) : kChunkSecs;
    append(list, {start, end - start, duration, opensRun});
}

HlsSegmentList fallbackChunks(std::uint64_t size, const std::string& path)
{
    HlsSegmentList list;
    const auto n = std::max<std::int64_t>(1, std::llround(durationImpliedByName(path) / kChunkSecs));
    const std::uint64_t chunk = kPacket * std::max<std::uint64_t>(1, size / static_cast<std::uint64_t>(n) / kPacket);
    for (std::int64_t k = 0; k < n && static_cast<std::uint64_t>(k) * chunk < size; ++k) {
        const std::uint64_t offset = static_cast<std::uint64_t>(k) * chunk;
        std::uint64_t length = chunk;
        if (k == n - 1 || offset + chunk > size) {
            length = size - offset;
            if (length >= kPacket)
                length -= length % kPacket;
        }
        list.segments.push_back({offset, length, kChunkSecs, false});
    }
    return list;
}

} // namespace

HlsSegmentList buildHlsSegments(std::vector<TsKeyframe> keyframes, std::uint64_t size, const std::string& path)
{
    if (keyframes.size() < 2)
        return fallbackChunks(size, path);
    keyframes.front().offset = 0;
    // Each keyframe's time on the time line of its run, which restarts at every break.
    std::vector<double> time(keyframes.size(), 0.0);
    HlsSegmentList list;
    std::size_t runStart = 0;
    for (std::size_t k = 1; k < keyframes.size(); ++k) {
        const double step = stepBetween(keyframes[k - 1].ptsSecs, keyframes[k].ptsSecs);
        if (step >= 0) {
            time[k] = time[k - 1] + step;
            continue;
        }
        appendRun(list, keyframes, time, runStart, k - 1, static_cast<std::uint64_t>(keyframes[k].offset));
        runStart = k;
    }
    appendRun(list, keyframes, time, runStart, keyframes.size() - 1, size);
    return list;
}

std::string hlsPlaylistText(const HlsSegmentList& list, const std::string& mediaQuery, bool growing)
{
    std::string text = "#EXTM3U\n#EXT-X-VERSION:4\n#EXT-X-TARGETDURATION:" + std::to_string(list.targetDuration) +
                       "\n#EXT-X-MEDIA-SEQUENCE:0\n";
    if (growing)
        text += "#EXT-X-PLAYLIST-TYPE:EVENT\n";
    const std::size_t count = growing && !list.segments.empty() ? list.segments.size() - 1 : list.segments.size();
    for (std::size_t n = 0; n < count; ++n) {
        const HlsSegment& segment = list.segments[n];
        if (segment.discontinuity)
            text += "#EXT-X-DISCONTINUITY\n";
        char duration[64];
        std::snprintf(duration, sizeof duration, "%.3f", segment.durationSecs);
        text += "#EXTINF:" + std::string(duration) + ",\n#EXT-X-BYTERANGE:" + std::to_string(segment.length) + "@" +
                std::to_string(segment.offset) + "\n/api/audio/segment?" + mediaQuery + "\n";
    }
    return growing ? text : text + "#EXT-X-ENDLIST\n";
}
