#pragma once
#include "streams/PcmCallback.h"

#include <cstdint>
#include <vector>

// Joins the short blocks a decoder gives (an MP3 frame is 26 ms) into blocks of up to a
// limit for the callback: each block costs the channel a hand-over to its writer thread, a
// file write and the set-up of a meter pass, so a few blocks a second cost less than forty.
// The owner hands over what is gathered whenever it would otherwise wait (its input is used
// up) and before it notes a position in the audio, so that no audio waits longer than the
// decoding of what came with it, and a position counted in frames handed over is exact.
// Used by one thread.
class PcmGatherer {
public:
    explicit PcmGatherer(PcmCallback callback);

    // Empty, for blocks of at most `limitFrames` frames (at least 1).
    void begin(std::uint32_t limitFrames);
    // Frames of `channels` channels. A block that would not fit hands over what is gathered
    // first; one of the limit or longer passes on as it is.
    void add(const float* samples, std::uint32_t frames, std::uint32_t channels);
    // What is gathered, as one block; nothing when empty.
    void handOver();
    std::uint32_t pendingFrames() const { return frames; }

private:
    const PcmCallback callback;
    std::uint32_t limit = 1;
    std::uint32_t frames = 0;
    std::uint32_t channels = 0;
    std::vector<float> samples; // reserved for the limit at begin, so a block allocates nothing
};
