#pragma once
#include "writers/AudioWriter.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// A new, unopened segment writer for a channel's format word and the extension (without
// the dot) its files get.
struct SegmentWriterChoice {
    std::string extension;
    std::unique_ptr<AudioWriter> writer; // null when no writer can be made for the format
};

// Called on the channel's writer thread for every segment it opens.
using SegmentWriterFactory = std::function<SegmentWriterChoice(const std::string& format)>;

// The built-in choice, by exact format word: "mp3", "ogg" and "mp2" get their encoders,
// everything else ("pcm16", "pcm24", empty, unknown) a WAV file.
SegmentWriterChoice createSegmentWriter(const std::string& format);

// Why no segment of that format word can be written on this machine (its encoder library
// cannot be loaded: LAME for "mp3", TwoLAME for "mp2"), in the library's own words; empty when
// it can. Loads the library on first use; any thread.
std::string segmentFormatUnavailable(const std::string& format);

// About how many bytes a second of audio takes in a segment of that format word, its side
// file included: the PCM data rate of a WAV file (16, 24 or 32 bits), the bit rate of an
// encoder (its nominal rate: silence never takes more).
std::uint64_t segmentBytesPerSecond(const std::string& format, int sampleRate, int channels, int bitDepth,
                                    int bitrateKbps);
