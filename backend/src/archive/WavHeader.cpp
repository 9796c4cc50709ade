#include "archive/WavHeader.h"

#include "core/Log.h"
#include "writers/LittleEndian.h"

#include <cstring>
#include <string>

namespace {

constexpr std::uint32_t kFmtFieldBytes = 16;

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

} // namespace

bool readWavHeader(std::istream& in, WavInfo& info)
{
    try {
        std::uint8_t riff[12];
        if (!readBytes(in, riff, sizeof riff) || std::memcmp(riff, "RIFF", 4) != 0
            || std::memcmp(riff + 8, "WAVE", 4) != 0)
            return false;
        bool haveFmt = false;
        std::uint8_t chunk[8];
        while (readBytes(in, chunk, sizeof chunk)) {
            const std::uint32_t size = le::get32(chunk + 4);
            if (std::memcmp(chunk, "data", 4) == 0) {
                const std::streamoff at = in.tellg();
                if (at < 0)
                    return false;
                info.dataOffset = static_cast<std::uint64_t>(at);
                info.dataSize = size;
                return haveFmt;
            }
            if (std::memcmp(chunk, "fmt ", 4) != 0) {
                skipBody(in, size, size);
                continue;
            }
            std::uint8_t fmt[kFmtFieldBytes];
            if (size < kFmtFieldBytes || !readBytes(in, fmt, sizeof fmt))
                return false;
            info.formatTag = le::get16(fmt);
            info.channels = le::get16(fmt + 2);
            info.sampleRate = le::get32(fmt + 4);
            info.byteRate = le::get32(fmt + 8);
            info.blockAlign = le::get16(fmt + 12);
            info.bitsPerSample = le::get16(fmt + 14);
            if (info.blockAlign == 0 || info.channels == 0 || info.sampleRate == 0) {
                LOG_WARNING(Poco::Logger::get("ArchiveManager"),
                            "Rejecting WAV with an invalid fmt chunk (blockAlign=" + std::to_string(info.blockAlign)
                                + ", channels=" + std::to_string(info.channels)
                                + ", sampleRate=" + std::to_string(info.sampleRate) + ")");
                return false;
            }
            haveFmt = true;
            skipBody(in, size - kFmtFieldBytes, size);
        }
    } catch (...) {
    }
    return false;
}

std::uint64_t wavAudioBytes(const WavInfo& info, std::uint64_t fileSize)
{
    const std::uint64_t available = fileSize > info.dataOffset ? fileSize - info.dataOffset : 0;
    return info.dataSize != 0 && info.dataSize <= available ? info.dataSize : available;
}

std::string buildWavHeader(std::uint16_t formatTag, std::uint16_t channels, std::uint32_t sampleRate,
                           std::uint16_t bitsPerSample, std::uint64_t dataBytes, std::uint64_t frames)
{
    WavInfo info;
    info.formatTag = formatTag;
    info.channels = channels;
    info.sampleRate = sampleRate;
    info.bitsPerSample = bitsPerSample;
    info.blockAlign = static_cast<std::uint16_t>(channels * (bitsPerSample / 8));
    info.byteRate = sampleRate * info.blockAlign;
    return buildWavHeader(info, dataBytes, frames);
}

std::string buildWavHeader(const WavInfo& info, std::uint64_t dataBytes, std::uint64_t frames)
{
    const bool rf64 = dataBytes + 36 > 0xFFFFFFFEull;
    std::uint8_t h[80] {};
    std::uint8_t* fmt = h + (rf64 ? 48 : 12);
    std::memcpy(fmt, "fmt ", 4);
    le::put32(fmt + 4, 16);
    le::put16(fmt + 8, info.formatTag);
    le::put16(fmt + 10, info.channels);
    le::put32(fmt + 12, info.sampleRate);
    le::put32(fmt + 16, info.byteRate);
    le::put16(fmt + 20, info.blockAlign);
    le::put16(fmt + 22, info.bitsPerSample);
    std::uint8_t* data = fmt + 24;
    std::memcpy(data, "data", 4);
    std::memcpy(h + 8, "WAVE", 4);
    if (!rf64) {
        std::memcpy(h, "RIFF", 4);
        le::put32(h + 4, static_cast<std::uint32_t>(dataBytes + 36));
        le::put32(data + 4, static_cast<std::uint32_t>(dataBytes));
        return std::string(reinterpret_cast<const char*>(h), 44);
    }
    const auto put64 = [](std::uint8_t* at, std::uint64_t v) {
        le::put32(at, static_cast<std::uint32_t>(v));
        le::put32(at + 4, static_cast<std::uint32_t>(v >> 32));
    };
    std::memcpy(h, "RF64", 4);
    le::put32(h + 4, 0xFFFFFFFFu);
    std::memcpy(h + 12, "ds64", 4);
    le::put32(h + 16, 28);
    put64(h + 20, dataBytes + 72);
    put64(h + 28, dataBytes);
    put64(h + 36, frames);
    le::put32(h + 44, 0);
    le::put32(data + 4, 0xFFFFFFFFu);
    return std::string(reinterpret_cast<const char*>(h), 80);
}
