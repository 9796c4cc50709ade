#include "engine/LevelMeter.h"

#include <algorithm>
#include <cmath>

namespace {

// A faulty driver or decoder can hand over NaN or infinity; one such sample would stay in
// the filter state for good and turn every later figure into text that is not JSON.
inline double finite(float x)
{
    return std::isfinite(x) ? x : 0.0;
}

} // namespace

void LevelMeter::setRate(int sampleRate)
{
    meterRate = sampleRate;
    designKWeighting(sampleRate, preL, hpL);
    designKWeighting(sampleRate, preR, hpR);
    gating.setRate(sampleRate);
    clearWindow();
}

void LevelMeter::clearWindow()
{
    windowPeak = peakL = peakR = 0.0f;
    sumSquares = 0.0;
    sampleCount = frameCount = 0;
    sumLL = sumRR = sumLR = sumKL = sumKR = 0.0;
}

void LevelMeter::meter(const float* samples, std::size_t count, int channels)
{
    // Local copies let the compiler keep the loop's state in registers.
    Biquad pl = preL, hl = hpL;
    float pk = windowPeak, pkL = peakL;
    double ll = 0.0, kl = 0.0;
    if (channels == 2) {
        Biquad pr = preR, hr = hpR;
        float pkR = peakR;
        double rr = 0.0, lr = 0.0, kr = 0.0;
        const std::size_t frames = count / 2;
        for (std::size_t f = 0; f < frames; ++f) {
            const double l = finite(samples[2 * f]);
            const double r = finite(samples[2 * f + 1]);
            const float al = static_cast<float>(std::fabs(l));
            const float ar = static_cast<float>(std::fabs(r));
            pkL = std::max(pkL, al);
            pkR = std::max(pkR, ar);
            ll += l * l;
            rr += r * r;
            lr += l * r;
            const double kL = hl.process(pl.process(l));
            const double kR = hr.process(pr.process(r));
            kl += kL * kL;
            kr += kR * kR;
            gating.addFrameEnergy(kL * kL + kR * kR);
        }
        pk = std::max({pk, pkL, pkR});
        preR = pr;
        hpR = hr;
        peakR = pkR;
        sumRR += rr;
        sumLR += lr;
        sumKR += kr;
        sumSquares += ll + rr;
        sampleCount += 2 * frames;
        frameCount += frames;
    } else {
        for (std::size_t i = 0; i < count; ++i) {
            const double x = finite(samples[i]);
            pkL = std::max(pkL, static_cast<float>(std::fabs(x)));
            ll += x * x;
            const double k = hl.process(pl.process(x));
            kl += k * k;
            gating.addFrameEnergy(k * k);
        }
        pk = std::max(pk, pkL);
        sumSquares += ll;
        sampleCount += count;
        frameCount += count;
    }
    preL = pl;
    hpL = hl;
    windowPeak = pk;
    peakL = pkL;
    sumLL += ll;
    sumKL += kl;
}

LevelFigures LevelMeter::window(int channels) const
{
    LevelFigures f;
    const bool stereo = channels == 2;
    f.peak = windowPeak;
    f.peakL = peakL;
    f.peakR = stereo ? peakR : peakL;
    f.rms = sampleCount ? static_cast<float>(std::sqrt(sumSquares / sampleCount)) : 0.0f;
    if (frameCount) {
        const double n = static_cast<double>(frameCount);
        f.rmsL = static_cast<float>(std::sqrt(sumLL / n));
        f.rmsR = stereo ? static_cast<float>(std::sqrt(sumRR / n)) : f.rmsL;
        if (stereo && sumLL > 1e-12 && sumRR > 1e-12)
            f.corr = static_cast<float>(std::clamp(sumLR / std::sqrt(sumLL * sumRR), -1.0, 1.0));
        double e = sumKL / n;
        if (stereo)
            e += sumKR / n;
        if (e > 1e-12)
            f.lufs = std::max(10.0 * std::log10(e) - 0.691, -70.0);
    }
    return f;
}
