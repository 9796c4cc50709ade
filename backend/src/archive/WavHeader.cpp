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
