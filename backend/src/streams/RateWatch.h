#pragma once
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

// Tells a source that delivers less audio than real time (a trickle, a server that cannot
// keep up) from one that is only late: it judges only at the moments the decoder has taken
// everything that came and waits for more, comparing the audio decoded since such a moment
// at least a window ago with the time passed since, from the first audio of the stream on. A
// logger held up, whose decoder has bytes waiting, is never judged. Used by one thread; times in steady-clock milliseconds.
class RateWatch {
public:
    explicit RateWatch(std::chrono::milliseconds window = std::chrono::seconds(10), double threshold = 0.98);

    // The stream begins anew (a reopen): what came before says nothing of the source now.
    void restart();
    // Audio decoded, in seconds of the source's own time.
    void decoded(double seconds) { total += seconds; }
    // The decoder waits for bytes: everything that came is decoded.
    void caughtUp(std::int64_t nowMs);
    // Percent of real time while the source delivered below the threshold over the window.
    std::optional<int> slowPercent() const { return verdict; }

private:
    const std::int64_t windowMs;
    const double threshold;
    double total = 0;
    double atRestart = 0;
    std::deque<std::pair<std::int64_t, double>> samples; // (time, total) at caught-up moments
    std::optional<int> verdict;
};
