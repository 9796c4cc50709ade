#include "core/TsPacket.h"

#include <cstring>

namespace tspacket {

bool startsAt(const std::uint8_t* data, std::size_t length, std::size_t at, std::size_t following, PastEnd pastEnd)
{
    if (at >= length)
        return false;
    for (std::size_t k = 0; k <= following; ++k) {
        const std::size_t sync = at + k * size;
        if (sync >= length)
            return pastEnd == PastEnd::Confirms || (pastEnd == PastEnd::Ends && sync == length);
        if (data[sync] != syncByte)
            return false;
    }
    return true;
}

std::size_t findStart(const std::uint8_t* data, std::size_t length, std::size_t from, std::size_t following,
                      PastEnd pastEnd)
{
    for (std::size_t at = from; at < length; ++at) {
        const void* sync = std::memchr(data + at, syncByte, length - at);
        if (!sync)
            break;
        at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(sync) - data);
        if (startsAt(data, length, at, following, pastEnd))
            return at;
    }
    return length;
}

} // namespace tspacket
