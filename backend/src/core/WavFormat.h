#pragma once
#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>

// The RIFF/WAVE file format as this program writes and reads it: the segment writer, the
// live monitor stream, the clip and span exports build their headers here, and the probes,
// the cutters, the waveform builder and the start-up repair read their chunks here. All
// numbers are little-endian. Nothing here logs or throws.

// The fields of a "fmt " chunk (its first 16 bytes).
struct WavFormat {
    std::uint16_t formatTag = 0;
    std::uint16_t channels = 0;
    std::uint32_t sampleRate = 0;
    std::uint32_t byteRate = 0;
    std::uint16_t blockAlign = 0;
    std::uint16_t bitsPerSample = 0;
};

constexpr std::uint16_t kWavFormatPcm = 1;
constexpr std::uint16_t kWavFormatFloat = 3;

// The 44-byte form: RIFF size (data + 36) at 4, data size at 40, the audio from 44.
constexpr std::size_t kWavHeaderBytes = 44;
constexpr std::size_t kWavRiffSizeOffset = 4;
constexpr std::size_t kWavDataSizeOffset = 40;
// The 80-byte RF64 form, whose ds64 chunk body (RIFF size, data size, frames, 8 bytes each)
// starts at 20.
constexpr std::size_t kRf64HeaderBytes = 80;
constexpr std::size_t kRf64SizesOffset = 20;
// The most audio a 32-bit RIFF size (data + 36) can count at all.
constexpr std::uint64_t kWavMaxDataBytes = 0xFFFFFFFFull - 36;

// Whether a header for `dataBytes` of audio takes the RF64 form: from a RIFF size of
// 0xFFFFFFFF on, the value RF64 gives its 32-bit fields.
bool wavNeedsRf64(std::uint64_t dataBytes);

// A format of `channels` x `bitsPerSample` frames: block align and byte rate follow.
WavFormat wavFormat(std::uint16_t formatTag, std::uint16_t channels, std::uint32_t sampleRate,
                    std::uint16_t bitsPerSample);

// The header of a file holding `dataBytes` of audio in `frames` frames, with the "fmt "
// fields exactly as given (a clip keeps its source's block align and byte rate, even odd
// ones): the 44-byte form, or where wavNeedsRf64 says so the 80-byte RF64 form with
// 0xFFFFFFFF in its 32-bit size fields and the true sizes in its ds64 chunk.
std::string buildWavHeader(const WavFormat& format, std::uint64_t dataBytes, std::uint64_t frames);
std::string buildWavHeader(std::uint16_t formatTag, std::uint16_t channels, std::uint32_t sampleRate,
                           std::uint16_t bitsPerSample, std::uint64_t dataBytes, std::uint64_t frames);

// The two size fields of a 44-byte header for `dataBytes` of audio, in 32 bits as they
// stand at kWavRiffSizeOffset and kWavDataSizeOffset (a writer patches them in place).
struct WavSizeFields {
    std::uint8_t riff[4];
    std::uint8_t data[4];
};
WavSizeFields wavSizeFields(std::uint64_t dataBytes);

// Whether `size` bytes begin a WAVE file, in the RIFF or the RF64 form.
bool startsLikeWav(const std::uint8_t* data, std::size_t size);

// What the chunks of a file say, up to its "data" chunk.
struct WavChunks {
    bool rf64 = false;              // the RF64 form rather than plain RIFF
    bool haveFmt = false;           // a "fmt " chunk came before "data"
    bool haveDs64 = false;          // a ds64 chunk with its three sizes came before "data"
    WavFormat format;               // the last "fmt " chunk before "data"
    std::uint64_t riffSize = 0;     // as declared (RF64: the ds64 one when there is one)
    std::uint64_t dataOffset = 0;   // right after the "data" chunk's 8-byte header
    std::uint32_t dataSizeField = 0; // the "data" chunk header's own 32-bit size
    std::uint64_t dataSize = 0;     // the data size declared (RF64: the ds64 one)
    std::uint64_t sampleCount = 0;  // RF64: the ds64 frame count
};

// Walks the chunks of the stream (at the start of a file) up to "data", skipping other
// chunks with their pad byte (RIFF pads odd sizes), and leaves the stream right after the
// "data" chunk's header. True when "data" was found in a RIFF or RF64 WAVE form; `chunks`
// then says what came before it (a caller checks haveFmt and the format). False for another
// form, a "fmt " chunk shorter than its 16 bytes of fields, or no "data" chunk; haveFmt and
// the format still tell about a "fmt " chunk read before the walk ended.
bool readWavChunks(std::istream& in, WavChunks& chunks);
