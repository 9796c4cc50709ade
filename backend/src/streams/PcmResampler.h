#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct soxr;

// Converts interleaved float frames from one sample rate to another (libsoxr at its high
// quality, linear phase, on the caller's thread), for a fixed channel count. A stream
// receiver makes one only while its source's rate differs from the channel's. Used by one
// thread at a time; the output stays valid until the next call.
class PcmResampler {
public:
    // Throws std::runtime_error with libsoxr's reason when it cannot be set up.
    PcmResampler(std::uint32_t inputRate, std::uint32_t outputRate, std::uint32_t channels);
    ~PcmResampler();

    PcmResampler(const PcmResampler&) = delete;
    PcmResampler& operator=(const PcmResampler&) = delete;

    // Takes `frames` frames and returns the frames converted so far (the filter holds back
    // its delay until flush); the samples are at output().
    std::size_t process(const float* samples, std::size_t frames);
    // The frames still held back, at the end of the input.
    std::size_t flush();
    const float* output() const { return out.data(); }

    std::uint32_t inputRate() const { return inRate; }
    std::uint32_t outputRate() const { return outRate; }
    std::uint32_t channels() const { return channelCount; }

private:
    std::size_t run(const float* samples, std::size_t frames);

    const std::uint32_t inRate;
    const std::uint32_t outRate;
    const std::uint32_t channelCount;
    soxr* state = nullptr;
    std::vector<float> out; // grown to the largest block, never shrunk
};
