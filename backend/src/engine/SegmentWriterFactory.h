#pragma once
#include "writers/AudioWriter.h"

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
