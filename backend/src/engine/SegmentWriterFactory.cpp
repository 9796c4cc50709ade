/*
 * Maps a channel's format word to the writer for its segments, to the reason it cannot be encoded
 * here, and to the room a second of it takes. Words are compared exactly, so "MP3" gets a WAV
 * writer. createSegmentWriter does not look whether an encoder library loads;
 * segmentFormatUnavailable tells that separately.
 */
#include "engine/SegmentWriterFactory.h"

#include "writers/LameApi.h"
#include "writers/Mp2Writer.h"
#include "writers/Mp3Writer.h"
#include "writers/OggWriter.h"
#include "writers/TwoLameApi.h"
#include "writers/WavWriter.h"
#include "writers/WaveformGen.h"

#include <algorithm>

namespace {

// Must list the same words as the encoder branches of createSegmentWriter, or the size is reckoned
// for the wrong kind of file.
bool encoded(const std::string& format)
{
    return format == "mp3" || format == "mp2" || format == "ogg";
}

} // namespace

SegmentWriterChoice createSegmentWriter(const std::string& format)
{
    SegmentWriterChoice choice;
    if (format == "mp3") {
        choice.extension = "mp3";
        choice.writer = std::make_unique<Mp3Writer>();
    } else if (format == "mp2") {
        choice.extension = "mp2";
        choice.writer = std::make_unique<Mp2Writer>();
    } else if (format == "ogg") {
        choice.extension = "ogg";
        choice.writer = std::make_unique<OggWriter>();
    } else {
        choice.extension = "wav";
        choice.writer = std::make_unique<WavWriter>();
    }
    return choice;
}

std::string segmentFormatUnavailable(const std::string& format)
{
    if (format == "mp3")
        return LameApi::instance().error;
    if (format == "mp2")
        return TwoLameApi::instance().error;
    return {};
}

std::uint64_t segmentBytesPerSecond(const std::string& format, int sampleRate, int channels, int bitDepth,
                                    int bitrateKbps)
{
    const auto rate = static_cast<std::uint64_t>(std::max(sampleRate, 1));
    // Two bytes for each waveform point, with a part of a point rounded up to a whole one.
    const std::uint64_t sideFile = 2 * (rate + WaveformGen::framesPerPoint - 1) / WaveformGen::framesPerPoint;
    // 192 kbit/s gives 192 * 1000 / 8 = 24000 bytes; a rate of 0 or less counts as 256, so 32000.
    if (encoded(format))
        return static_cast<std::uint64_t>(bitrateKbps > 0 ? bitrateKbps : 256) * 1000 / 8 + sideFile;
    // Depths other than 16 and 24 count as 4 bytes. At 48000 Hz, 2 channels and 24 bits the audio
    // takes 48000 * 2 * 3 = 288000 bytes.
    const std::uint64_t sampleBytes = bitDepth == 16 ? 2 : bitDepth == 24 ? 3 : 4;
    return rate * static_cast<std::uint64_t>(std::max(channels, 1)) * sampleBytes + sideFile;
}
