#pragma once
#include <cstdint>
#include <string>
#include <vector>

// An independent reader of RIFF/WAVE files for the tests: the chunks as they lie on disk,
// the "fmt " fields, and the samples decoded to double (PCM as value / 2^(bits-1), 8-bit
// PCM unsigned around 128, IEEE float as stored). It shares no code with the program.
struct WavFile {
    struct Chunk {
        std::string id;
        std::uint32_t size = 0;
        std::uint64_t offset = 0;   // of the chunk's body
    };

    bool ok = false;
    std::string error;              // why the file is not a readable WAV
    std::uint64_t fileSize = 0;
    std::uint32_t riffSize = 0;
    std::vector<Chunk> chunks;      // in file order, up to and including "data"
    std::uint16_t formatTag = 0;
    std::uint16_t channels = 0;
    std::uint32_t sampleRate = 0;
    std::uint32_t byteRate = 0;
    std::uint16_t blockAlign = 0;
    std::uint16_t bitsPerSample = 0;
    std::uint64_t dataOffset = 0;
    std::uint32_t dataSize = 0;     // as the header declares it
    std::uint64_t dataPresent = 0;  // bytes from dataOffset to the end of the file
    std::vector<double> samples;    // the whole frames that are both declared and present

    std::uint64_t frames() const { return channels ? samples.size() / channels : 0; }

    static WavFile read(const std::string& path);
};
