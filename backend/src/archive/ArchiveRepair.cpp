// Start-up repair: the newest segment of each channel as a killed program left it.
#include "archive/ArchiveManager.h"

#include "archive/OggPage.h"
#include "archive/SegmentDecoder.h"
#include "archive/SegmentProbe.h"
#include "core/ArchiveLayout.h"
#include "core/LittleEndian.h"
#include "core/Log.h"
#include "core/SettingsStore.h"
#include "core/TextUtil.h"
#include "core/WavFormat.h"
#include "platform/FolderBeneath.h"
#include "writers/WaveformGen.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The segment being repaired: its date folder held open, so that everything read, written,
// rebuilt or removed is looked up there by name without following a link (a user who owns
// the folder may have swapped the segment for a link to a file of root's).
struct RepairPlace {
    platform::FolderBeneath folder;
    std::string path; // for the log
    std::string name;

    platform::ReadOnlyFile open(const std::string& file) const { return folder.file(file); }
    platform::ReadOnlyFile segment() const { return open(name); }
    std::string sideName() const { return waveformPathOf(name); }
};

// The chunks up to "data", read from the file's first 4 KiB (the writers' headers are 44 or
// 80 bytes; anything with "data" further in is not ours to repair).
bool readWavLayout(const platform::ReadOnlyFile& file, WavChunks& wav)
{
    char head[4096];
    const std::size_t got = file.readAt(0, head, sizeof head);
    std::istringstream in(std::string(head, got));
    return readWavChunks(in, wav) && wav.haveFmt && wav.format.blockAlign != 0 && (!wav.rf64 || wav.haveDs64);
}

bool writeAt(int fd, std::uint64_t offset, const std::uint8_t* bytes, std::size_t size)
{
    return ::pwrite(fd, bytes, size, static_cast<off_t>(offset)) == static_cast<ssize_t>(size);
}

// The sizes of a WAV set from the whole frames on disk, a torn last frame cut off. A segment
// killed between two header updates declares less than it holds (up to a second, or 0 frames
// in its first second).
// `frames` receives the whole frames of a file readable as a WAV.
std::string repairWavSizes(const RepairPlace& place, std::optional<std::uint64_t>* wholeFrames)
{
    const std::string& path = place.path;
    WavChunks wav;
    const platform::ReadOnlyFile file = place.segment();
    if (!file.isOpen() || !readWavLayout(file, wav))
        return std::string();
    const std::uint64_t length = file.size();
    if (length < wav.dataOffset)
        return std::string();
    const std::uint64_t block = wav.format.blockAlign;
    const std::uint64_t frames = (length - wav.dataOffset) / block;
    *wholeFrames = frames;
    const std::uint64_t dataBytes = frames * block;
    const std::uint64_t riffBytes = wav.dataOffset - 8 + dataBytes;
    if (!wav.rf64 && riffBytes > 0xFFFFFFFFull)
        return std::string(); // cannot be told in a RIFF header; left as it is
    const bool sizesRight = wav.riffSize == riffBytes && wav.dataSize == dataBytes
        && (!wav.rf64 || wav.sampleCount == frames);
    if (sizesRight && length == wav.dataOffset + dataBytes)
        return std::string();

    // Through the descriptor that was read: the very file judged above, whatever its name
    // leads to now.
    const platform::Descriptor fd(::open(file.readPath().c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd.isOpen())
        return "could not open " + path + " to set its WAV sizes: " + std::strerror(errno);
    bool ok = true;
    if (wav.rf64) {
        // The ds64 chunk follows the 12-byte form header; its body holds the three sizes.
        std::uint8_t sizes[24];
        le::put64(sizes, riffBytes);
        le::put64(sizes + 8, dataBytes);
        le::put64(sizes + 16, frames);
        ok = writeAt(fd.get(), kRf64SizesOffset, sizes, sizeof sizes);
    } else {
        std::uint8_t riff[4];
        std::uint8_t data[4];
        le::put32(riff, static_cast<std::uint32_t>(riffBytes));
        le::put32(data, static_cast<std::uint32_t>(dataBytes));
        ok = writeAt(fd.get(), kWavRiffSizeOffset, riff, 4) && writeAt(fd.get(), wav.dataOffset - 4, data, 4);
    }
    ok = ok && ::ftruncate(fd.get(), static_cast<off_t>(wav.dataOffset + dataBytes)) == 0 && ::fsync(fd.get()) == 0;
    if (!ok)
        return "could not set the WAV sizes of " + path + ": " + std::strerror(errno);
    return "Repaired " + path + ": its WAV header now counts the " + std::to_string(frames)
        + " whole frames on disk (it counted " + std::to_string(wav.dataSize / block) + ")";
}

// What a side file's header says, and whether its count is the points it holds.
struct SideFileHead {
    std::uint32_t sampleRate = 0;
    std::uint32_t counted = 0;
    std::uint64_t length = 0;
    std::uint64_t present = 0; // whole points in the file
};

// False when there is none: the archive builds a WAV's when it is first asked for, and an
// encoded segment without one was recorded without waveform data.
bool readSideFileHead(const RepairPlace& place, SideFileHead& head)
{
    const platform::ReadOnlyFile file = place.open(place.sideName());
    if (!file.isOpen())
        return false;
    std::uint8_t bytes[WaveformGen::headerSize];
    if (file.readAt(0, reinterpret_cast<char*>(bytes), sizeof bytes) == sizeof bytes) {
        head.sampleRate = le::get32(bytes + 8);
        head.counted = le::get32(bytes + WaveformGen::pointCountOffset);
    }
    head.length = file.size();
    head.present = head.length < WaveformGen::headerSize ? 0 : (head.length - WaveformGen::headerSize) / 2;
    return true;
}

// A WAV's side file holds one point per started 256 frames. One that a kill left behind its
// audio is drawn again from the WAV.
std::string repairWavSideFile(const RepairPlace& place, std::uint64_t frames)
{
    const std::string side = waveformPathOf(place.path);
    const std::uint64_t expected = (frames + WaveformGen::framesPerPoint - 1) / WaveformGen::framesPerPoint;
    SideFileHead head;
    if (!readSideFileHead(place, head))
        return std::string();
    if (head.counted == expected && head.length == WaveformGen::headerSize + 2 * expected)
        return std::string();
    const platform::ReadOnlyFile wav = place.segment();
    // Published by a rename into the held folder: a link of the side file's name is replaced,
    // never written through.
    if (!wav.isOpen() || !WaveformGen::buildFromWav(wav.readPath(), place.folder.pathOf(place.sideName()), nullptr))
        return "could not rebuild the waveform side file of " + place.path;
    return "Repaired " + side + ": rebuilt from its WAV (" + std::to_string(expected) + " points, it counted "
        + std::to_string(head.counted) + ")";
}

// An encoded segment's length runs past the frames it was fed by the encoder's delay and its
// last frame's padding (about 50 ms); a side file within this of its audio matches it.
constexpr double kEncoderSlackSeconds = 0.1;

// The side file of an MP3, MP2 or Ogg segment reaches the disk once a second, so a kill
// leaves it up to a second short of its audio: one that is further from the audio's length
// than the encoder's slack, or whose count is not its points, is drawn again from the
// decoded audio.
std::string repairEncodedSideFile(const RepairPlace& place, const std::string& ext)
{
    const std::string side = waveformPathOf(place.path);
    SideFileHead head;
    if (!readSideFileHead(place, head))
        return std::string();
    auto file = std::make_shared<const platform::ReadOnlyFile>(place.segment());
    if (!file->isOpen())
        return std::string();
    SegmentProbe probe;
    probe.path = place.path;
    probe.file = file;
    probe.ext = ext;
    probe.sizeBytes = file->size();
    if (ext == "ogg")
        probe.probeOgg();
    else
        probe.probeMpeg();
    if (!probe.problem.empty())
        return std::string(); // no audio to draw from
    const double drawn = head.sampleRate == 0
        ? -1.0
        : static_cast<double>(head.present) * WaveformGen::framesPerPoint / head.sampleRate;
    if (head.counted == head.present && std::abs(drawn - probe.duration) <= kEncoderSlackSeconds)
        return std::string();

    SegmentDecoder decoder(file->readPath());
    if (!decoder.isOpen())
        return "could not rebuild the waveform side file of " + place.path + ": " + decoder.error();
    std::vector<std::uint8_t> content;
    WaveformGen::buildFrom(
        decoder.sampleRate(), decoder.channels(), [&decoder](std::vector<float>& samples) { return decoder.read(samples); },
        place.folder.pathOf(place.sideName()), &content);
    const std::size_t points = (content.size() - WaveformGen::headerSize) / 2;
    return "Repaired " + side + ": rebuilt from its decoded audio (" + std::to_string(points)
        + " points, it counted " + std::to_string(head.counted) + ")";
}

// Whether an Ogg file holds a page past the Vorbis headers: the headers' pages carry granule
// 0, every audio page a granule above it once a packet ends on it.
bool oggHasAudio(const platform::ReadOnlyFile& file)
{
    if (!file.isOpen())
        return true; // unreadable is not the same as empty: leave it
    char magic[4] = {};
    if (file.readAt(0, magic, sizeof magic) != 0 && std::memcmp(magic, "OggS", 4) != 0)
        return true; // not an Ogg stream at all: not ours to judge
    OggPageReader reader(file, file.size());
    OggPageRef page;
    for (std::uint64_t at = 0; reader.pageAt(at, page); at += page.length)
        if (page.granule > 0)
            return true;
    return false;
}

// Whether an MP3 or MP2 file holds no whole frame: empty (killed before the encoder gave its
// first frame) or a first frame cut short. Bytes that are no MPEG frame at all are left.
bool mpegHasNoFrame(const platform::ReadOnlyFile& file)
{
    if (!file.isOpen())
        return false;
    const std::uint64_t size = file.size();
    if (size == 0)
        return true;
    std::uint8_t head[4] = {};
    MpegFrameHeader frame;
    return file.readAt(0, reinterpret_cast<char*>(head), sizeof head) == sizeof head
        && parseMpegFrameHeader(head, frame) && size < static_cast<std::uint64_t>(frame.frameBytes);
}

// A segment that a kill left without audio opens in no player: removed with its side file.
std::string removeSilentSegment(const RepairPlace& place, const std::string& ext)
{
    const platform::ReadOnlyFile file = place.segment();
    if (ext == "ogg" ? oggHasAudio(file) : !mpegHasNoFrame(file))
        return std::string();
    const std::string what = ext == "ogg" ? "audio page" : "whole audio frame";
    if (!place.folder.removeFile(place.name))
        return "could not remove " + place.path + ", which holds no " + what + ": " + std::strerror(errno);
    place.folder.removeFile(place.sideName());
    return "Repaired " + place.path + ": removed it (and its side file), it held no " + what;
}

} // namespace

std::vector<std::string> ArchiveManager::repairSegment(const std::string& path) const
{
    std::vector<std::string> lines;
    const auto add = [&lines](std::string line) {
        if (!line.empty())
            lines.push_back(std::move(line));
    };
    const std::string ext = pathExtension(path);
    if (ext != "wav" && ext != "ogg" && ext != "mp3" && ext != "mp2")
        return lines;
    std::string error;
    RepairPlace place{openSegmentFolder(path, false, &error), path, path.substr(path.find_last_of('/') + 1)};
    if (!place.folder.isOpen()) {
        LOG_WARNING(logger, "Not repairing " + escapeForLog(path) + ": " + escapeForLog(error));
        return lines;
    }
    if (ext == "wav") {
        std::optional<std::uint64_t> frames;
        add(repairWavSizes(place, &frames));
        if (frames)
            add(repairWavSideFile(place, *frames));
    } else {
        const std::string removed = removeSilentSegment(place, ext);
        add(removed);
        if (removed.empty())
            add(repairEncodedSideFile(place, ext));
    }
    for (const std::string& line : lines)
        LOG_WARNING(logger, escapeForLog(line));
    return lines;
}

int ArchiveManager::repairLastSegments() const
{
    if (!settings)
        return 0;
    int repairs = 0;
    for (const ChannelEntry& channel : settings->channelList()) {
        // The newest name may have an audio and a video file (a channel that logs video).
        const std::vector<SegmentEntry> newest = listSegments(channel.id, std::string(), 4);
        for (const SegmentEntry& entry : newest)
            if (entry.date == newest.front().date && entry.name == newest.front().name && !entry.isVideo)
                repairs += static_cast<int>(repairSegment(entry.path).size());
    }
    return repairs;
}
