// The one RIFF/WAVE header builder and chunk reader: every header form the program writes
// is read back by the reader the probes, the waveform builder and the repair use.
#include "core/WavFormat.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

TEST(WavFormatTest, EveryHeaderTheBuilderMakesIsReadBackAsWritten)
{
    WavFormat oddClip = wavFormat(kWavFormatPcm, 2, 44100, 24);
    oddClip.blockAlign = 7; // a clip keeps its source's fields, even odd ones
    oddClip.byteRate = 308701;
    struct Case {
        const char* what;
        WavFormat format;
        std::uint64_t dataBytes;
        std::uint64_t frames;
        bool rf64;
    };
    const Case cases[] = {
        {"a segment as it opens", wavFormat(kWavFormatFloat, 2, 48000, 32), 0, 0, false},
        {"the live monitor stream", wavFormat(kWavFormatPcm, 2, 32000, 16), 0x7F000000u, 0x1FC00000u, false},
        {"a clip with an odd block", oddClip, 700, 100, false},
        {"the largest plain form", wavFormat(kWavFormatPcm, 2, 48000, 24), 4294967258ull, 715827876ull, false},
        {"an export past 4 GiB", wavFormat(kWavFormatFloat, 2, 48000, 32), 4294967259ull + 5, 536870913ull, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string header = buildWavHeader(c.format, c.dataBytes, c.frames);
        EXPECT_EQ(wavNeedsRf64(c.dataBytes), c.rf64);
        std::istringstream in(header + std::string(16, '\0'));
        WavChunks read;
        ASSERT_TRUE(readWavChunks(in, read));
        EXPECT_EQ(read.rf64, c.rf64);
        EXPECT_TRUE(read.haveFmt);
        EXPECT_EQ(read.haveDs64, c.rf64);
        EXPECT_EQ(read.format.formatTag, c.format.formatTag);
        EXPECT_EQ(read.format.channels, c.format.channels);
        EXPECT_EQ(read.format.sampleRate, c.format.sampleRate);
        EXPECT_EQ(read.format.byteRate, c.format.byteRate);
        EXPECT_EQ(read.format.blockAlign, c.format.blockAlign);
        EXPECT_EQ(read.format.bitsPerSample, c.format.bitsPerSample);
        EXPECT_EQ(read.dataOffset, header.size()) << "the audio follows the header";
        EXPECT_EQ(read.dataOffset, c.rf64 ? kRf64HeaderBytes : kWavHeaderBytes);
        EXPECT_EQ(read.dataSize, c.dataBytes);
        EXPECT_EQ(read.riffSize, c.dataBytes + read.dataOffset - 8);
        EXPECT_EQ(read.dataSizeField, c.rf64 ? 0xFFFFFFFFu : c.dataBytes);
        EXPECT_EQ(read.sampleCount, c.rf64 ? c.frames : 0);
        EXPECT_EQ(in.tellg(), static_cast<std::streamoff>(header.size())) << "left at the first audio byte";
    }
}

TEST(WavFormatTest, SizeFieldsPatchedIntoTheHeaderMatchABuiltOne)
{
    const WavFormat format = wavFormat(kWavFormatPcm, 1, 48000, 16);
    std::string header = buildWavHeader(format, 0, 0);
    const WavSizeFields sizes = wavSizeFields(96000);
    header.replace(kWavRiffSizeOffset, 4, reinterpret_cast<const char*>(sizes.riff), 4);
    header.replace(kWavDataSizeOffset, 4, reinterpret_cast<const char*>(sizes.data), 4);
    EXPECT_EQ(header, buildWavHeader(format, 96000, 48000));
}

} // namespace
