/*
 * Measures pauses in decoded audio against the clock and turns them into gap lengths. begin sets
 * the starting point, decoded is called per block, and takePause hands out the pause that settle
 * then applies to the gaps; the pause is passed as an argument because takePause has already reset
 * it.
 */
#include "streams/StreamArrival.h"

#include <algorithm>
#include <cmath>
#include <utility>

void StreamArrival::begin(int sampleRate, std::int64_t nowMs)
{
    rate = std::max(sampleRate, 1);
    reachMs = static_cast<double>(nowMs);
    pauseMs = 0;
    framesSincePause = 0;
}

void StreamArrival::decoded(std::int64_t frames, std::int64_t nowMs)
{
    const double now = static_cast<double>(nowMs);
    const double length = framesToMs(frames);
    // A block decoded now began its own length before now, at the earliest.
    const double begins = now - length;
    const double pause = begins - reachMs;
    // Within a second of audio only a longer pause replaces the one held; after that any new pause
    // does.
    if (pause > 0 && (framesSincePause > recentFrames() || pause > pauseMs)) {
        pauseMs = pause;
        framesSincePause = 0;
    }
    framesSincePause += frames;
    // With reachMs 1000, a 100 ms block at 1500 begins at 1400: the pause is 400 and the reach
    // 1500. At 1050 it would begin at 950, so there is no pause and the reach is 1100.
    reachMs = std::min(std::max(reachMs, begins) + length, now + static_cast<double>(leadMs));
}

std::int64_t StreamArrival::takePause()
{
    const bool recent = framesSincePause <= recentFrames();
    const auto frames = recent ? static_cast<std::int64_t>(std::floor(pauseMs * rate / 1000.0)) : 0;
    pauseMs = 0;
    return frames;
}

void StreamArrival::settle(std::vector<StreamGap>& gaps, std::int64_t pauseFrames) const
{
    const auto pause = static_cast<std::uint64_t>(std::max<std::int64_t>(pauseFrames, 0));
    const auto bound = pause + static_cast<std::uint64_t>(leadMs * rate / 1000);
    // A new connection whose time stamps also start again is one restart.
    bool restarted = false;
    // std::exchange returns false for the first restart and true for later ones, which are erased.
    std::erase_if(gaps, [&](const StreamGap& gap) {
        return gap.kind == StreamGap::Kind::Restart && std::exchange(restarted, true);
    });
    for (StreamGap& gap : gaps)
        gap.missingFrames = gap.kind == StreamGap::Kind::Restart ? pause : std::min(gap.missingFrames, bound);
}
