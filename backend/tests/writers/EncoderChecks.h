#pragma once
// What the suites of the encoding writers (MP3, MP2, Ogg Vorbis) check on their segments:
// an outside decoder's view, the tone that comes back, and side files computed from the
// input (the waveform describes the audio the writer was given, not what a lossy decoder
// makes of it).
#include "kit/CodecAudio.h"
#include "kit/WaveformFile.h"
#include "writers/Mp2Writer.h"
#include "writers/Mp3Writer.h"
#include "writers/OggWriter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace encchecks {

enum class Codec { Mp3, Mp2, Ogg };

struct CodecInfo {
    Codec codec;
    const char* word;          // the format word, also the file extension
    const char* decoderName;   // the codec as ffprobe names it
    const char* logger;
    // How much longer than the input ffmpeg decodes a segment, in frames: from `shortest`
    // to `longest`. Whole MPEG frames of 1152, so up to one more than the input needs; LAME
    // adds 1152 to that (its encoder delay of 576 and the 576 that flush its filterbank),
    // which a stream without a LAME tag keeps. ffmpeg places the start of an Ogg stream
    // that has a single audio page only within a long Vorbis block (2048), libvorbisfile
    // exactly (checked apart).
    long shortest;
    long longest;
    // Where the input starts in the decoded audio (LAME 576 + the decoder's 529).
    std::size_t delay;
};

inline const CodecInfo& info(Codec codec)
{
    static const CodecInfo infos[] = {
        { Codec::Mp3, "mp3", "mp3", "Mp3Writer", 1152, 2 * 1152 - 1, 1105 },
        { Codec::Mp2, "mp2", "mp2", "Mp2Writer", 0, 1152 - 1, 481 },
        { Codec::Ogg, "ogg", "vorbis", "OggWriter", -2048, 2048, 0 },
    };
    return infos[static_cast<int>(codec)];
}

inline const std::vector<Codec>& allCodecs()
{
    static const std::vector<Codec> codecs = { Codec::Mp3, Codec::Mp2, Codec::Ogg };
    return codecs;
}

// Names the instances of a suite over the codecs.
inline std::string codecName(const ::testing::TestParamInfo<Codec>& p)
{
    return info(p.param).word;
}

inline std::unique_ptr<EncodingWriter> makeWriter(Codec codec)
{
    switch (codec) {
    case Codec::Mp3:
        return std::make_unique<Mp3Writer>();
    case Codec::Mp2:
        return std::make_unique<Mp2Writer>();
    case Codec::Ogg:
        break;
    }
    return std::make_unique<OggWriter>();
}

// The test tone: 1 kHz at -6 dBFS on the first channel, 1.5 kHz at -12 dBFS on the second,
// so a swap or a mix of the channels shows.
inline std::vector<codec::Tone> tones(unsigned channels)
{
    std::vector<codec::Tone> t = { { 1000.0, 0.5 } };
    if (channels == 2)
        t.push_back({ 1500.0, 0.25 });
    return t;
}

// Writes frames [start, start + frames) of `signal` in blocks of `block` frames; every
// block must be accepted. Returns what was written.
inline std::vector<float> writeTone(AudioWriter& writer, unsigned channels, unsigned rate, std::uint64_t start,
                                    std::size_t frames, std::size_t block = 480)
{
    const auto signal = codec::toneBlock(tones(channels), rate, start, frames);
    for (std::size_t at = 0; at < frames; at += block) {
        const std::size_t n = std::min(block, frames - at);
        EXPECT_TRUE(writer.write(signal.data() + at * channels, n * channels)) << writer.lastError();
    }
    return signal;
}

// A finished segment as ffmpeg decoded it: the rate and channels it was recorded with, the
// length of `inputFrames` (plus the codec's delay, within one coded frame), no complaint of
// the decoder, and the test tone at its frequency and level.
inline void expectDecodesToTheTone(const codec::Decoded& decoded, Codec codec, unsigned rate, unsigned channels,
                                   std::size_t inputFrames, double levelTolerance = 1.0)
{
    const CodecInfo& c = info(codec);
    ASSERT_TRUE(decoded.ok) << decoded.error;
    EXPECT_EQ(decoded.codecName, c.decoderName);
    EXPECT_EQ(decoded.sampleRate, static_cast<int>(rate));
    EXPECT_EQ(decoded.channels, static_cast<int>(channels));
    EXPECT_EQ(decoded.complaints, "") << "the decoder found nothing wrong with the stream";
    const long extra = static_cast<long>(decoded.frames()) - static_cast<long>(inputFrames);
    EXPECT_GE(extra, c.shortest) << decoded.frames() << " frames decoded of " << inputFrames;
    EXPECT_LE(extra, c.longest) << decoded.frames() << " frames decoded of " << inputFrames;

    // The middle half, away from the codec's start and end.
    const std::size_t from = c.delay + inputFrames / 4;
    const std::size_t to = c.delay + inputFrames * 3 / 4;
    ASSERT_LT(to, decoded.frames());
    const auto t = tones(channels);
    for (unsigned ch = 0; ch < channels; ++ch) {
        EXPECT_NEAR(codec::toneFrequency(decoded.samples, channels, ch, rate, from, to), t[ch].frequency, 1.0)
            << "channel " << ch;
        EXPECT_NEAR(codec::rmsDb(decoded.samples, channels, ch, from, to), codec::sineRmsDb(t[ch].amplitude), levelTolerance)
            << "channel " << ch;
    }
}

// The side file holds exactly the waveform of `input` as the writer was given it.
inline void expectSideFileOf(const std::string& path, const std::vector<float>& input, unsigned channels, unsigned rate)
{
    SCOPED_TRACE(path + ".dat");
    auto side = WaveformFile::read(path + ".dat");
    ASSERT_TRUE(side.ok) << side.error;
    EXPECT_EQ(side.version, 2);
    EXPECT_EQ(side.sampleRate, static_cast<std::int32_t>(rate));
    EXPECT_EQ(side.framesPerPoint, 256);
    EXPECT_EQ(side.channels, 1);
    const std::size_t frames = input.size() / channels;
    EXPECT_EQ(side.pointCount, (frames + 255) / 256);
    EXPECT_EQ(side.pointsPresent(), side.pointCount) << "the count matches the points";
    EXPECT_EQ(side.values, expectedWaveformValues(input, channels));
}

} // namespace encchecks
