#include "engine/LevelMeter.h"

#include <algorithm>
#include <cmath>

namespace {

// Partial sums kept side by side, so that a loop over a stretch adds several samples at once
// without changing the order of any one sum.
constexpr std::size_t kLanes = 8;

// A faulty driver or decoder can hand over NaN or infinity; one such sample would stay in
// the filter state for good and turn every later figure into text that is not JSON.
inline float finite(float x)
{
    return std::isfinite(x) ? x : 0.0f;
}

double total(const float (&lanes)[kLanes])
{
    double sum = 0.0;
    for (const float v : lanes)
        sum += v;
    return sum;
}

float largest(const float (&lanes)[kLanes])
{
    float most = 0.0f;
    for (const float v : lanes)
        most = std::max(most, v);
    return most;
}

} // namespace

void LevelMeter::Section::design(const Biquad& designed)
{
    b0 = static_cast<float>(designed.b0);
    b1 = static_cast<float>(designed.b1);
    b2 = static_cast<float>(designed.b2);
    a1 = static_cast<float>(designed.a1);
    a2 = static_cast<float>(designed.a2);
    z1[0] = z1[1] = z2[0] = z2[1] = 0.0f;
}

void LevelMeter::setRate(int sampleRate)
{
    meterRate = sampleRate;
    Biquad designedPre, designedHp;
    designKWeighting(sampleRate, designedPre, designedHp);
    pre.design(designedPre);
    hp.design(designedHp);
    gating.setRate(sampleRate);
    clearWindow();
}

void LevelMeter::clearWindow()
{
    windowPeak = peakL = peakR = 0.0f;
    sampleCount = frameCount = 0;
    sumLL = sumRR = sumLR = sumKL = sumKR = 0.0;
}

void LevelMeter::meter(const float* samples, std::size_t count, int channels)
{
    const bool stereo = channels == 2;
    const std::size_t frames = stereo ? count / 2 : count;
    const std::size_t width = stereo ? 2 : 1;
    for (std::size_t done = 0; done < frames; done += stretch)
        meterStretch(samples + done * width, std::min(stretch, frames - done), stereo);
}

// Each step over the whole stretch, its tail padded with silence, so the loops have a fixed
// length the compiler can take apart; only the filters run frame by frame.
void LevelMeter::meterStretch(const float* samples, std::size_t frames, bool stereo)
{
    float l[stretch] = {}, r[stretch] = {};
    if (stereo) {
        for (std::size_t f = 0; f < frames; ++f) {
            l[f] = finite(samples[2 * f]);
            r[f] = finite(samples[2 * f + 1]);
        }
    } else {
        for (std::size_t f = 0; f < frames; ++f)
            l[f] = finite(samples[f]);
    }

    float pkL[kLanes] = {}, pkR[kLanes] = {}, ll[kLanes] = {}, rr[kLanes] = {}, lr[kLanes] = {};
    for (std::size_t f = 0; f < stretch; f += kLanes) {
        for (std::size_t j = 0; j < kLanes; ++j) {
            const float a = l[f + j], b = r[f + j];
            pkL[j] = std::max(pkL[j], std::fabs(a));
            pkR[j] = std::max(pkR[j], std::fabs(b));
            ll[j] += a * a;
            rr[j] += b * b;
            lr[j] += a * b;
        }
    }

    // The K-weighting, in place; the two channels' chains run side by side.
    Section p = pre, h = hp;
    if (stereo) {
        for (std::size_t f = 0; f < frames; ++f) {
            l[f] = h.process(0, p.process(0, l[f]));
            r[f] = h.process(1, p.process(1, r[f]));
        }
    } else {
        for (std::size_t f = 0; f < frames; ++f)
            l[f] = h.process(0, p.process(0, l[f]));
    }
    pre = p;
    hp = h;
    float kl[kLanes] = {}, kr[kLanes] = {};
    float energy[stretch];
    for (std::size_t f = 0; f < stretch; f += kLanes) {
        for (std::size_t j = 0; j < kLanes; ++j) {
            const float a = l[f + j], b = r[f + j]; // silence past the frames, as padded
            kl[j] += a * a;
            kr[j] += b * b;
            energy[f + j] = a * a + b * b;
        }
    }
    gating.addFrameEnergies(energy, frames);

    peakL = std::max(peakL, largest(pkL));
    sumLL += total(ll);
    sumKL += total(kl);
    if (stereo) {
        peakR = std::max(peakR, largest(pkR));
        sumRR += total(rr);
        sumLR += total(lr);
        sumKR += total(kr);
    }
    windowPeak = std::max({windowPeak, peakL, stereo ? peakR : 0.0f});
    sampleCount += frames * (stereo ? 2 : 1);
    frameCount += frames;
}

LevelFigures LevelMeter::window(int channels) const
{
    LevelFigures f;
    const bool stereo = channels == 2;
    f.peak = windowPeak;
    f.peakL = peakL;
    f.peakR = stereo ? peakR : peakL;
    f.rms = sampleCount ? static_cast<float>(std::sqrt((sumLL + sumRR) / sampleCount)) : 0.0f;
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
