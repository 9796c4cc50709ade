#pragma once
#include <chrono>
#include <cstdint>
#include <deque>
#include <utility>

// Counts what a stream lost (packets, frames) over the trailing minute, in one-second
// buckets, so a channel shows its loss while it lasts and is clean again a minute after the
// last. Not locked: its owner guards it. Times in steady-clock milliseconds.
class LossWindow {
public:
    explicit LossWindow(std::chrono::milliseconds span = std::chrono::minutes(1));

    void add(std::uint64_t count, std::int64_t nowMs);
    // What was added within the span before nowMs.
    std::uint64_t total(std::int64_t nowMs) const;
    void clear() { buckets.clear(); }

private:
    void forget(std::int64_t nowMs);

    std::int64_t spanMs;
    std::deque<std::pair<std::int64_t, std::uint64_t>> buckets; // (second, count), oldest first
};
