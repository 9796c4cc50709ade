/*
 * Keeps one position on the steady clock, the point the card's audio reaches, and moves it forward
 * as frames arrive. Declaring the card silent freezes that point as the start of a gap; zeros are
 * then handed out against it until arriving audio closes the gap and returns the remainder. Frame
 * and gap totals gathered along the way feed the periodic pace comparison.
 */
#include "engine/DeliveryTimeline.h"

#include <algorithm>
#include <cmath>

DeliveryTimeline::DeliveryTimeline(int rate, std::int64_t nowMs)
    : DeliveryTimeline(rate, nowMs, Limits())
{
}

DeliveryTimeline::DeliveryTimeline(int sampleRate, std::int64_t nowMs, Limits l)
    : rate(std::max(sampleRate, 1))
    , limits(l)
    , reachMs(static_cast<double>(nowMs))
    , windowStartMs(nowMs)
{
}

std::int64_t DeliveryTimeline::arrived(std::int64_t frames, std::int64_t nowMs)
{
    const double now = static_cast<double>(nowMs);
    std::int64_t owed = 0;
    if (gapOpen) {
        // The audio that ends a gap comes at its pace: it began its own length before now.
        const double begins = std::max(now - framesToMs(frames), gapStartMs);
        // At 48000 Hz, with a gap from 1000 ms and 38400 zeros already written, 4800 frames
        // arriving at 2000 ms began at 1900; the gap's 900 ms make 43200 frames, so 4800 are still
        // owed.
        owed = std::max<std::int64_t>(
            0, static_cast<std::int64_t>(std::floor((begins - gapStartMs) * rate / 1000.0)) - gapFrames);
        windowGapMs += begins - gapStartMs;
        reachMs = begins;
        gapOpen = false;
    }
    // Blocks that arrive together end when they arrive: a burst reaches ahead.
    reachMs = std::min(std::max(reachMs, now - framesToMs(frames)) + framesToMs(frames),
                       now + static_cast<double>(limits.leadMs));
    windowFrames += frames;
    return owed;
}

void DeliveryTimeline::followed(std::int64_t frames)
{
    if (gapOpen)
        gapFrames += frames;
    else
        reachMs += framesToMs(frames);
    windowFrames += frames;
}

void DeliveryTimeline::knownSilent()
{
    if (gapOpen)
        return;
    gapOpen = true;
    gapStartMs = reachMs;
    gapFrames = 0;
}

std::int64_t DeliveryTimeline::silenceDue(std::int64_t nowMs)
{
    if (!gapOpen)
        return 0;
    const double upTo = static_cast<double>(nowMs - limits.trailMs);
    if (upTo <= gapStartMs)
        return 0;
    const auto target = static_cast<std::int64_t>(std::floor((upTo - gapStartMs) * rate / 1000.0));
    // Late audio can put gapFrames past the target, hence the floor of 0. What the one-second cap
    // holds back stays due, since gapFrames grows only by what is returned.
    const std::int64_t due = std::clamp<std::int64_t>(target - gapFrames, 0, rate);
    gapFrames += due;
    return due;
}

std::int64_t DeliveryTimeline::quietMs(std::int64_t nowMs) const
{
    return std::max<std::int64_t>(0, static_cast<std::int64_t>(static_cast<double>(nowMs) - reachMs));
}

std::optional<double> DeliveryTimeline::driftDue(std::int64_t nowMs)
{
    const std::int64_t elapsed = nowMs - windowStartMs;
    if (elapsed < limits.driftWindowMs)
        return std::nullopt;
    double gaps = windowGapMs;
    if (gapOpen)
        gaps += std::max(0.0, static_cast<double>(nowMs) - gapStartMs);
    const double counted = static_cast<double>(elapsed) - gaps;
    const double expected = counted * rate / 1000.0;
    const std::int64_t delivered = windowFrames;
    windowStartMs = nowMs;
    windowFrames = 0;
    // A gap still open adds its whole length when it ends, so the part charged to this window is
    // carried as a negative: 4000 ms charged now and 6000 ms at its end leave 2000 for the next.
    windowGapMs = gapOpen ? -std::max(0.0, static_cast<double>(nowMs) - gapStartMs) : 0.0;
    if (expected <= 0)
        return std::nullopt;
    const double pace = static_cast<double>(delivered) / expected - 1.0;
    if (std::abs(pace) <= limits.driftShown)
        return std::nullopt;
    return pace;
}
