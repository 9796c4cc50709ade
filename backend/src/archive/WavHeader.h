#pragma once
#include "core/WavFormat.h"

#include <cstdint>
#include <istream>

// The fields of a RIFF/WAVE file's "fmt " chunk and where its "data" chunk lies, as the
// probes and the WAV cutter read them.
struct WavInfo : WavFormat {
    std::uint64_t dataOffset = 0; // right after the "data" chunk's 8-byte header
    std::uint32_t dataSize = 0;   // as that header declares it
};

// Walks the chunks of the stream (at the start of a file) up to "data", skipping other
// chunks with their pad byte; true when a valid "fmt " chunk came before "data" in a RIFF
// form. A "fmt " chunk too short for its fields is not readable; one with a zero block size,
// channel count or sample rate is logged as the warning "Rejecting WAV with an invalid fmt
// chunk (...)" on the logger "ArchiveManager". Leaves the stream after the "data" header.
// Never throws.
bool readWavHeader(std::istream& in, WavInfo& info);

// The audio bytes a WAV file holds: the declared size when it is not 0 and the file holds
// that much, else what lies between the data offset and the end of the file (a header still
// declaring 0, or a stale size, because the file is being written or was never closed).
std::uint64_t wavAudioBytes(const WavInfo& info, std::uint64_t fileSize);
