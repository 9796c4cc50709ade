#pragma once
#include <cstdint>
#include <string>
#include <vector>

// An independent reader of waveform side files (version 2 of the audiowaveform binary
// format, 8-bit values) for the tests, and the expected points of a signal computed straight
// from the definition: per 256 frames the minimum and maximum of the mono mix x 127, rounded
// half away from zero, within -127..127, a last shorter block giving a last point.
struct WaveformFile {
    bool ok = false;
    std::string error;
    std::int32_t version = 0;
    std::uint32_t flags = 0;
    std::int32_t sampleRate = 0;
    std::int32_t framesPerPoint = 0;
    std::uint32_t pointCount = 0;   // as the header says
    std::int32_t channels = 0;
    std::vector<std::int8_t> values; // every byte after the header: min, max, min, max ...
    std::vector<std::uint8_t> raw;   // the whole file

    std::size_t pointsPresent() const { return values.size() / 2; }

    static WaveformFile read(const std::string& path);
    static WaveformFile parse(const std::vector<std::uint8_t>& bytes);
};

// The flat (min, max, ...) values expected for interleaved samples without NaN.
std::vector<std::int8_t> expectedWaveformValues(const std::vector<float>& interleaved, unsigned channels);
