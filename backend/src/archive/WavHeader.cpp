/*
 * Turns the result of the shared chunk walk into the fields needed to find the audio, and settles
 * how much of it is really there.
 */
#include "archive/WavHeader.h"

#include "core/Log.h"

#include <string>

bool readWavHeader(std::istream& in, WavInfo& info)
{
    WavChunks chunks;
    const bool found = readWavChunks(in, chunks);
    if (chunks.haveFmt) {
        static_cast<WavFormat&>(info) = chunks.format;
        // Checked before `found`, so a bad format is logged even when no data chunk turned up;
        // `info` already holds the rejected values then.
        if (info.blockAlign == 0 || info.channels == 0 || info.sampleRate == 0) {
            LOG_WARNING(Poco::Logger::get("ArchiveManager"),
                        "Rejecting WAV with an invalid fmt chunk (blockAlign=" + std::to_string(info.blockAlign)
                            + ", channels=" + std::to_string(info.channels)
                            + ", sampleRate=" + std::to_string(info.sampleRate) + ")");
            return false;
        }
    }
    if (!found || !chunks.haveFmt || chunks.rf64)
        return false;
    info.dataOffset = chunks.dataOffset;
    info.dataSize = chunks.dataSizeField;
    return true;
}

std::uint64_t wavAudioBytes(const WavInfo& info, std::uint64_t fileSize)
{
    const std::uint64_t available = fileSize > info.dataOffset ? fileSize - info.dataOffset : 0;
    // With data at 44 in a file of 1044 bytes, a declared 800 gives 800, while 0 or 5000 gives
    // 1000.
    return info.dataSize != 0 && info.dataSize <= available ? info.dataSize : available;
}
