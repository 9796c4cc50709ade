#pragma once
#include "streams/StreamReceiver.h"

#include <cstdint>
#include <vector>

// How far a stream's decoded audio reaches on the steady clock, and how long it paused: the
// length of a gap the stream's own time cannot give (a new connection, a decoder begun
// afresh), and the bound of one its time stamps give, which may jump where the source spliced
// rather than paused. Audio that comes late (this process or the machine held up) reaches on
// from where the audio before it ended, so it is no pause: a burst reaches ahead of the
// clock, by the lead at most.
//
// Used by the decoding thread only. Times are steady-clock milliseconds.
class StreamArrival {
public:
    static constexpr std::int64_t leadMs = 2500;

    // The audio reaches to now; `rate` is the rate of the frames decoded.
    void begin(int rate, std::int64_t nowMs);
    // `frames` were decoded at nowMs.
    void decoded(std::int64_t frames, std::int64_t nowMs);
    // The longest pause before a block, in frames, when no more than a second of audio came
    // since (the gap it belongs to is noted with the packets around it: a packet that spans
    // the end of one connection and the start of the next decodes first); then none.
    std::int64_t takePause();
    // The gaps noted with the blocks of that pause, their lengths settled by it: a restart is
    // as long as the pause, a jump of the time stamps no longer than the pause and the lead;
    // of several restarts among them the first stands.
    void settle(std::vector<StreamGap>& gaps, std::int64_t pauseFrames) const;

private:
    double framesToMs(std::int64_t frames) const { return static_cast<double>(frames) * 1000.0 / rate; }

    std::int64_t recentFrames() const { return rate; }

    int rate = 48000;
    double reachMs = 0;
    double pauseMs = 0;
    std::int64_t framesSincePause = 0;
};
