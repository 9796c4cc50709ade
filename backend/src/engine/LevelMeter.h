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

    // Returns the block's peak (the largest finite sample, as a magnitude).
    float meter(const float* samples, std::size_t count, int channels);

    // Frames metered since the window was cleared.
    std::uint64_t frames() const { return frameCount; }
    LevelFigures window(int channels) const;
    void clearWindow();

    LoudnessMeter& loudness() { return gating; }
    const LoudnessMeter& loudness() const { return gating; }

private:
    // The K-weighting of both channels in four lanes: the high shelf of left and right in
    // lanes 0 and 1, the high-pass of left and right in lanes 2 and 3. A step takes a frame
    // into the shelf while the high-pass takes the shelf's output of the frame before, so the
    // two sections run side by side instead of one after the other. Each lane computes what
    // a section of its own would, in the same order.
    struct KWeighting {
        using Lanes = float __attribute__((vector_size(16)));
        Lanes b0{1, 1, 1, 1}, b1{}, b2{}, a1{}, a2{};
        Lanes z1{}, z2{};

        void design(const Biquad& shelf, const Biquad& highPass);
        Lanes step(Lanes x)
        {
            const Lanes y = b0 * x + z1;
            z1 = b1 * x - a1 * y + z2;
            z2 = b2 * x - a2 * y;
            return y;
        }
        // Zeroes the state of one channel's (0 left, 1 right) sections.
        void rest(int channel)
        {
            z1[channel] = z1[channel + 2] = 0.0f;
            z2[channel] = z2[channel + 2] = 0.0f;
        }
        // Filters `frames` (at least 1) frames of the two channels in place.
        void run(float* left, float* right, std::size_t frames);
    };

    // At most `stretch` frames of one block.
    static constexpr std::size_t stretch = 64;
    float meterStretch(const float* samples, std::size_t frames, bool stereo);

    int meterRate = 0;
    KWeighting kWeighting;
    LoudnessMeter gating;

    float windowPeak = 0.0f, peakL = 0.0f, peakR = 0.0f;
    std::uint64_t sampleCount = 0;
    std::uint64_t frameCount = 0;
    double sumLL = 0.0, sumRR = 0.0, sumLR = 0.0;
    double sumKL = 0.0, sumKR = 0.0;
};
