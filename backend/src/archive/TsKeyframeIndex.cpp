#include "archive/TsKeyframeIndex.h"

#include "core/TsPes.h"
#include "core/TsPacket.h"

#include <algorithm>
#include <fstream>

namespace {

constexpr std::size_t kPacket = tspacket::size;
constexpr std::size_t kScanRead = 512 * kPacket;
// The stretches decodableStart scans: a keyframe interval of several seconds at a broadcast
// rate fits the largest one.
constexpr std::uint64_t kNearBytes = 2 * 1024 * 1024;
constexpr std::uint64_t kMostBackBytes = 64 * 1024 * 1024;

// One packet that starts with the sync byte, at `offset` in the file.
void indexPacket(const std::uint8_t* packet, std::int64_t offset, TsIndexEntry& entry)
{
    const TsPacketInfo p = readTsPacket(packet);
    if (!p.unitStart)
        return;
    if (p.pid == 0)
        entry.lastPatOffset = offset;
    if (!p.pes || p.streamId < 0xE0 || p.streamId > 0xEF || !p.hasPts)
        return;
    ++entry.pictures;
    if (!startsVideoKeyframe(p))
        return;
    const std::int64_t start = entry.lastPatOffset >= 0 ? entry.lastPatOffset : offset;
    if (entry.keyframes.empty() || start > entry.keyframes.back().offset)
        entry.keyframes.push_back({start, p.ptsSecs});
}

} // namespace

TsKeyframeIndex& TsKeyframeIndex::shared()
{
    static TsKeyframeIndex index;
    return index;
}

std::vector<TsKeyframe> TsKeyframeIndex::refresh(const std::string& path, std::uint64_t size, const std::string& readPath)
{
    std::lock_guard lock(mutex);
    TsIndexEntry& entry = entries[path];
    entry.lastUse = ++useCounter;
    if (entry.scannedBytes > size)
        entry = TsIndexEntry{0, {}, -1, false, entry.lastUse};
    if (entry.scannedBytes < size)
        scan(readPath.empty() ? path : readPath, size, entry);
    std::vector<TsKeyframe> copy = entry.keyframes;
    while (entries.size() > maxEntries) {
        auto oldest = std::min_element(entries.begin(), entries.end(),
                                       [](const auto& a, const auto& b) { return a.second.lastUse < b.second.lastUse; });
        entries.erase(oldest);
    }
    return copy;
}

std::uint64_t TsKeyframeIndex::decodableStart(const std::string& path, std::uint64_t size, std::uint64_t offset)
{
    const std::uint64_t until = std::min(size, offset + kNearBytes);
    for (std::uint64_t back = kNearBytes;; back *= 2) {
        TsIndexEntry entry;
        entry.scannedBytes = offset > back ? offset - back : 0;
        const bool fromFileStart = entry.scannedBytes == 0;
        scan(path, until, entry);
        const auto after = std::find_if(entry.keyframes.begin(), entry.keyframes.end(),
                                        [offset](const TsKeyframe& k) { return k.offset > static_cast<std::int64_t>(offset); });
        if (after != entry.keyframes.begin())
            return static_cast<std::uint64_t>((after - 1)->offset);
        const bool later = after != entry.keyframes.end();
        if (!later && entry.pictures == 0)
            return offset; // no video near it to align to
        if (!fromFileStart && back < kMostBackBytes)
            continue; // a longer keyframe interval: look further back
        if (!later)
            return offset;
        // Pictures before the first keyframe cannot be decoded; tables alone may stay.
        TsIndexEntry before;
        before.scannedBytes = offset;
        scan(path, static_cast<std::uint64_t>(after->offset), before);
        return before.pictures > 0 ? static_cast<std::uint64_t>(after->offset) : offset;
    }
}

void TsKeyframeIndex::scan(const std::string& path, std::uint64_t size, TsIndexEntry& entry)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return;
    std::vector<std::uint8_t> buffer(kScanRead);
    while (entry.scannedBytes < size) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kScanRead, size - entry.scannedBytes));
        file.clear();
        file.seekg(static_cast<std::streamoff>(entry.scannedBytes));
        file.read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(want));
        const std::size_t got = static_cast<std::size_t>(file.gcount());
        if (got < kPacket)
            return;
        const std::uint8_t* bytes = buffer.data();
        std::size_t pos = 0;
        while (pos + kPacket <= got) {
            // The last packet of what was read is taken when the one before it was a packet:
            // the sync byte that would confirm it is not read yet.
            const auto pastEnd = entry.inSync ? tspacket::PastEnd::Confirms : tspacket::PastEnd::Refutes;
            if (tspacket::startsAt(bytes, got, pos, 1, pastEnd)) {
                indexPacket(bytes + pos, static_cast<std::int64_t>(entry.scannedBytes + pos), entry);
                entry.inSync = true;
                pos += kPacket;
                continue;
            }
            if (pos + kPacket >= got)
                break; // looked at again with the bytes that follow
            entry.inSync = false;
            pos = tspacket::findStart(bytes, got, pos + 1, 1, tspacket::PastEnd::Confirms);
        }
        if (pos == 0)
            return; // not one whole packet yet
        entry.scannedBytes += pos;
        if (got < want)
            return;
    }
}
