/*
 * Turns K-weighted frame energies into gated integrated loudness. designKWeighting only computes
 * filter coefficients; the meter takes energies that are already filtered and squared.
 * addFrameEnergies cuts them into sub-blocks, each full one enters a ring of four, and the ring's
 * mean adds at most one count to the histogram. integrated works from that histogram alone, so it
 * can be asked at any point without disturbing the running sums.
 */
#include "engine/LoudnessMeter.h"

#include <algorithm>
#include <cmath>

void designKWeighting(int sampleRate, Biquad& pre, Biquad& hp)
{
    const double fs = sampleRate > 0 ? sampleRate : 48000.0;
    {
        const double f0 = 1681.974450955533;
        const double gainDb = 3.999843853973347;
        const double q = 0.7071752369554196;
        const double k = std::tan(M_PI * f0 / fs);
        const double vh = std::pow(10.0, gainDb / 20.0);
        const double vb = std::pow(vh, 0.4996667741545416);
        const double a0 = 1.0 + k / q + k * k;
        pre = Biquad{};
        pre.b0 = (vh + vb * k / q + k * k) / a0;
        pre.b1 = 2.0 * (k * k - vh) / a0;
        pre.b2 = (vh - vb * k / q + k * k) / a0;
        pre.a1 = 2.0 * (k * k - 1.0) / a0;
        pre.a2 = (1.0 - k / q + k * k) / a0;
    }
    {
        const double f0 = 38.13547087602444;
        const double q = 0.5003270373238773;
        const double k = std::tan(M_PI * f0 / fs);
        const double a0 = 1.0 + k / q + k * k;
        hp = Biquad{};
        // The numerator is not divided by a0, so the gain far above the corner is a0 itself, about
        // 1.005 at 48 kHz.
        hp.b0 = 1.0;
        hp.b1 = -2.0;
        hp.b2 = 1.0;
        hp.a1 = 2.0 * (k * k - 1.0) / a0;
        hp.a2 = (1.0 - k / q + k * k) / a0;
    }
}

void LoudnessMeter::setRate(int sampleRate)
{
    const int frames = sampleRate / 10;
    subBlockFrames = sampleRate == 0 ? 4800 : (frames < 1 ? 1 : frames);
    clear();
}

void LoudnessMeter::clear()
{
    framesInSubBlock = 0;
    subBlockEnergy = 0.0;
    ring.fill(0.0);
    ringPos = 0;
    ringFilled = 0;
    histogram.fill(0);
}

void LoudnessMeter::addFrameEnergies(const float* energies, std::size_t count)
{
    while (count > 0) {
        // Stops at the sub-block's end: with 4700 of 4800 frames in, a call with 480 adds 100,
        // closes the sub-block and starts the next with 380.
        const std::size_t take = std::min(count, static_cast<std::size_t>(subBlockFrames - framesInSubBlock));
        double sum = 0.0;
        for (std::size_t i = 0; i < take; ++i)
            sum += energies[i];
        subBlockEnergy += sum;
        framesInSubBlock += static_cast<int>(take);
        energies += take;
        count -= take;
        if (framesInSubBlock >= subBlockFrames)
            closeSubBlock();
    }
}

void LoudnessMeter::closeSubBlock()
{
    ring[ringPos] = subBlockEnergy;
    ringPos = (ringPos + 1) % 4;
    subBlockEnergy = 0.0;
    framesInSubBlock = 0;
    if (ringFilled < 4)
        ++ringFilled;
    if (ringFilled < 4)
        return;

    const double mean = (ring[0] + ring[1] + ring[2] + ring[3]) * 0.25 / subBlockFrames;
    // Written as a negation so that NaN is turned away along with zero, whose logarithm is minus
    // infinity.
    if (!(mean > 0.0))
        return;
    const double m = std::log10(mean);
    // Below the absolute gate of -70 LUFS (10 m - 0.691 < -70).
    if (10.0 * m < -69.309)
        return;
    // The block loudness to the nearest 0.1 LU, counted from -70.
    const double index = 100.0 * m + 693.59;
    // The 693.59 holds an extra 0.5, so the cast rounds to nearest: a mean of 0.01 gives m = -2
    // and index 493.59, bin 493, which is -20.7 LUFS for an exact -20.691. The gate above keeps
    // the index from going negative; blocks past the last bin are not counted.
    if (index < histogramBins)
        ++histogram[static_cast<int>(index)];
}

std::optional<double> LoudnessMeter::integrated() const
{
    // Mean-square energy of bin j's loudness.
    auto energy = [](int j) { return std::pow(10.0, 0.01 * j - 6.9309); };

    double count = 0.0;
    double sum = 0.0;
    for (int j = 0; j < histogramBins; ++j) {
        if (histogram[j] == 0)
            continue;
        count += histogram[j];
        sum += histogram[j] * energy(j);
    }
    if (count == 0.0)
        return std::nullopt;

    // The relative gate lies 10 LU below the mean loudness, joined here with the -0.691 offset.
    // One block at -23 and one at -43 LUFS average to about -25.97, so the gate is -35.97 and only
    // the first is kept.
    const double gate = 10.0 * std::log10(sum / count) - 10.691;
    double keptCount = 0.0;
    double keptSum = 0.0;
    for (int j = 0; j < histogramBins; ++j) {
        if (histogram[j] == 0 || j * 0.1 - 70.0 < gate)
            continue;
        keptCount += histogram[j];
        keptSum += histogram[j] * energy(j);
    }
    if (keptCount == 0.0)
        return std::nullopt;
    return 10.0 * std::log10(keptSum / keptCount) - 0.691;
}
