#pragma once
#include <cstdint>

// The silence alarm of one channel: not timing -> timing (the peak fell below the
// threshold) -> active (it stayed there for the duration) -> not timing (signal back).
// Evaluated once per level publication, by the channel's writer thread only.
struct SilenceWatch {
    enum class Change { None, Raised, Cleared };

    bool silenceTiming = false;
    std::int64_t silenceSince = 0; // clock ticks of the first publication below the threshold
    bool silenceAlarmActive = false;

    // durationTicks is at least one second's worth; a clock that went back restarts the wait
    // from now rather than stretching it.
    Change evaluate(double peakDb, std::int64_t now, double thresholdDb, std::int64_t durationTicks)
    {
        if (peakDb >= thresholdDb) {
            silenceTiming = false;
            if (silenceAlarmActive) {
                silenceAlarmActive = false;
                return Change::Cleared;
            }
            return Change::None;
        }
        if (!silenceTiming) {
            silenceTiming = true;
            silenceSince = now;
            return Change::None;
        }
        if (silenceAlarmActive)
            return Change::None;
        if (now < silenceSince)
            silenceSince = now;
        if (now - silenceSince < durationTicks)
            return Change::None;
        silenceAlarmActive = true;
        return Change::Raised;
    }

    // The channel stops: an active alarm ends with it. True when there was one to clear.
    bool stop()
    {
        const bool wasActive = silenceAlarmActive;
        silenceTiming = false;
        silenceAlarmActive = false;
        return wasActive;
    }
};
