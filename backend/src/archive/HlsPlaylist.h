#pragma once
#include "archive/TsKeyframeIndex.h"

#include <cstdint>
#include <string>
#include <vector>

// One entry of a video playlist: a byte range of the file and how long it plays.
struct HlsSegment {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    double durationSecs = 0;
    bool discontinuity = false; // the time line restarts here (a reconnect, a new encoder)
};

struct HlsSegmentList {
    std::vector<HlsSegment> segments;
    int targetDuration = 5;
};

// Cuts a recorded transport stream of `size` bytes into segments of at least 3.5 s that
// start at keyframes (the first at byte 0). The time line is split where the stream's time
// stamps jump: a step back is a wrap of the 33-bit clock only from its last 600 s to its first
// 600 s, and any other step back, or one forward of more than 60 s, ends the segment there
// and starts the next after a discontinuity. With fewer than two keyframes the file is cut
// into 4-second chunks of whole packets, as many as its name's nominal length holds.
HlsSegmentList buildHlsSegments(std::vector<TsKeyframe> keyframes, std::uint64_t size, const std::string& path);

// The media playlist of the segments; each entry names /api/audio/segment with
// `mediaQuery`, the query (already percent-encoded) that names the file there. A finished
// file's playlist ends with ENDLIST. One of a file still being recorded (`growing`) is an
// EVENT playlist without it, so that a player polls for more, and leaves the last segment
// out: it ends where the file ends now and would still grow.
std::string hlsPlaylistText(const HlsSegmentList& list, const std::string& mediaQuery, bool growing = false);
