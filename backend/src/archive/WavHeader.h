#pragma once
#include <cstdint>
#include <istream>
#include <string>

// The fields of a RIFF/WAVE file's "fmt " chunk and where its "data" chunk lies, as the
// probes and the WAV cutter read them.
struct WavInfo {
    std::uint16_t formatTag = 0;
    std::uint16_t channels = 0;
    std::uint32_t sampleRate = 0;
    std::uint32_t byteRate = 0;
    std::uint16_t blockAlign = 0;
    std::uint16_t bitsPerSample = 0;
    std::uint64_t dataOffset = 0; // right after the "data" chunk's 8-byte header
    std::uint32_t dataSize = 0;   // as that header declares it
};

// Walks the chunks of the stream (at the start of a file) up to "data", skipping other
// chunks with their pad byte; true when a valid "fmt " chunk came before "data". A "fmt "
// chunk too short for its fields is not readable; one with a zero block size, channel count
// or sample rate is logged as the warning "Rejecting WAV with an invalid fmt chunk (...)" on
// the logger "ArchiveManager". Leaves the stream after the "data" header. Never throws.
bool readWavHeader(std::istream& in, WavInfo& info);

// The audio bytes a WAV file holds: the declared size when it is not 0 and the file holds
// that much, else what lies between the data offset and the end of the file (a header still
// declaring 0, or a stale size, because the file is being written or was never closed).
std::uint64_t wavAudioBytes(const WavInfo& info, std::uint64_t fileSize);

// The header of a WAV file holding `dataBytes` of audio in `frames` frames: the 44-byte
// RIFF form while the RIFF size (data + 36) fits in 32 bits less one, else the 80-byte RF64
// form, whose ds64 chunk carries the 64-bit sizes and whose 32-bit size fields hold
// 0xFFFFFFFF. Block align and bytes per second follow from channels and bits.
std::string buildWavHeader(std::uint16_t formatTag, std::uint16_t channels, std::uint32_t sampleRate,
                           std::uint16_t bitsPerSample, std::uint64_t dataBytes, std::uint64_t frames);
// The same with the "fmt " fields exactly as `info` holds them: a clip keeps its source's
// block align and byte rate, even odd ones, so that its frames stay the source's frames.
std::string buildWavHeader(const WavInfo& info, std::uint64_t dataBytes, std::uint64_t frames);
