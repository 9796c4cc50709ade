#include "archive/MpegFrameHeader.h"

#include <vector>

namespace {

constexpr std::size_t kEstimateScanBytes = 8192;

// kbit/s by bit-rate index, for Layers I, II and III of MPEG-1.
constexpr int kBitrates[3][16] = {
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0},
};
constexpr int kSampleRates[3] = {44100, 48000, 32000};

bool hasSync(const std::uint8_t* b)
{
    return b[0] == 0xFF && (b[1] & 0xE0) == 0xE0;
}

int versionBits(const std::uint8_t* b)
{
    return (b[1] >> 3) & 3;
}

int layerBits(const std::uint8_t* b)
{
    return (b[1] >> 1) & 3;
}

int bitrateIndex(const std::uint8_t* b)
{
    return b[2] >> 4;
}

int sampleRateIndex(const std::uint8_t* b)
{
    return (b[2] >> 2) & 3;
}

// Steps 1 to 3 of the header rule: the sync, MPEG-1, a layer, a usable bit-rate and rate.
bool looksLikeMpeg1Header(const std::uint8_t* b)
{
    return hasSync(b) && versionBits(b) == 3 && layerBits(b) != 0 && bitrateIndex(b) != 0 && bitrateIndex(b) != 15
        && sampleRateIndex(b) != 3;
}

} // namespace

bool parseMpegFrameHeader(const std::uint8_t* bytes, MpegFrameHeader& h)
{
    if (!looksLikeMpeg1Header(bytes))
        return false;
    h.layer = 4 - layerBits(bytes);
    h.bitrateKbps = kBitrates[h.layer - 1][bitrateIndex(bytes)];
    h.sampleRate = kSampleRates[sampleRateIndex(bytes)];
    h.padding = ((bytes[2] >> 1) & 1) != 0;
    h.mode = bytes[3] >> 6;
    h.samplesPerFrame = h.layer == 1 ? 384 : 1152;
    const int pad = h.padding ? 1 : 0;
    h.frameBytes = h.layer == 1 ? (12000 * h.bitrateKbps / h.sampleRate + pad) * 4
                                : 144000 * h.bitrateKbps / h.sampleRate + pad;
    for (int i = 0; i < 4; ++i)
        h.header[static_cast<std::size_t>(i)] = bytes[i];
    return h.bitrateKbps > 0;
}

double estimateMpegDuration(std::istream& in, std::uint64_t size)
{
    std::vector<std::uint8_t> head(kEstimateScanBytes);
    std::size_t got = 0;
    try {
        in.clear();
        const std::streampos at = in.tellg();
        in.seekg(0);
        in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
        got = static_cast<std::size_t>(in.gcount());
        in.clear();
        in.seekg(at);
    } catch (...) {
        return 0;
    }
    MpegFrameHeader h;
    for (std::size_t i = 0; i + 4 <= got; ++i)
        if (parseMpegFrameHeader(head.data() + i, h))
            return static_cast<double>(size) * 0.008 / h.bitrateKbps;
    return 0;
}

std::int32_t findMpegFrameStart(const std::uint8_t* data, std::size_t length, bool acceptAtEnd)
{
    MpegFrameHeader h;
    MpegFrameHeader next;
    for (std::size_t i = 0; i + 4 <= length; ++i) {
        if (!parseMpegFrameHeader(data + i, h))
            continue;
        const std::size_t end = i + static_cast<std::size_t>(h.frameBytes);
        if (end + 4 <= length) {
            if (parseMpegFrameHeader(data + end, next) && next.layer == h.layer && next.sampleRate == h.sampleRate)
                return static_cast<std::int32_t>(i);
        } else if (acceptAtEnd && end == length) {
            return static_cast<std::int32_t>(i);
        }
    }
    return -1;
}

std::int32_t findLooseMpegSync(const std::uint8_t* data, std::size_t length)
{
    for (std::size_t i = 0; i + 4 <= length; ++i) {
        const std::uint8_t* b = data + i;
        if (hasSync(b) && versionBits(b) != 1 && layerBits(b) != 0 && bitrateIndex(b) != 15 && sampleRateIndex(b) != 3)
            return static_cast<std::int32_t>(i);
    }
    return -1;
}
