/*
 * Computes a repeatable test signal with no state between calls, so a block equals the same frames
 * computed one by one.
 */
#include "kit/WavSignal.h"

#include <cmath>

float wavSignal(std::uint64_t frame, unsigned channel, unsigned sampleRate)
{
    const double t = static_cast<double>(frame) / sampleRate;
    // For one or two channels each sample gets its own hash input: frame 3, channel 1 gives 8 and
    // frame 4, channel 0 gives 9.
    std::uint64_t h = (frame * 2 + channel + 1) * 0x9E3779B97F4A7C15ull;
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 32;
    // Noise spans -0.05 to 0.05, so the sum peaks at about 0.9.
    const double noise = (static_cast<double>(h & 0xFFFF) / 65535.0 - 0.5) * 0.1;
    const double v = 0.55 * std::sin(2 * M_PI * 440.0 * t) + 0.3 * std::sin(2 * M_PI * (97.0 + 13.0 * channel) * t) + noise;
    return static_cast<float>(v);
}

std::vector<float> wavSignalBlock(std::uint64_t start, std::size_t frames, unsigned channels, unsigned sampleRate)
{
    std::vector<float> out;
    out.reserve(frames * channels);
    for (std::size_t f = 0; f < frames; ++f)
        for (unsigned c = 0; c < channels; ++c)
            out.push_back(wavSignal(start + f, c, sampleRate));
    return out;
}
