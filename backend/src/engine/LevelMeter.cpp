#include "engine/LevelMeter.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// Partial sums kept side by side, so that a loop over a stretch adds several samples at once
// without changing the order of any one sum.
constexpr std::size_t kLanes = 8;

// A faulty driver or decoder can hand over NaN or infinity; one such sample would stay in
// the filter state for good and turn every later figure into text that is not JSON.
inline float finite(float x)
{
    return std::fabs(x) <= std::numeric_limits<float>::max() ? x : 0.0f; // a select, which vectorises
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

void LevelMeter::KWeighting::design(const Biquad& shelf, const Biquad& highPass)
{
    const auto lanes = [](double forShelf, double forHighPass) {
        const auto s = static_cast<float>(forShelf), h = static_cast<float>(forHighPass);
        return Lanes{s, s, h, h};
    };
    b0 = lanes(shelf.b0, highPass.b0);
    b1 = lanes(shelf.b1, highPass.b1);
    b2 = lanes(shelf.b2, highPass.b2);
    a1 = lanes(shelf.a1, highPass.a1);
    a2 = lanes(shelf.a2, highPass.a2);
    z1 = z2 = Lanes{};
}

// The first step feeds the shelf alone and the last the high-pass alone; the lanes that
// take no frame there keep their state.
void LevelMeter::KWeighting::run(float* left, float* right, std::size_t frames)
{
    KWeighting k = *this; // in registers for the loop
    Lanes held1 = k.z1, held2 = k.z2;
    Lanes y = k.step(Lanes{left[0], right[0], 0.0f, 0.0f});
    k.z1 = Lanes{k.z1[0], k.z1[1], held1[2], held1[3]};
    k.z2 = Lanes{k.z2[0], k.z2[1], held2[2], held2[3]};
    for (std::size_t f = 1; f < frames; ++f) {
        y = k.step(Lanes{left[f], right[f], y[0], y[1]});
        left[f - 1] = y[2];
        right[f - 1] = y[3];
    }
    held1 = k.z1;
    held2 = k.z2;
    y = k.step(Lanes{0.0f, 0.0f, y[0], y[1]});
    left[frames - 1] = y[2];
    right[frames - 1] = y[3];
    z1 = Lanes{held1[0], held1[1], k.z1[2], k.z1[3]};
    z2 = Lanes{held2[0], held2[1], k.z2[2], k.z2[3]};
}

void LevelMeter::setRate(int sampleRate)
{
    meterRate = sampleRate;
    Biquad designedPre, designedHp;
    designKWeighting(sampleRate, designedPre, designedHp);
    kWeighting.design(designedPre, designedHp);
    gating.setRate(sampleRate);
    clearWindow();
}

void LevelMeter::clearWindow()
{
    windowPeak = peakL = peakR = 0.0f;
    sampleCount = frameCount = 0;
    sumLL = sumRR = sumLR = sumKL = sumKR = 0.0;
}

float LevelMeter::meter(const float* samples, std::size_t count, int channels)
{
    const bool stereo = channels == 2;
    const std::size_t frames = stereo ? count / 2 : count;
    const std::size_t width = stereo ? 2 : 1;
    float peak = 0.0f;
    for (std::size_t done = 0; done < frames; done += stretch)
        peak = std::max(peak, meterStretch(samples + done * width, std::min(stretch, frames - done), stereo));
    return peak;
}

// Each step over the whole stretch, its tail padded with silence, so the loops have a fixed
// length the compiler can take apart; only the filters run frame by frame.
float LevelMeter::meterStretch(const float* samples, std::size_t frames, bool stereo)
{
    // The stretch padded with silence, so that every loop below runs its fixed length.
    float in[2 * stretch];
    const std::size_t count = frames * (stereo ? 2 : 1);
    std::copy(samples, samples + count, in);
    std::fill(in + count, in + 2 * stretch, 0.0f);
    float l[stretch], r[stretch];
    if (stereo) {
        for (std::size_t f = 0; f < stretch; ++f) {
            l[f] = finite(in[2 * f]);
            r[f] = finite(in[2 * f + 1]);
        }
    } else {
        for (std::size_t f = 0; f < stretch; ++f) {
            l[f] = finite(in[f]);
            r[f] = 0.0f;
        }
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

    // The K-weighting, in place. A mono block's right channel is silence through filters at
    // rest, so it reads nothing even after stereo blocks.
    if (!stereo)
        kWeighting.rest(1);
    kWeighting.run(l, r, frames);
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

    const float stretchPeakL = largest(pkL);
    const float stretchPeakR = stereo ? largest(pkR) : 0.0f;
    peakL = std::max(peakL, stretchPeakL);
    sumLL += total(ll);
    sumKL += total(kl);
    if (stereo) {
        peakR = std::max(peakR, stretchPeakR);
        sumRR += total(rr);
        sumLR += total(lr);
        sumKR += total(kr);
    }
    windowPeak = std::max({windowPeak, peakL, stereo ? peakR : 0.0f});
    sampleCount += frames * (stereo ? 2 : 1);
    frameCount += frames;
    return std::max(stretchPeakL, stretchPeakR);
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
