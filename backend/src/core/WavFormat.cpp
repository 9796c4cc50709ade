#include "core/WavFormat.h"

#include "core/LittleEndian.h"

#include <cstring>

namespace {

constexpr std::uint32_t kFmtFieldBytes = 16;
constexpr std::uint32_t kDs64SizeBytes = 24;
constexpr std::uint32_t kUnknownSize32 = 0xFFFFFFFFu;

bool readBytes(std::istream& in, std::uint8_t* into, std::size_t size)
{
    in.read(reinterpret_cast<char*>(into), static_cast<std::streamsize>(size));
    return static_cast<std::size_t>(in.gcount()) == size;
}

// Skips `size` bytes of a chunk body and, after an odd-sized chunk, its pad byte.
void skipBody(std::istream& in, std::uint64_t size, std::uint32_t chunkSize)
{
    in.seekg(static_cast<std::streamoff>(size + (chunkSize & 1u)), std::ios::cur);
}

// The 16 field bytes of a "fmt " chunk at `at`.
void putFormat(std::uint8_t* at, const WavFormat& f)
{
    le::put16(at, f.formatTag);
    le::put16(at + 2, f.channels);
    le::put32(at + 4, f.sampleRate);
    le::put32(at + 8, f.byteRate);
    le::put16(at + 12, f.blockAlign);
    le::put16(at + 14, f.bitsPerSample);
}

WavFormat getFormat(const std::uint8_t* at)
{
    WavFormat f;
    f.formatTag = le::get16(at);
    f.channels = le::get16(at + 2);
    f.sampleRate = le::get32(at + 4);
    f.byteRate = le::get32(at + 8);
    f.blockAlign = le::get16(at + 12);
    f.bitsPerSample = le::get16(at + 14);
    return f;
}

bool walkChunks(std::istream& in, WavChunks& c)
{
    std::uint8_t form[12];
    if (!readBytes(in, form, sizeof form) || !startsLikeWav(form, sizeof form))
        return false;
    c.rf64 = std::memcmp(form, "RF64", 4) == 0;
    c.riffSize = le::get32(form + 4);
    std::uint8_t chunk[8];
    while (readBytes(in, chunk, sizeof chunk)) {
        const std::uint32_t size = le::get32(chunk + 4);
        if (std::memcmp(chunk, "data", 4) == 0) {
            const std::streamoff at = in.tellg();
            if (at < 0)
                return false;
            c.dataOffset = static_cast<std::uint64_t>(at);
            c.dataSizeField = size;
            if (!c.rf64)
                c.dataSize = size;
            return true;
        }
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            std::uint8_t fmt[kFmtFieldBytes];
            if (size < kFmtFieldBytes || !readBytes(in, fmt, sizeof fmt))
                return false;
            c.format = getFormat(fmt);
            c.haveFmt = true;
            skipBody(in, size - kFmtFieldBytes, size);
        } else if (c.rf64 && std::memcmp(chunk, "ds64", 4) == 0 && size >= kDs64SizeBytes) {
            std::uint8_t sizes[kDs64SizeBytes];
            if (!readBytes(in, sizes, sizeof sizes))
                return false;
            c.riffSize = le::get64(sizes);
            c.dataSize = le::get64(sizes + 8);
            c.sampleCount = le::get64(sizes + 16);
            c.haveDs64 = true;
            skipBody(in, size - kDs64SizeBytes, size);
        } else {
            skipBody(in, size, size);
        }
    }
    return false;
}

} // namespace

WavFormat wavFormat(std::uint16_t formatTag, std::uint16_t channels, std::uint32_t sampleRate,
                    std::uint16_t bitsPerSample)
{
    WavFormat f;
    f.formatTag = formatTag;
    f.channels = channels;
    f.sampleRate = sampleRate;
    f.bitsPerSample = bitsPerSample;
    f.blockAlign = static_cast<std::uint16_t>(channels * (bitsPerSample / 8));
    f.byteRate = sampleRate * f.blockAlign;
    return f;
}

bool wavNeedsRf64(std::uint64_t dataBytes)
{
    return dataBytes + 36 >= kUnknownSize32;
}

std::string buildWavHeader(const WavFormat& format, std::uint64_t dataBytes, std::uint64_t frames)
{
    const bool rf64 = wavNeedsRf64(dataBytes);
    std::uint8_t h[kRf64HeaderBytes] {};
    std::uint8_t* fmt = h + (rf64 ? 48 : 12);
    std::memcpy(fmt, "fmt ", 4);
    le::put32(fmt + 4, kFmtFieldBytes);
    putFormat(fmt + 8, format);
    std::uint8_t* data = fmt + 24;
    std::memcpy(data, "data", 4);
    std::memcpy(h + 8, "WAVE", 4);
    if (!rf64) {
        std::memcpy(h, "RIFF", 4);
        const WavSizeFields sizes = wavSizeFields(dataBytes);
        std::memcpy(h + kWavRiffSizeOffset, sizes.riff, 4);
        std::memcpy(h + kWavDataSizeOffset, sizes.data, 4);
        return std::string(reinterpret_cast<const char*>(h), kWavHeaderBytes);
    }
    std::memcpy(h, "RF64", 4);
    le::put32(h + 4, kUnknownSize32);
    std::memcpy(h + 12, "ds64", 4);
    le::put32(h + 16, kDs64SizeBytes + 4);
    le::put64(h + kRf64SizesOffset, dataBytes + kRf64HeaderBytes - 8);
    le::put64(h + kRf64SizesOffset + 8, dataBytes);
    le::put64(h + kRf64SizesOffset + 16, frames);
    le::put32(h + kRf64SizesOffset + 24, 0); // no table of further chunk sizes
    le::put32(data + 4, kUnknownSize32);
    return std::string(reinterpret_cast<const char*>(h), kRf64HeaderBytes);
}

std::string buildWavHeader(std::uint16_t formatTag, std::uint16_t channels, std::uint32_t sampleRate,
                           std::uint16_t bitsPerSample, std::uint64_t dataBytes, std::uint64_t frames)
{
    return buildWavHeader(wavFormat(formatTag, channels, sampleRate, bitsPerSample), dataBytes, frames);
}

WavSizeFields wavSizeFields(std::uint64_t dataBytes)
{
    const auto data = static_cast<std::uint32_t>(dataBytes);
    WavSizeFields f;
    le::put32(f.riff, data + 36);
    le::put32(f.data, data);
    return f;
}

bool startsLikeWav(const std::uint8_t* data, std::size_t size)
{
    return size >= 12 && (std::memcmp(data, "RIFF", 4) == 0 || std::memcmp(data, "RF64", 4) == 0)
        && std::memcmp(data + 8, "WAVE", 4) == 0;
}

bool readWavChunks(std::istream& in, WavChunks& chunks)
{
    try {
        return walkChunks(in, chunks);
    } catch (...) { // a stream set to throw
        return false;
    }
}
