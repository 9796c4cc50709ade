#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// The segment-writer interface: one object per segment file and its waveform side file.
// Sample blocks are interleaved 32-bit floats, nominally in [-1, 1]; counts are interleaved
// samples (frames x channels). Used by one writer thread at a time; the user owns the
// writer through a single-owner pointer and destroys it through this interface, which
// closes it.
class AudioWriter {
public:
    virtual ~AudioWriter() = default;

    // bitsPerSample is used by the WAV writer only, bitrateKbps by the encoding writers only.
    virtual bool open(const std::string& path, std::uint16_t channels, std::uint32_t sampleRate,
                      std::uint16_t bitsPerSample, std::uint32_t bitrateKbps) = 0;
    virtual bool write(const float* samples, std::size_t sampleCount) = 0;
    virtual bool finalize() = 0;
    // After a failed write: opens the same files again so later blocks continue them.
    virtual bool reopen() = 0;
    virtual void close() = 0;
    virtual bool isOpen() const = 0;
    virtual std::uint64_t samplesWritten() const = 0;
    virtual std::string path() const = 0;
    virtual std::string waveformPath() const = 0;
    // Why the last open, write or reopen failed, in words (empty when it did not).
    virtual std::string lastError() const = 0;
};
