#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// Where a decoder can start in a recorded transport stream.
struct TsKeyframe {
    std::int64_t offset = 0; // first byte of a segment that begins with this keyframe
    double ptsSecs = 0;      // its presentation time stamp in seconds
};

// The index of one file: how far it has been scanned and what the scan found.
struct TsIndexEntry {
    std::uint64_t scannedBytes = 0; // always a packet boundary or a resync point
    std::vector<TsKeyframe> keyframes; // offsets strictly increasing
    std::int64_t lastPatOffset = -1;   // last PAT packet seen; -1 before the first
    bool inSync = false;               // the packet at scannedBytes is expected to start with 0x47
    std::uint64_t lastUse = 0;
    std::uint64_t pictures = 0;        // video PES starts seen, keyframes included
};

// The keyframe positions of recorded video files, kept for the 32 files used last so that a
// player reloading the playlist of a growing file only makes us read the bytes added since.
// The lock is held for the whole of a refresh: scans run one at a time. Thread-safe.
class TsKeyframeIndex {
public:
    static constexpr std::size_t maxEntries = 32;

    // The process-wide index the playlist route uses.
    static TsKeyframeIndex& shared();

    // Brings the entry of `path` (the text as received, not normalised) up to `size` bytes and
    // returns a copy of its keyframes. A file found shorter than what was scanned is scanned
    // again from byte 0; one that cannot be opened leaves the entry as it was. The bytes are
    // read by `readPath` when given (the name of the file already opened), else by `path`.
    std::vector<TsKeyframe> refresh(const std::string& path, std::uint64_t size, const std::string& readPath = {});

    // Where a copy of the file at `path` (of `size` bytes) that would begin at `offset` begins
    // so that a decoder shows its first pictures, found without indexing the whole file: at
    // the segment start of the last keyframe at or before `offset`, looked for in stretches
    // before it that grow up to a limit; with none before it in the file, at the first one
    // after it when pictures lie between (they could not be decoded). `offset` itself when
    // no keyframe lies near it (a stream without video, or one that cannot be read).
    static std::uint64_t decodableStart(const std::string& path, std::uint64_t size, std::uint64_t offset);

    // Scans `entry` on from its scannedBytes up to `size`. Only whole packets count as
    // scanned: a packet cut off by the end of what is there is read again next time. After
    // bytes that are not a packet, the scan resyncs where 0x47 repeats 188 bytes on.
    static void scan(const std::string& path, std::uint64_t size, TsIndexEntry& entry);

private:
    std::mutex mutex;
    std::map<std::string, TsIndexEntry> entries;
    std::uint64_t useCounter = 0;
};
