#include "archive/SegmentProbe.h"

#include "archive/ArchiveNames.h"
#include "archive/OggPage.h"
#include "archive/WavHeader.h"
#include "core/LittleEndian.h"
#include "core/TsPacket.h"

#include <cstring>
#include <fstream>
#include <sys/stat.h>
#include <vector>

namespace {

constexpr std::uint64_t kMinMpegBytes = 1024;
constexpr std::size_t kMpegScanBytes = 16384;
constexpr std::size_t kOggHeadBytes = 4096;
constexpr std::size_t kOggMinBytes = 64;
constexpr std::uint64_t kOggTailBytes = 65536;

const char* const kCannotOpen = "it cannot be opened";

// Up to `count` bytes of the stream from `offset`, its error state cleared first.
std::vector<std::uint8_t> readBytes(std::ifstream& in, std::uint64_t offset, std::size_t count)
{
    std::vector<std::uint8_t> bytes(count);
    in.clear();
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(count));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

// The granule position of the last page of `tail` whose checksum holds and that carries one
// (not negative); 0 when there is none. A page cut off by the end of the tail ends the scan.
std::int64_t lastGranule(const std::vector<std::uint8_t>& tail)
{
    std::int64_t granule = 0;
    std::vector<std::uint8_t> page;
    const std::size_t n = tail.size();
    std::size_t j = 0;
    while (j + kOggHeaderBytes <= n) {
        if (std::memcmp(tail.data() + j, "OggS", 4) != 0) {
            ++j;
            continue;
        }
        const std::size_t segments = tail[j + 26];
        if (j + kOggHeaderBytes + segments > n)
            break;
        std::size_t length = kOggHeaderBytes + segments;
        for (std::size_t s = 0; s < segments; ++s)
            length += tail[j + kOggHeaderBytes + s];
        if (j + length > n)
            break;
        page.assign(tail.begin() + static_cast<std::ptrdiff_t>(j), tail.begin() + static_cast<std::ptrdiff_t>(j + length));
        std::memset(page.data() + 22, 0, 4);
        if (oggCrc32(page.data(), page.size()) != le::get32(tail.data() + j + 22)) {
            ++j;
            continue;
        }
        const auto g = static_cast<std::int64_t>(le::get64(tail.data() + j + 6));
        if (g >= 0)
            granule = g;
        j += length;
    }
    return granule;
}

} // namespace

void SegmentProbe::probeWav()
{
    std::ifstream in(readPath(), std::ios::binary);
    if (!in) {
        problem = kCannotOpen;
        return;
    }
    WavInfo info;
    if (!readWavHeader(in, info)) {
        problem = "it is not a readable WAV file";
        return;
    }
    const bool written = (info.formatTag == 1 || info.formatTag == 3)
        && (info.bitsPerSample == 16 || info.bitsPerSample == 24 || info.bitsPerSample == 32)
        && info.blockAlign == info.channels * info.bitsPerSample / 8;
    if (!written) {
        problem = "its WAV format is not one this logger writes";
        return;
    }
    formatTag = info.formatTag;
    channels = info.channels;
    bitsPerSample = info.bitsPerSample;
    blockAlign = info.blockAlign;
    sampleRate = info.sampleRate;
    dataOffset = info.dataOffset;
    frames = wavAudioBytes(info, sizeBytes) / blockAlign;
    duration = static_cast<double>(frames) / sampleRate;
    format = std::string(formatTag == 3 ? "float" : "PCM") + " " + std::to_string(sampleRate) + " Hz, "
        + std::to_string(channels) + " ch, " + std::to_string(bitsPerSample) + " bit";
}

void SegmentProbe::probeMpeg()
{
    if (sizeBytes < kMinMpegBytes) {
        problem = "it is too small to hold audio";
        return;
    }
    std::ifstream in(readPath(), std::ios::binary);
    if (!in) {
        problem = kCannotOpen;
        return;
    }
    const std::vector<std::uint8_t> head = readBytes(in, 0, kMpegScanBytes);
    MpegFrameHeader h;
    MpegFrameHeader next;
    bool found = false;
    for (std::size_t i = 0; !found && i + 4 <= head.size(); ++i) {
        if (!parseMpegFrameHeader(head.data() + i, h))
            continue;
        const std::size_t end = i + static_cast<std::size_t>(h.frameBytes);
        found = end + 4 > head.size()
            || (parseMpegFrameHeader(head.data() + end, next) && next.layer == h.layer
                && next.sampleRate == h.sampleRate);
    }
    if (!found) {
        problem = "no MPEG audio frame was found in it";
        return;
    }
    static const char* const layers[] = {"I", "II", "III"};
    mpeg = h;
    duration = static_cast<double>(sizeBytes) * 0.008 / h.bitrateKbps;
    format = std::string("MPEG-1 Layer ") + layers[h.layer - 1] + ", " + std::to_string(h.sampleRate) + " Hz, "
        + (h.mode == 3 ? "mono" : "stereo");
}

void SegmentProbe::probeOgg()
{
    std::ifstream in(readPath(), std::ios::binary);
    if (!in) {
        problem = kCannotOpen;
        return;
    }
    const std::vector<std::uint8_t> head = readBytes(in, 0, kOggHeadBytes);
    if (head.size() < kOggMinBytes || std::memcmp(head.data(), "OggS", 4) != 0) {
        problem = "it is not an Ogg stream";
        return;
    }
    std::uint32_t rate = 0;
    unsigned channelCount = 0;
    if (const std::size_t id = findVorbisIdHeader(head.data(), head.size()); id < head.size()) {
        rate = le::get32(head.data() + id + 12);
        channelCount = head[id + 11];
    }
    if (rate == 0 || channelCount == 0) {
        problem = "it has no Vorbis identification header";
        return;
    }
    const std::uint64_t tailBytes = std::min(sizeBytes, kOggTailBytes);
    const std::int64_t granule = lastGranule(readBytes(in, sizeBytes - tailBytes, static_cast<std::size_t>(tailBytes)));
    if (granule <= 0) {
        problem = "it holds no audio pages";
        return;
    }
    duration = static_cast<double>(granule) / rate;
    format = "Vorbis, " + std::to_string(rate) + " Hz, " + std::to_string(channelCount) + " ch";
}

void SegmentProbe::probeTs()
{
    if (sizeBytes < tspacket::size) {
        problem = "it is empty";
        return;
    }
    const double nominal = nominalSegmentSeconds(name);
    duration = nominal;
    struct stat st {};
    if (::stat(readPath().c_str(), &st) == 0) {
        const double ran = static_cast<double>(st.st_mtime) - start;
        if (ran >= 1 && ran < nominal)
            duration = ran;
    }
    format = "MPEG-TS";
}
