#pragma once
#include "engine/LoudnessMeter.h"

#include <cstddef>
#include <cstdint>

// What one publication window measured. Linear full scale; loudness in LUFS.
struct LevelFigures {
    float peak = 0.0f;  // largest absolute sample of any channel
    float peakL = 0.0f;
    float peakR = 0.0f; // mono: peakL
    float rms = 0.0f;   // over all samples
    float rmsL = 0.0f;
    float rmsR = 0.0f;  // mono: rmsL
    float corr = 0.0f;  // stereo correlation of L and R; 0 in mono
    double lufs = -70.0; // K-weighted loudness of the window, at least -70
};

// The per-sample metering of one channel: the K-weighting filters, the publication window's
// sums and the integrated loudness. Mono or stereo; a block is interleaved in that count.
// Not thread-safe; owned by one writer thread. Nothing is allocated per block.
class LevelMeter {
public:
    LevelMeter() { setRate(0); }

    // Designs both channels' filters for the rate (state zeroed), restarts the loudness at
    // that rate and clears the window.
    void setRate(int sampleRate);
    int rate() const { return meterRate; }

    void meter(const float* samples, std::size_t count, int channels);

    // Frames metered since the window was cleared.
    std::uint64_t frames() const { return frameCount; }
    LevelFigures window(int channels) const;
    void clearWindow();

    LoudnessMeter& loudness() { return gating; }
    const LoudnessMeter& loudness() const { return gating; }

private:
    int meterRate = 0;
    Biquad preL, hpL, preR, hpR;
    LoudnessMeter gating;

    float windowPeak = 0.0f, peakL = 0.0f, peakR = 0.0f;
    double sumSquares = 0.0;
    std::uint64_t sampleCount = 0;
    std::uint64_t frameCount = 0;
    double sumLL = 0.0, sumRR = 0.0, sumLR = 0.0;
    double sumKL = 0.0, sumKR = 0.0;
};
