#include "archive/OggPage.h"

#include <array>
#include <cstring>

namespace {

constexpr std::size_t kWindowBytes = 65536;
// The largest page: the header, 255 table entries and 255 segments of 255 bytes.
constexpr std::size_t kMaxPageBytes = kOggHeaderBytes + 255 + 255 * 255;
static_assert(kMaxPageBytes <= kWindowBytes);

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

const std::uint8_t* OggPageReader::window(std::uint64_t offset, std::size_t count)
{
    if (offset >= size_ || count > size_ - offset)
        return nullptr;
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
    const std::uint8_t* table = window(offset, kOggHeaderBytes + segments);
    if (!table)
        return false;
    std::uint64_t body = 0;
    for (std::size_t i = 0; i < segments; ++i)
        body += table[kOggHeaderBytes + i];
    const std::uint64_t length = kOggHeaderBytes + segments + body;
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
    into.assign(bytes, bytes + page.length);
    return true;
}

bool writeOggPage(OggPageWriter& state, const OggPageRef& page, std::int64_t granule, bool endOfStream)
{
    std::vector<std::uint8_t>& p = state.page;
    if (!state.reader.bytesOf(page, p) || p.size() < kOggHeaderBytes)
        return false;
    if (endOfStream)
        p[5] |= 0x04;
    put(p.data() + 6, static_cast<std::uint64_t>(granule), 8);
    put(p.data() + 18, state.sequence++, 4);
    put(p.data() + 22, 0, 4);
    put(p.data() + 22, oggCrc32(p.data(), p.size()), 4);
    state.out.write(reinterpret_cast<const char*>(p.data()), static_cast<std::streamsize>(p.size()));
    return static_cast<bool>(state.out);
}
