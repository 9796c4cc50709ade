#include "archive/ExportSink.h"

#include <algorithm>
#include <vector>

namespace {

constexpr std::size_t kCopyStep = 256 * 1024;

} // namespace

ExportSink::ExportSink(std::ostream& o, std::uint64_t f, std::uint64_t t)
    : out(o)
    , from(f)
    , to(t)
{
}

std::uint64_t ExportSink::overlap(std::uint64_t size, std::uint64_t& skip)
{
    const std::uint64_t start = position;
    const std::uint64_t end = size > fileEnd - start ? fileEnd : start + size;
    position = end;
    const std::uint64_t first = std::max(start, from);
    const std::uint64_t last = std::min(end, to);
    skip = first - start;
    return last > first ? last - first : 0;
}

bool ExportSink::write(const char* data, std::size_t size)
{
    std::uint64_t skip = 0;
    const std::uint64_t length = overlap(size, skip);
    if (length > 0)
        out.write(data + skip, static_cast<std::streamsize>(length));
    return good();
}

bool ExportSink::copy(const platform::ReadOnlyFile& file, std::uint64_t offset, std::uint64_t count)
{
    std::uint64_t skip = 0;
    const std::uint64_t length = overlap(count, skip);
    return length == 0 || copyOut(file, offset + skip, length);
}

bool ExportSink::copyOut(const platform::ReadOnlyFile& file, std::uint64_t offset, std::uint64_t count)
{
    std::vector<char> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(count, kCopyStep)));
    while (count > 0) {
        const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(count, buffer.size()));
        const std::size_t got = file.readAt(offset, buffer.data(), step);
        if (got == 0)
            return false; // the file ended early
        out.write(buffer.data(), static_cast<std::streamsize>(got));
        if (!out)
            return false;
        offset += got;
        count -= got;
    }
    return true;
}
