/*
 * Cuts a stretch out of one recorded file in two steps: plan() opens the file and hands over to
 * the planner of its format, and write() later streams what was planned. WAV, MPEG and TS plans
 * end in one byte range, which WAV precedes with a header built in memory; an Ogg plan ends in a
 * list of header pages and a run of audio pages. size(), oggReach() and the writers work from
 * these stored results, and `planned_` keeps them from being used unless the plan succeeded. An
 * Ogg clip can also be written into a stream shared with other clips, where the writer object
 * carries the serial number and block sizes from one to the next.
 */
#include "archive/ClipCut.h"

#include "archive/ArchiveNames.h"
#include "archive/SegmentProbe.h"
#include "archive/TsKeyframeIndex.h"
#include "archive/VorbisBlockSizes.h"
#include "archive/WavHeader.h"
#include "core/LittleEndian.h"
#include "core/Log.h"
#include "core/TextUtil.h"
#include "core/TsPacket.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>

namespace {

constexpr std::uint64_t kMinMpegBytes = 1024;
constexpr std::uint64_t kMinOggBytes = 64;
constexpr std::size_t kOggIdSearchBytes = 4096;
// Keeps rate times seconds inside a signed 64-bit granule: the largest 32-bit rate gives about
// 4.3e18, under the limit of 9.2e18.
constexpr double kOggLongestSecs = 1e9;

void setError(std::string* error, const std::string& text)
{
    if (error)
        *error = text;
}

} // namespace

// The initializers run in the order the members are declared, so `readPath_` must stay after
// `path_` and `source_`. It asks the member `source_`, because the parameter has been moved from
// by then.
ClipCut::ClipCut(Kind kind, std::string path, UtcOffsetFn utcOffset, std::shared_ptr<const platform::ReadOnlyFile> source)
    : kind_(kind)
    , path_(std::move(path))
    , source_(std::move(source))
    , readPath_(source_ ? source_->readPath() : path_)
    , utcOffset_(std::move(utcOffset))
{
}

bool ClipCut::plan(double fromSecs, double toSecs, std::string* error)
{
    // Cleared first, so that a plan that fails or throws leaves size() at 0 and write() refusing.
    planned_ = false;
    try {
        // Opened at its end so that tellg() gives the size; each planner therefore seeks for
        // itself. One object is planned once: opening `in_` again while it is still open fails,
        // and plan() returns false.
        in_.open(readPath_, std::ios::binary | std::ios::ate);
        const std::streamoff end = in_ ? static_cast<std::streamoff>(in_.tellg()) : -1;
        if (end < 0) {
            setError(error, "Cannot open source file: " + path_);
            return false;
        }
        fileSize_ = static_cast<std::uint64_t>(end);
        switch (kind_) {
        case Kind::Wav:
            planned_ = planWav(fromSecs, toSecs, error);
            break;
        case Kind::Mpeg:
            planned_ = planMpeg(fromSecs, toSecs, error);
            break;
        case Kind::Ts:
            planned_ = planTs(fromSecs, toSecs, error);
            break;
        case Kind::Ogg:
            planned_ = planOgg(fromSecs, toSecs, error);
            break;
        }
    } catch (const std::exception& e) {
        setError(error, "Cannot cut " + path_ + ": " + exceptionText(e));
    }
    return planned_;
}

std::uint64_t ClipCut::size() const
{
    if (!planned_)
        return 0;
    std::uint64_t bytes = range_.end - range_.begin;
    if (kind_ == Kind::Wav)
        bytes += wavHeader_.size();
    if (kind_ == Kind::Ogg) {
        // The kept pages follow one another in the file, so their length is a difference of
        // offsets: a first page at 5000 and a last one at 13000 of 4000 bytes make 12000. This is
        // the size for write(); writeOggInto() can put out less at a join, where parts of packets
        // are dropped.
        bytes = oggLast_.offset + oggLast_.length - oggFirst_.offset;
        for (const OggPageRef& page : oggHeaders_)
            bytes += page.length;
    }
    return bytes;
}

ClipCut::Reach ClipCut::oggReach() const
{
    if (!planned_ || kind_ != Kind::Ogg || oggRate_ == 0)
        return {};
    const double rate = oggRate_;
    // The last page may carry -1 when no packet ends in it; the larger value then makes the reach
    // empty instead of negative.
    return {static_cast<double>(oggBase_) / rate, static_cast<double>(std::max(oggBase_, oggLast_.granule)) / rate};
}

bool ClipCut::write(std::ostream& out, std::string* error)
{
    if (!planned_)
        return false;
    try {
        if (kind_ == Kind::Ogg)
            return writeOgg(out, error);
        if (kind_ == Kind::Wav)
            out.write(wavHeader_.data(), static_cast<std::streamsize>(wavHeader_.size()));
        return copyByteRange(in_, range_.begin, range_.end, out);
    } catch (...) {
        return false;
    }
}

// The frames are the smaller of what the header declares and what the file holds (a header
// that still declares 0 counts as the file), so the new header always matches the bytes that
// follow it, also for a segment that is being written or was left by a crash.
bool ClipCut::planWav(double fromSecs, double toSecs, std::string* error)
{
    // plan() left the stream at the end of the file.
    in_.seekg(0);
    WavInfo info;
    if (!readWavHeader(in_, info)) {
        setError(error, "Invalid or corrupted WAV file: " + path_);
        return false;
    }
    // The division drops a frame only partly written: 1003 bytes of 4-byte frames count as 250
    // frames.
    const std::uint64_t totalFrames = std::min(wavAudioBytes(info, fileSize_), kWavMaxDataBytes) / info.blockAlign;
    const double duration = static_cast<double>(totalFrames) / info.sampleRate;
    const double rate = info.sampleRate;
    const auto startFrame = static_cast<std::uint64_t>(rate * clampClipTime(fromSecs, duration));
    // Held to the whole frames present, in case the product of rate and time rounds above them.
    const auto endFrame = std::min(static_cast<std::uint64_t>(rate * clampClipTime(toSecs, duration)), totalFrames);
    if (endFrame <= startFrame) {
        setError(error, kEmptySelectionText);
        return false;
    }
    // From 1.5 to 2 s at 48000 Hz with 4-byte frames: frames 72000 to 96000 make 96000 bytes,
    // beginning 288000 bytes into the audio data.
    const std::uint64_t dataBytes = info.blockAlign * (endFrame - startFrame);
    wavHeader_ = buildWavHeader(info, dataBytes, endFrame - startFrame);
    range_.begin = info.dataOffset + info.blockAlign * startFrame;
    range_.end = range_.begin + dataBytes;
    return true;
}

bool ClipCut::planMpeg(double fromSecs, double toSecs, std::string* error)
{
    if (fileSize_ < kMinMpegBytes) {
        setError(error, "MPEG audio file is too small or empty: " + path_);
        return false;
    }
    double duration = estimateMpegDuration(in_, fileSize_);
    // Also true for NaN, so that either kind of unusable estimate takes the length from the name.
    if (!(duration > 0)) {
        duration = durationImpliedByName(path_);
        LOG_WARNING(Poco::Logger::get("ArchiveManager"), "No MPEG audio frame header in " + escapeForLog(path_)
                                                             + "; falling back to the duration its name implies");
    }
    return mpegByteRange(in_, fileSize_, duration, fromSecs, toSecs, range_, error);
}

bool ClipCut::planTs(double fromSecs, double toSecs, std::string* error)
{
    if (fileSize_ < tspacket::size) {
        setError(error, "Transport stream file is too small or empty: " + path_);
        return false;
    }
    if (!tsByteRange(in_, fileSize_, tsDuration(), fromSecs, toSecs, range_, error))
        return false;
    // Pictures decode from a keyframe on: the clip starts at the one at or before the time
    // asked, as a span export does.
    const std::uint64_t start = TsKeyframeIndex::decodableStart(readPath_, fileSize_, range_.begin);
    // A start at or past the end is ignored and the packet edge kept, so the range never turns
    // around and size() cannot wrap below zero.
    if (start < range_.end)
        range_.begin = start;
    return true;
}

// Fills a probe by hand from the path: the file's stem is the name and its parent folder the date.
// It uses `path_`, not `readPath_`, because the latter may be another name for an already opened
// file. A name that yields no time leaves the start as NaN.
double ClipCut::tsDuration() const
{
    const std::filesystem::path file(path_);
    SegmentProbe probe;
    probe.path = path_;
    probe.name = file.stem().string();
    probe.date = file.parent_path().filename().string();
    probe.sizeBytes = fileSize_;
    LocalTimeFields start;
    probe.start = segmentStartText(probe.date, probe.name, start) ? localToEpoch(utcOffset_, start, false)
                                                                  : std::numeric_limits<double>::quiet_NaN();
    probe.probeTs();
    return probe.duration;
}

// Walks the pages from the start, one page in memory at a time, and stops at the first page
// that reaches the end of the stretch: the header pages (granule 0 or less before any audio
// page), then the audio pages from the first that reaches past fromSecs.
bool ClipCut::planOgg(double fromSecs, double toSecs, std::string* error)
{
    oggFile_ = std::make_unique<platform::ReadOnlyFile>(readPath_);
    std::vector<std::uint8_t> head(kOggIdSearchBytes + 16);
    head.resize(oggFile_->readAt(0, reinterpret_cast<char*>(head.data()), head.size()));
    // The length tests come first, so that memcmp() has its four bytes to read.
    if (fileSize_ < kMinOggBytes || head.size() < kMinOggBytes || std::memcmp(head.data(), "OggS", 4) != 0) {
        setError(error, "Not an Ogg stream: " + path_);
        return false;
    }
    // Within the first 4096 bytes: the header read holds 16 more.
    const std::size_t id = findVorbisIdHeader(head.data(), head.size());
    // The rate follows the packet type and "vorbis" (7 bytes), the version (4) and the channel
    // count (1), hence 12. A header not found and a rate of 0 end in the same error, so later
    // divisions by the rate are sound.
    const std::uint32_t rate = id < head.size() ? le::get32(head.data() + id + 12) : 0;
    if (rate == 0) {
        setError(error, "Ogg stream carries no Vorbis identification header: " + path_);
        return false;
    }
    fromSecs = clampClipTime(fromSecs, kOggLongestSecs);
    toSecs = clampClipTime(toSecs, kOggLongestSecs);
    if (toSecs <= fromSecs) {
        setError(error, kEmptySelectionText);
        return false;
    }
    oggRate_ = rate;
    const auto fromGranule = static_cast<std::int64_t>(rate * fromSecs);
    const auto toGranule = static_cast<std::int64_t>(rate * toSecs);

    // The reader is built on `*oggFile_`, which the class declares before it, so the reader is
    // destroyed first.
    oggReader_ = std::make_unique<OggPageReader>(*oggFile_, fileSize_);
    bool inAudio = false;
    bool haveFirst = false;
    bool haveLastAudio = false;
    OggPageRef lastAudio;
    std::int64_t lastAudioBase = 0;
    // The end of the audio before the page at hand: the last granule position that says
    // where a packet ended (a page without one carries -1).
    std::int64_t ended = 0;
    OggPageRef page;
    for (std::uint64_t offset = 0; oggReader_->pageAt(offset, page); offset += page.length) {
        // Once audio has begun, a page with -1 is an audio page in which no packet ends, no longer
        // a header page.
        if (!inAudio && page.granule <= 0) {
            oggHeaders_.push_back(page);
            continue;
        }
        inAudio = true;
        if (haveFirst) {
            oggLast_ = page;
        } else if (page.granule > fromGranule) {
            haveFirst = true;
            oggFirst_ = oggLast_ = page;
            // With 44100 Hz and 2 to 3 s asked (88200 to 132300), pages ending at 44100, 87000,
            // 110000 and 150000 give a clip of the last two, with 87000 as its base.
            oggBase_ = ended;
        } else {
            haveLastAudio = true;
            lastAudio = page;
            lastAudioBase = ended;
        }
        if (haveFirst && oggLast_.granule >= toGranule)
            break;
        // Updated only after the page was handled, so that `ended` is still the position before it
        // when the base is taken.
        if (page.granule >= 0)
            ended = page.granule;
    }
    if (oggHeaders_.empty() || !inAudio) {
        setError(error, "Ogg stream has no audio pages: " + path_);
        return false;
    }
    // A start past the end of the audio does not fail: the clip is then the file's last audio
    // page.
    if (!haveFirst && haveLastAudio) {
        oggFirst_ = oggLast_ = lastAudio;
        oggBase_ = lastAudioBase;
    }
    return true;
}

bool ClipCut::writeOgg(std::ostream& out, std::string* error)
{
    // A writer of its own with the default join: the clip begins and ends the stream, and no
    // packet parts are dropped.
    OggPageWriter stream {out};
    return writeOggInto(stream, {}, error);
}

std::string ClipCut::oggHeaders()
{
    std::string packets;
    std::vector<std::uint8_t> bytes;
    for (const OggPageRef& header : oggHeaders_) {
        // Begins at the last byte of the fixed header, the segment count; the fields before it,
        // such as serial number and checksum, differ between files with equal settings.
        if (oggReader_ && oggReader_->bytesOf(header, bytes) && bytes.size() >= kOggHeaderBytes)
            packets.append(bytes.begin() + kOggHeaderBytes - 1, bytes.end()); // count, table and body
        packets += '|';
    }
    return packets;
}

std::uint32_t ClipCut::oggSerial()
{
    std::vector<std::uint8_t> bytes;
    if (oggHeaders_.empty() || !oggReader_ || !oggReader_->bytesOf(oggHeaders_.front(), bytes)
        || bytes.size() < kOggHeaderBytes)
        return 0;
    // The serial number follows the capture pattern (4 bytes), version (1), flags (1) and granule
    // position (8).
    return le::get32(bytes.data() + 14);
}

bool ClipCut::writeOggInto(OggPageWriter& stream, const OggJoin& join, std::string* error)
{
    if (!planned_ || kind_ != Kind::Ogg)
        return false;
    // Set only when the stream has none yet, so that a clip joined on later keeps the serial
    // number of the first.
    if (!stream.serial)
        stream.serial = oggSerial();
    bool ok = true;
    // Built once per stream, from the headers of the first counted clip; later clips find it
    // there.
    if (join.counted && !stream.blocks) {
        std::vector<std::vector<std::uint8_t>> pages(oggHeaders_.size());
        for (std::size_t i = 0; i < pages.size() && ok; ++i)
            ok = oggReader_->bytesOf(oggHeaders_[i], pages[i]);
        stream.blocks = std::make_shared<const VorbisBlockSizes>(oggPackets(pages));
        if (!stream.blocks->ok()) {
            setError(error, "Ogg stream carries no Vorbis headers libvorbis can read: " + path_);
            return false;
        }
    }
    if (join.beginsStream)
        for (const OggPageRef& header : oggHeaders_)
            ok = ok && writeOggPage(*oggReader_, stream, header, 0, false) == OggPageOutcome::Written;
    OggPageRef page = oggFirst_;
    // Where the stream went on from another clip, its first pages may begin inside a packet.
    bool joined = !join.beginsStream;
    std::int64_t granuleBefore = oggBase_; // the file's
    while (ok) {
        const bool last = page.offset == oggLast_.offset;
        // -1 is a mark, not a position, and passes unchanged; a page at 110000 with base 87000
        // becomes 23000.
        const std::int64_t granule = page.granule == -1 ? -1 : page.granule - oggBase_;
        OggPageEdit edit;
        edit.dropContinued = joined;
        // A packet begun on the last page would run on into a page outside the clip, and the next
        // clip cannot finish it.
        edit.dropUnfinished = last && !join.endsStream;
        edit.sourceGranuleBefore = granuleBefore;
        const OggPageOutcome outcome = writeOggPage(*oggReader_, stream, page, granule, last && join.endsStream, edit);
        ok = outcome != OggPageOutcome::Failed;
        // A packet from before the join may cover several pages, so dropping goes on until a page
        // reports something other than StillOpen.
        if (outcome != OggPageOutcome::StillOpen)
            joined = false;
        if (page.granule >= 0)
            granuleBefore = page.granule;
        // Leaves before the next page is looked up, so nothing after `oggLast_` is read.
        if (last)
            break;
        ok = ok && oggReader_->pageAt(page.offset + page.length, page);
    }
    if (!ok) {
        setError(error, "Write failed");
        return false;
    }
    stream.out.flush();
    return static_cast<bool>(stream.out);
}
