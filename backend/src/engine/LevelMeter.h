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
// Runs in single precision over short stretches of a block, whose sums the compiler can
// take several samples at a time, and adds them up in double precision. Not thread-safe;
// owned by one writer thread. Nothing is allocated per block.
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
    // One filter section for both channels: its coefficients and each channel's state.
    struct Section {
        float b0 = 1.0f, b1 = 0.0f, b2 = 0.0f, a1 = 0.0f, a2 = 0.0f;
        float z1[2] = {0.0f, 0.0f};
        float z2[2] = {0.0f, 0.0f};

        void design(const Biquad& designed);
        float process(int channel, float x)
        {
            const float y = b0 * x + z1[channel];
            z1[channel] = b1 * x - a1 * y + z2[channel];
            z2[channel] = b2 * x - a2 * y;
            return y;
        }
    };

    // At most `stretch` frames of one block.
    static constexpr std::size_t stretch = 64;
    void meterStretch(const float* samples, std::size_t frames, bool stereo);

    int meterRate = 0;
    Section pre, hp;
    LoudnessMeter gating;

    float windowPeak = 0.0f, peakL = 0.0f, peakR = 0.0f;
    std::uint64_t sampleCount = 0;
    std::uint64_t frameCount = 0;
    double sumLL = 0.0, sumRR = 0.0, sumLR = 0.0;
    double sumKL = 0.0, sumKR = 0.0;
};
