#pragma once
#include "writers/AudioWriter.h"
#include "writers/SegmentOutput.h"

#include <Poco/Logger.h>

#include <cstdint>
#include <string>
#include <vector>

// The WAV segment writer: a 44-byte RIFF header (16- or 24-bit PCM, or 32-bit float with
// format tag 3) followed by the samples, plus the waveform side file. The header counts the
// samples present at every once-per-second flush, so a reader of a segment that is still
// being written, or of one whose process died, finds a consistent file. Samples are clamped
// to [-1, 1] (a NaN to -1) in every format. Owned by its channel's writer thread through
// AudioWriter; no lock, one thread at a time.
class WavWriter : public AudioWriter {
public:
    WavWriter();
    ~WavWriter() override;

    // 1 or 2 channels, 1 to 768000 Hz; bitsPerSample 16 or 24 gives PCM, any other value
    // 32-bit float; bitrateKbps is not used. Never overwrites an existing file.
    bool open(const std::string& path, std::uint16_t channels, std::uint32_t sampleRate,
              std::uint16_t bitsPerSample, std::uint32_t bitrateKbps) override;
    // Writes the whole frames of the block; true when all of them reached the file. Only
    // what reached it is counted and drawn into the waveform.
    bool write(const float* samples, std::size_t sampleCount) override;
    bool finalize() override;
    // Continues the same file after a failed write, after its last whole frame, with the
    // side file brought in line with the audio the file holds.
    bool reopen() override;
    void close() override;
    bool isOpen() const override { return out_.isOpen(); }
    std::uint64_t samplesWritten() const override { return samplesWritten_; }
    std::string path() const override { return out_.path(); }
    std::string waveformPath() const override { return out_.waveformPath(); }
    std::string lastError() const override { return out_.lastError(); }

private:
    bool patchHeader();
    std::uint64_t dataBytes() const { return samplesWritten_ * (bitsPerSample_ / 8); }
    std::size_t frameBytes() const { return static_cast<std::size_t>(channels_) * (bitsPerSample_ / 8); }
    // False (kept as the error) when `moreBytes` more would pass the 4 GiB that the
    // header's 32-bit sizes can count; the first time it logs and finalizes the segment.
    bool withinSizeLimit(std::uint64_t moreBytes);
    void resyncWaveform();

    Poco::Logger& logger_;
    SegmentOutput out_;
    std::uint16_t channels_ = 2;
    std::uint32_t sampleRate_ = 48000;
    std::uint16_t bitsPerSample_ = 32;
    std::uint64_t samplesWritten_ = 0;
    bool finalized_ = false;
    bool sizeLimitReached_ = false;
    std::vector<std::uint8_t> conversionBuffer_;   // 16/24-bit bytes; only grows
    std::vector<float> storedBuffer_;              // the block as the file holds it; only grows
};
