#pragma once
// What the WAV writer suites check on finished and growing segment files, with the kit's
// readers and the outside tools.
#include "kit/WavFile.h"
#include "kit/WavTools.h"
#include "kit/WaveformFile.h"
#include "writers/WaveformGen.h"
#include "writers/WavWriter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace wavchecks {

inline std::size_t frameBytes(unsigned channels, unsigned bits)
{
    return channels * bits / 8;
}

// How far a stored sample may lie from the float it came from.
inline double quantisation(unsigned bits)
{
    return bits == 16 ? 2.0 / 32768 : bits == 24 ? 2.0 / 8388608 : 0.0;
}

// The first sample further than `tolerance` from the input, or -1 (one assertion per file
// instead of one per sample).
template <typename T>
long firstMismatch(const std::vector<T>& got, const std::vector<float>& input, double tolerance)
{
    for (std::size_t i = 0; i < input.size(); ++i)
        if (!(std::abs(static_cast<double>(got[i]) - input[i]) <= tolerance))
            return static_cast<long>(i);
    return -1;
}

inline std::vector<float> asFloats(const std::vector<double>& samples)
{
    return std::vector<float>(samples.begin(), samples.end());
}

// Writes `input` in blocks of `blockFrames`; every block must be accepted.
inline void writeAll(WavWriter& writer, const std::vector<float>& input, unsigned channels, std::size_t blockFrames)
{
    for (std::size_t at = 0; at < input.size(); at += blockFrames * channels) {
        const std::size_t count = std::min(blockFrames * channels, input.size() - at);
        ASSERT_TRUE(writer.write(input.data() + at, count)) << writer.lastError();
    }
}

// A finished segment: its header, samples (kit reader and sox), ffprobe's view, and a side
// file whose points are those of what the file holds and which buildFromWav reproduces.
inline void expectFinishedSegment(const std::string& path, unsigned rate, unsigned channels, unsigned bits,
                                  const std::vector<float>& input)
{
    SCOPED_TRACE(path);
    const std::uint64_t frames = input.size() / channels;
    const std::uint32_t dataBytes = static_cast<std::uint32_t>(frames * frameBytes(channels, bits));

    auto wav = WavFile::read(path);
    ASSERT_TRUE(wav.ok) << wav.error;
    ASSERT_EQ(wav.chunks.size(), 2u);
    EXPECT_EQ(wav.chunks[0].id, "fmt ");
    EXPECT_EQ(wav.chunks[0].size, 16u);
    EXPECT_EQ(wav.formatTag, bits == 32 ? 3 : 1);
    EXPECT_EQ(wav.channels, channels);
    EXPECT_EQ(wav.sampleRate, rate);
    EXPECT_EQ(wav.bitsPerSample, bits);
    EXPECT_EQ(wav.blockAlign, frameBytes(channels, bits));
    EXPECT_EQ(wav.byteRate, rate * frameBytes(channels, bits));
    EXPECT_EQ(wav.dataOffset, 44u);
    EXPECT_EQ(wav.dataSize, dataBytes);
    EXPECT_EQ(wav.riffSize, dataBytes + 36);
    EXPECT_EQ(wav.fileSize, 44u + dataBytes);
    ASSERT_EQ(wav.samples.size(), input.size());
    EXPECT_EQ(firstMismatch(wav.samples, input, quantisation(bits)), -1);

    if (wavtools::haveTool("ffprobe")) {
        auto probe = wavtools::ffprobe(path);
        ASSERT_TRUE(probe.ok) << probe.error;
        EXPECT_EQ(probe.codecName, bits == 16 ? "pcm_s16le" : bits == 24 ? "pcm_s24le" : "pcm_f32le");
        EXPECT_EQ(probe.sampleRate, static_cast<int>(rate));
        EXPECT_EQ(probe.channels, static_cast<int>(channels));
        EXPECT_EQ(probe.durationTs, static_cast<std::int64_t>(frames));
    }
    if (wavtools::haveTool("sox")) {
        // sox works in 32-bit integers inside, so float samples come back within 2^-31.
        auto sox = wavtools::soxSamples(path);
        ASSERT_EQ(sox.size(), input.size());
        EXPECT_EQ(firstMismatch(sox, input, quantisation(bits) + 1.0 / (1u << 31)), -1) << "sox";
    }

    auto side = WaveformFile::read(path + ".dat");
    ASSERT_TRUE(side.ok) << side.error;
    EXPECT_EQ(side.version, 2);
    EXPECT_EQ(side.flags, 1u);
    EXPECT_EQ(side.sampleRate, static_cast<std::int32_t>(rate));
    EXPECT_EQ(side.framesPerPoint, 256);
    EXPECT_EQ(side.channels, 1);
    EXPECT_EQ(side.pointCount, (frames + 255) / 256);
    EXPECT_EQ(side.values.size(), 2 * side.pointCount) << "the count matches the points";
    // Float segments hold the input itself; PCM ones what the quantisation left of it.
    EXPECT_EQ(side.values, expectedWaveformValues(bits == 32 ? input : asFloats(wav.samples), channels));

    std::vector<std::uint8_t> rebuilt;
    ASSERT_TRUE(WaveformGen::buildFromWav(path, "", &rebuilt));
    EXPECT_EQ(rebuilt, side.raw) << "building the side file from the WAV gives the same bytes";
}

} // namespace wavchecks
