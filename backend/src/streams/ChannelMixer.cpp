/*
 * Works out a weight matrix once, in the constructor, and applies it to each frame in mix. The
 * matrix has a row for each output channel and a column for each input channel, and a stereo
 * fold-down is computed first even for mono output. The result of mix lives in a buffer that the
 * next call reuses.
 */
#include "streams/ChannelMixer.h"

#include <algorithm>
#include <tuple>
#include <utility>

namespace {

// FFmpeg's channel bits (libavutil/channel_layout.h) that a downmix reads.
enum : std::uint64_t {
    FrontLeft = 1u << 0,
    FrontRight = 1u << 1,
    FrontCenter = 1u << 2,
    LowFrequency = 1u << 3,
    BackLeft = 1u << 4,
    BackRight = 1u << 5,
    FrontLeftOfCenter = 1u << 6,
    FrontRightOfCenter = 1u << 7,
    BackCenter = 1u << 8,
    SideLeft = 1u << 9,
    SideRight = 1u << 10,
};

constexpr float kMinus3dB = 0.70710678f;

// Left and right weights of one channel bit in a stereo fold-down.
std::pair<float, float> stereoWeights(std::uint64_t bit)
{
    switch (bit) {
    case FrontLeft:
    case FrontLeftOfCenter:
        return {1.0f, 0.0f};
    case FrontRight:
    case FrontRightOfCenter:
        return {0.0f, 1.0f};
    case FrontCenter:
    case BackCenter:
        return {kMinus3dB, kMinus3dB};
    case BackLeft:
    case SideLeft:
        return {kMinus3dB, 0.0f};
    case BackRight:
    case SideRight:
        return {0.0f, kMinus3dB};
    default:
        return {0.0f, 0.0f}; // LFE and the height channels
    }
}

} // namespace

ChannelMixer::ChannelMixer(unsigned inputChannels, std::uint64_t mask, unsigned outputChannels)
    : in(std::max(1u, inputChannels))
    , out(outputChannels == 1 ? 1u : 2u)
    , matrix(static_cast<std::size_t>(out) * in, 0.0f)
{
    // The stereo fold-down first (for mono, its two sides are averaged).
    std::vector<float> left(in, 0.0f);
    std::vector<float> right(in, 0.0f);
    if (in == 1) {
        // A mask is trusted only if it has as many bits as there are channels; otherwise channels
        // beyond the second keep weight zero.
        left[0] = right[0] = 1.0f;
    } else if (in == 2 || static_cast<unsigned>(__builtin_popcountll(mask)) != in) {
        left[0] = 1.0f;
        right[1] = 1.0f;
    } else {
        unsigned index = 0;
        // Channels are interleaved in the order of their mask bits, so the n-th set bit describes
        // the n-th sample of a frame.
        for (unsigned bit = 0; bit < 64 && index < in; ++bit) {
            if (!(mask & (std::uint64_t{1} << bit)))
                continue;
            std::tie(left[index], right[index]) = stereoWeights(std::uint64_t{1} << bit);
            ++index;
        }
        // For 5.1 the left weights 1 + 0.707 + 0.707 add up to 2.414, so front left becomes 0.414
        // and centre 0.293. Both sides share the divisor, which keeps the balance; starting at 1
        // means that nothing is amplified.
        float loudest = 1.0f;
        for (const std::vector<float>* side : {&left, &right}) {
            float sum = 0;
            for (float w : *side)
                sum += w;
            loudest = std::max(loudest, sum);
        }
        for (unsigned i = 0; i < in; ++i) {
            left[i] /= loudest;
            right[i] /= loudest;
        }
    }
    for (unsigned i = 0; i < in; ++i) {
        if (out == 1) {
            matrix[i] = in == 1 ? 1.0f : (left[i] + right[i]) / 2;
        } else {
            matrix[i] = left[i];
            matrix[in + i] = right[i];
        }
    }
}

const float* ChannelMixer::mix(const float* samples, std::size_t frames)
{
    // Equal counts of one or two need no mixing, so the caller gets its own buffer back without a
    // copy.
    if (in == out && (in == 1 || in == 2))
        return samples;
    mixed.resize(frames * out);
    for (std::size_t f = 0; f < frames; ++f) {
        const float* frame = samples + f * in;
        for (unsigned o = 0; o < out; ++o) {
            const float* weights = matrix.data() + static_cast<std::size_t>(o) * in;
            float sum = 0;
            for (unsigned i = 0; i < in; ++i)
                sum += weights[i] * frame[i];
            mixed[f * out + o] = sum;
        }
    }
    return mixed.data();
}
