/*
 * Finds the pages of an Ogg file and writes them to another stream with renewed header fields.
 * pageAt checks a page and notes its place and length. writeOggPage then copies those bytes into
 * the writer's buffer, cuts off partial packets when asked, settles the granule position and seals
 * the page with a new checksum. OggPageWriter carries the sequence number, sample count and open
 * packet from page to page, so pages must be written in stream order.
 */
#include "archive/OggPage.h"

#include "archive/VorbisBlockSizes.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace {

// One window must hold a whole page, because bytesOf asks for it in a single piece: at most 27 +
// 255 + 65025 = 65307 bytes.
constexpr std::size_t kWindowBytes = 65536;
// The largest page: the header, 255 table entries and 255 segments of 255 bytes.
constexpr std::size_t kMaxPageBytes = kOggHeaderBytes + 255 + 255 * 255;
static_assert(kMaxPageBytes <= kWindowBytes);

// Entry i is what the byte i leaves after its eight bits are shifted out at the top; entry 1 is
// therefore the generator itself.
std::array<std::uint32_t, 256> makeCrcTable()
{
    std::array<std::uint32_t, 256> table {};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t r = i << 24;
        for (int bit = 0; bit < 8; ++bit)
            r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
        table[i] = r;
    }
    return table;
}

// Lowest byte first, as Ogg stores its numbers; get reads them back the same way.
void put(std::uint8_t* at, std::uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint64_t get(const std::uint8_t* at, int bytes)
{
    std::uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i)
        value = (value << 8) | at[i];
    return value;
}

} // namespace

std::uint32_t oggCrc32(const std::uint8_t* data, std::size_t length)
{
    static const std::array<std::uint32_t, 256> table = makeCrcTable(); // built once, thread-safe
    std::uint32_t crc = 0;
    for (std::size_t i = 0; i < length; ++i)
        crc = (crc << 8) ^ table[((crc >> 24) ^ data[i]) & 0xFF];
    return crc;
}

std::size_t findVorbisIdHeader(const std::uint8_t* data, std::size_t length)
{
    // Adding to i rather than subtracting from the unsigned length keeps a buffer of under 16
    // bytes from wrapping around.
    for (std::size_t i = 0; i + 16 < length; ++i)
        if (data[i] == 0x01 && std::memcmp(data + i + 1, "vorbis", 6) == 0)
            return i;
    return length;
}

OggPageReader::OggPageReader(const platform::ReadOnlyFile& file, std::uint64_t fileSize)
    : file_(file)
    , size_(fileSize)
    , window_(kWindowBytes)
{
}

// The pointer returned holds only until a later call refills the window. Null means the range
// passes the file's end or the read came up short.
const std::uint8_t* OggPageReader::window(std::uint64_t offset, std::size_t count)
{
    // Compared by subtraction, so a huge offset or count cannot overflow the sum.
    if (offset >= size_ || count > size_ - offset)
        return nullptr;
    // A refill starts at the requested offset, so the pages that follow are mostly served from
    // memory.
    if (offset < windowStart_ || offset + count > windowStart_ + windowLength_) {
        windowStart_ = offset;
        windowLength_ = file_.readAt(offset, reinterpret_cast<char*>(window_.data()), window_.size());
        if (windowLength_ < count)
            return nullptr;
    }
    return window_.data() + (offset - windowStart_);
}

bool OggPageReader::pageAt(std::uint64_t offset, OggPageRef& page)
{
    const std::uint8_t* head = window(offset, kOggHeaderBytes);
    if (!head || std::memcmp(head, "OggS", 4) != 0)
        return false;
    const std::size_t segments = head[26];
    // This call may refill the window, so from here on only `table` is used; it too points at the
    // start of the page, not at the segment table.
    const std::uint8_t* table = window(offset, kOggHeaderBytes + segments);
    if (!table)
        return false;
    std::uint64_t body = 0;
    for (std::size_t i = 0; i < segments; ++i)
        body += table[kOggHeaderBytes + i];
    const std::uint64_t length = kOggHeaderBytes + segments + body;
    // window has shown that offset lies below size_, so the difference cannot wrap.
    if (length > size_ - offset)
        return false;
    page.offset = offset;
    page.length = length;
    page.granule = static_cast<std::int64_t>(get(table + 6, 8));
    return true;
}

bool OggPageReader::bytesOf(const OggPageRef& page, std::vector<std::uint8_t>& into)
{
    if (page.length > kMaxPageBytes)
        return false;
    const std::uint8_t* bytes = window(page.offset, static_cast<std::size_t>(page.length));
    if (!bytes)
        return false;
    // Copied out because the window is reused and the writer edits the page in place.
    into.assign(bytes, bytes + page.length);
    return true;
}

namespace {

// Takes the segments [from, to) of the table out of the page in `p`, with their bytes.
void keepSegments(std::vector<std::uint8_t>& p, std::size_t from, std::size_t to)
{
    const std::size_t count = p[26];
    std::size_t bodyFrom = 0;
    std::size_t bodyTo = 0;
    // Sums the body bytes before each bound. For the table {255, 10, 20} with from = 2 and to = 3,
    // bodyFrom is 265 and bodyTo 285, which keeps the last 20 bytes.
    for (std::size_t i = 0; i < count; ++i) {
        if (i < from)
            bodyFrom += p[kOggHeaderBytes + i];
        if (i < to)
            bodyTo += p[kOggHeaderBytes + i];
    }
    const std::size_t body = kOggHeaderBytes + count;
    std::vector<std::uint8_t> kept(p.begin(), p.begin() + kOggHeaderBytes);
    kept[26] = static_cast<std::uint8_t>(to - from);
    kept.insert(kept.end(), p.begin() + static_cast<std::ptrdiff_t>(kOggHeaderBytes + from),
                p.begin() + static_cast<std::ptrdiff_t>(kOggHeaderBytes + to));
    kept.insert(kept.end(), p.begin() + static_cast<std::ptrdiff_t>(body + bodyFrom),
                p.begin() + static_cast<std::ptrdiff_t>(body + bodyTo));
    p.swap(kept);
}

// Counts the samples of the packets that end on the page (header packets count none); the
// granule position of the page: where its last finished packet ends, -1 when none does.
std::int64_t countPage(OggPageWriter& state, const std::vector<std::uint8_t>& p)
{
    const std::size_t count = p[26];
    std::size_t at = kOggHeaderBytes + count;
    bool ends = false;
    // On a continued page the first segment belongs to a packet begun earlier, whose block size
    // can only come from openBlock.
    bool starts = !(p[5] & 0x01);
    int block = starts ? 0 : state.openBlock;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t length = p[kOggHeaderBytes + i];
        if (starts) {
            block = state.blocks->blockSize(p.data() + at, p.size() - at);
            starts = false;
        }
        at += length;
        // An entry below 255 ends a packet; one whose length is a multiple of 255 ends with an
        // entry of 0.
        if (length < 255) {
            if (block > 0) {
                // Each packet overlaps the one before, so the first audio packet yields nothing.
                // Blocks of 256 and then 2048 give 64 + 512 = 576 samples.
                if (state.lastBlock > 0)
                    state.samples += state.lastBlock / 4 + block / 4;
                state.lastBlock = block;
            }
            ends = true;
            starts = true;
        }
    }
    // A packet still open hands its block size to the next page, where its first byte is no longer
    // at hand.
    state.openBlock = starts ? 0 : block;
    return ends ? state.samples : -1;
}

} // namespace

OggPageOutcome writeOggPage(OggPageReader& reader, OggPageWriter& state, const OggPageRef& page, std::int64_t granule,
                            bool endOfStream, const OggPageEdit& edit)
{
    std::vector<std::uint8_t>& p = state.page;
    if (!reader.bytesOf(page, p) || p.size() < kOggHeaderBytes)
        return OggPageOutcome::Failed;
    // Read now, because the flag is overwritten below.
    const bool fileEnds = (p[5] & 0x04) != 0;
    const std::size_t count = p[26];
    bool trimmed = false;
    if (edit.dropContinued && (p[5] & 0x01)) {
        // The continued packet ends at the first segment shorter than 255 bytes.
        std::size_t end = 0;
        while (end < count && p[kOggHeaderBytes + end] == 255)
            ++end;
        // StillOpen and Empty return before the sequence number and sample count move, so a
        // skipped page leaves no gap.
        if (end == count)
            return OggPageOutcome::StillOpen;
        // With {255, 255, 40, 100}, end is 2 and only the segment of 100 bytes stays.
        keepSegments(p, end + 1, count);
        // The page now begins with a fresh packet; left set, the flag would make countPage use
        // openBlock.
        p[5] &= static_cast<std::uint8_t>(~0x01);
        trimmed = true;
    }
    if (const std::size_t left = p[26]; edit.dropUnfinished && left > 0 && p[kOggHeaderBytes + left - 1] == 255) {
        // The last packet that ends here ends at the last segment shorter than 255 bytes.
        std::size_t end = left;
        while (end > 0 && p[kOggHeaderBytes + end - 1] == 255)
            --end;
        // With {60, 255, 255}, end is 1; a page of nothing but 255s keeps no segment and comes out
        // Empty.
        keepSegments(p, 0, end);
        trimmed = true;
    }
    if (trimmed) {
        if (p[26] == 0)
            return OggPageOutcome::Empty;
        // Its granule position is where its last finished packet ends: none may be left.
        bool ends = false;
        for (std::size_t i = 0; i < p[26]; ++i)
            ends = ends || p[kOggHeaderBytes + i] < 255;
        if (!ends)
            granule = -1;
    }
    if (state.blocks) {
        const std::int64_t before = state.samples;
        // Replaces the granule position passed in, and must follow the trimming so that dropped
        // packets are not counted.
        granule = countPage(state, p);
        // The file's encoder said where its audio ends, short of the last packet's end.
        if (endOfStream && fileEnds && edit.sourceGranuleBefore >= 0 && granule >= 0 && page.granule >= 0) {
            // With 10000 before the page, 2048 samples counted on it and a source granule of
            // 11500, the encoder cut 548. The cut is limited to what this page added.
            const std::int64_t more = edit.sourceGranuleBefore + (state.samples - before) - page.granule;
            if (more > 0)
                granule -= std::min(more, state.samples - before);
        }
    }
    p[5] = static_cast<std::uint8_t>(endOfStream ? (p[5] | 0x04) : (p[5] & ~0x04));
    put(p.data() + 6, static_cast<std::uint64_t>(granule), 8);
    if (state.serial)
        put(p.data() + 14, *state.serial, 4);
    put(p.data() + 18, state.sequence++, 4);
    // The checksum covers the whole page with its own field zero, so it comes after every other
    // change.
    put(p.data() + 22, 0, 4);
    put(p.data() + 22, oggCrc32(p.data(), p.size()), 4);
    state.out.write(reinterpret_cast<const char*>(p.data()), static_cast<std::streamsize>(p.size()));
    return state.out ? OggPageOutcome::Written : OggPageOutcome::Failed;
}
