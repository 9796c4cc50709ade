#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

// One second-order filter section as designed, transposed direct form II, a0 normalised to
// 1, with its state. The default passes the signal unchanged. The meter runs it in single
// precision (LevelMeter).
struct Biquad {
    double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
    double z1 = 0.0, z2 = 0.0;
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

    // The K-weighted energies of `count` frames (each the sum over its channels of the squares).
    void addFrameEnergies(const float* energies, std::size_t count);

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
