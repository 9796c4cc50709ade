#include "archive/SegmentProbe.h"

#include "archive/ArchiveNames.h"
#include "archive/OggPage.h"
#include "core/TsPes.h"
#include "archive/WavHeader.h"
#include "core/LittleEndian.h"
#include "core/TsPacket.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <sys/stat.h>
#include <vector>

namespace {

constexpr std::uint64_t kMinMpegBytes = 1024;
constexpr std::size_t kMpegScanBytes = 16384;
constexpr std::size_t kOggHeadBytes = 4096;
constexpr std::size_t kOggMinBytes = 64;
constexpr std::uint64_t kOggTailBytes = 65536;

const char* const kCannotOpen = "it cannot be opened";
constexpr std::uint64_t kTsEdgeBytes = 65536;
// A recorder opens its file up to a second after the time in its name (and a busy machine a
// little later); its frames' time stamps run a frame short of the wall clock, or a little
// long where the stream's clock is not the machine's.
constexpr double kTsNameSlackSecs = 1.5;
constexpr double kTsStampSlackSecs = 0.5;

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

// The time stamps of the frames in the whole packets of `bytes` (which may begin anywhere):
// the earliest, and where the stream's last PES packet ends. That one lasts as long as the
// step to it from the one before when it carries video (a picture each); audio comes at a
// steady rate, so its last packet lasts for its bytes what the one before lasted for its.
// False when no frame carries a stamp.
bool ptsRange(const std::vector<std::uint8_t>& bytes, double& earliest, double& latestEnd)
{
    struct Stream {
        bool audio = false;
        double pts = NAN;        // of its last PES packet, as an offset from the first stamp found
        std::uint64_t bytes = 0; // of that packet, as far as the bytes at hand hold it
        double before = NAN;     // the one before it
        std::uint64_t beforeBytes = 0;
    };
    std::map<int, Stream> streams; // by PID
    bool found = false;
    double reference = 0;
    double low = 0;
    const std::size_t n = bytes.size();
    for (std::size_t at = tspacket::findStart(bytes.data(), n, 0, 1, tspacket::PastEnd::Ends); at + tspacket::size <= n;
         at = tspacket::findStart(bytes.data(), n, at + tspacket::size, 1, tspacket::PastEnd::Ends)) {
        const TsPacketInfo packet = readTsPacket(bytes.data() + at);
        if (packet.pes && packet.hasPts) {
            if (!found) {
                found = true;
                reference = packet.ptsSecs;
            }
            const double offset = ptsSecondsBetween(reference, packet.ptsSecs);
            low = std::min(low, offset);
            Stream& s = streams[packet.pid];
            s.audio = packet.streamId == 0xBD || (packet.streamId >= 0xC0 && packet.streamId <= 0xDF);
            s.before = s.pts;
            s.beforeBytes = s.bytes;
            s.pts = offset;
            s.bytes = packet.payloadBytes;
        } else if (const auto s = streams.find(packet.pid); s != streams.end() && !packet.unitStart) {
            s->second.bytes += packet.payloadBytes;
        }
    }
    double high = low;
    for (const auto& [pid, s] : streams) {
        double end = s.pts;
        if (std::isfinite(s.before) && s.pts > s.before)
            end += s.audio && s.beforeBytes > 0
                ? (s.pts - s.before) * static_cast<double>(s.bytes) / static_cast<double>(s.beforeBytes)
                : s.pts - s.before;
        high = std::max(high, end);
    }
    earliest = reference + low;
    latestEnd = reference + high;
    return found;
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
    timedByName = true;
}

void SegmentProbe::timeTsByStamps()
{
    if (!problem.empty())
        return;
    std::ifstream in(readPath(), std::ios::binary);
    const std::uint64_t edge = std::min(sizeBytes, kTsEdgeBytes);
    double first = 0;
    double last = 0;
    double ignored = 0;
    if (!in || !ptsRange(readBytes(in, 0, static_cast<std::size_t>(edge)), first, ignored)
        || !ptsRange(readBytes(in, sizeBytes - edge, static_cast<std::size_t>(edge)), ignored, last))
        return;
    const double span = ptsSecondsBetween(first, last);
    if (span > duration - kTsNameSlackSecs && span <= duration + kTsStampSlackSecs) {
        duration = span;
        timedByName = false;
    }
}
