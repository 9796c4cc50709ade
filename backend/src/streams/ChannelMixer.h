#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

// Mixes interleaved float frames of a source's channels to the channel count a recording
// has (1 or 2): mono is copied to both sides, stereo is averaged for mono, and a surround
// layout (a native channel mask, FFmpeg's order) folds its centre and rear channels into the
// sides at -3 dB, without its LFE, scaled so that nothing clips that did not clip before.
// An unknown layout takes its first two channels. Used by one thread.
class ChannelMixer {
public:
    // `mask` is the source's native channel mask, 0 when unknown; 1 output channel or else 2.
    ChannelMixer(unsigned inputChannels, std::uint64_t mask, unsigned outputChannels);

    // The mixed frames; valid until the next call. Returns `samples` itself when nothing mixes.
    const float* mix(const float* samples, std::size_t frames);
    unsigned inputChannels() const { return in; }

private:
    unsigned in;
    unsigned out;
    std::vector<float> matrix; // out x in
    std::vector<float> mixed;
};
