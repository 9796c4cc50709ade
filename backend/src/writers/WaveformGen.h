#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Computes the waveform of a segment: one (minimum, maximum) pair of the mono mix per 256
// frames, as signed bytes, in version 2 of the audiowaveform binary format (a 24-byte
// little-endian header, then 2 bytes per point). It keeps no points itself: each completed
// point goes to the caller's buffer, so a writer's memory does not grow with the segment.
// One generator per segment or per buildFromWav call, used by one thread.
class WaveformGen {
public:
    static constexpr std::uint32_t framesPerPoint = 256;
    static constexpr std::size_t headerSize = 24;
    static constexpr std::size_t pointCountOffset = 16;

    // A sample rate of 0 becomes 48000, 0 channels become 1.
    WaveformGen(std::uint32_t sampleRate, std::uint32_t channels);

    // Folds interleaved frames into points; each completed point is appended to `points`.
    void feed(const float* samples, std::size_t frames, std::vector<std::uint8_t>* points);
    // Completes a pending partial point (appended to `points`).
    void finish(std::vector<std::uint8_t>* points);

    std::uint32_t pointCount() const { return pointCount_; }
    std::uint32_t sampleRate() const { return sampleRate_; }
    std::uint32_t channels() const { return channels_; }

    // The 24-byte header: version 2, flags 1 (8-bit values), rate, 256, count, 1 channel.
    static std::array<std::uint8_t, headerSize> header(std::uint32_t sampleRate, std::uint32_t pointCount);

    // The side file of a WAV segment that has none: reads the RIFF/WAVE file at `wavPath`
    // (PCM of 8, 16, 24 or 32 bits or 32-bit float, 1 to 64 channels, 1 to 768000 Hz) and
    // computes the same bytes the writer would have written. False, with nothing made and
    // `out` untouched, when the file cannot be read or is no such WAV. Otherwise `out` (when
    // given) receives the whole side file and, when `datPath` is not empty, the same bytes
    // replace `datPath` atomically (a failure to publish is logged and still returns true).
    // Runs on the caller's thread; builds of the same target may run at once.
    static bool buildFromWav(const std::string& wavPath, const std::string& datPath, std::vector<std::uint8_t>* out);

    // Fills `samples` with the next interleaved frames and returns how many; 0 at the end.
    using FrameSource = std::function<std::size_t(std::vector<float>& samples)>;
    // The same for audio of any source: the frames `next` gives, as `out` and/or `datPath`.
    static void buildFrom(std::uint32_t sampleRate, std::uint32_t channels, const FrameSource& next,
                          const std::string& datPath, std::vector<std::uint8_t>* out);

private:
    void completePoint(std::vector<std::uint8_t>* points);

    std::uint32_t sampleRate_;
    std::uint32_t channels_;
    std::uint32_t framesInPoint_ = 0;
    float pointMin_ = 1.0f;
    float pointMax_ = -1.0f;
    std::uint32_t pointCount_ = 0;
};
