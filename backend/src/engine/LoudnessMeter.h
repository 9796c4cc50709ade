#pragma once
#include <array>
#include <cstdint>
#include <optional>

// One second-order filter section, transposed direct form II, a0 normalised to 1. The
// default passes the signal unchanged.
struct Biquad {
    double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
    double z1 = 0.0, z2 = 0.0;

    double process(double x)
    {
        const double y = b0 * x + z1;
        z1 = b1 * x - a1 * y + z2;
        z2 = b2 * x - a2 * y;
        return y;
    }
};

// The BS.1770 K-weighting for any sample rate (48000 when 0): the high shelf, then the
// high-pass. Writes both sections' coefficients and zeroes their state.
void designKWeighting(int sampleRate, Biquad& preFilter, Biquad& highPass);

// Gated integrated loudness: 100 ms sub-blocks of K-weighted frame energies, 400 ms gating
// blocks overlapping by 75 %, and a histogram of the block loudness in 0.1 LU steps from
// -70 to +5 LUFS, so the memory stays fixed however long the meter runs. Not thread-safe;
// owned by one writer thread.
class LoudnessMeter {
public:
    static constexpr int histogramBins = 751; // bin j: j * 0.1 - 70 LUFS

    // A sub-block of the rate / 10 frames (at least 1); clears everything else.
    void setRate(int sampleRate);
    // Forgets all blocks; keeps the rate.
    void clear();

    // The K-weighted energy of one frame (the sum over its channels of the squares).
    void addFrameEnergy(double energy)
    {
        subBlockEnergy += energy;
        if (++framesInSubBlock >= subBlockFrames)
            closeSubBlock();
    }

    // The gated loudness of every complete gating block since the last clear, in LUFS;
    // none when no block passed the gates.
    std::optional<double> integrated() const;

    int subBlockLength() const { return subBlockFrames; }
    const std::array<std::uint32_t, histogramBins>& blocks() const { return histogram; }

private:
    void closeSubBlock();

    int subBlockFrames = 4800;
    int framesInSubBlock = 0;
    double subBlockEnergy = 0.0;
    std::array<double, 4> ring{};
    int ringPos = 0;
    int ringFilled = 0;
    std::array<std::uint32_t, histogramBins> histogram{};
};
