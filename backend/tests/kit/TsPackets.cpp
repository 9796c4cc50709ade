/*
 * Builds single transport packets by hand, with just enough structure for a reader that looks at
 * PIDs, flags, timestamps and start codes. header lays down the four header bytes over a body of
 * 0xFF, and the public functions overwrite what they need behind it. The continuity counter stays
 * 0 throughout.
 */
#include "kit/TsPackets.h"

#include <cmath>

namespace kit {

namespace {

constexpr std::uint64_t kWrapTicks = 1ull << 33;

std::string header(int pid, bool unitStart, int adaptation)
{
    std::string p(188, '\xFF');
    p[0] = 0x47;
    // The PID's 13 bits are split: with 0x100 and a unit start this byte is 0x41 and the next
    // 0x00.
    p[1] = static_cast<char>((unitStart ? 0x40 : 0) | ((pid >> 8) & 0x1F));
    p[2] = static_cast<char>(pid & 0xFF);
    p[3] = static_cast<char>(adaptation);
    return p;
}

std::uint64_t ticks(double secs)
{
    return static_cast<std::uint64_t>(std::llround(secs * 90000.0)) % kWrapTicks;
}

} // namespace

std::string TsPackets::pat()
{
    std::string p = header(0, true, 0x10);
    p[4] = 0; // pointer field
    return p;
}

std::string TsPackets::video(double ptsSecs, bool randomAccess, int nalType)
{
    std::string p = header(0x100, true, 0x30);
    p[4] = 1; // adaptation field of one byte: the flags
    p[5] = static_cast<char>(randomAccess ? 0x40 : 0);
    const std::size_t pes = 6;
    const std::uint64_t pts = ticks(ptsSecs);
    // The 33-bit PTS is spread over the last five bytes in groups of 3, 15 and 15 bits, each
    // followed by a marker bit of 1. For 1 s, 90000 ticks become 21 00 05 BF 21.
    const unsigned char bytes[] = {0, 0, 1, 0xE0, 0, 0, 0x80, 0x80, 5,
                                   static_cast<unsigned char>(0x21 | ((pts >> 29) & 0x0E)),
                                   static_cast<unsigned char>(pts >> 22),
                                   static_cast<unsigned char>(((pts >> 14) & 0xFE) | 1),
                                   static_cast<unsigned char>(pts >> 7),
                                   static_cast<unsigned char>(((pts << 1) & 0xFE) | 1)};
    for (std::size_t i = 0; i < sizeof bytes; ++i)
        p[pes + i] = static_cast<char>(bytes[i]);
    if (nalType >= 0) {
        const std::size_t nal = pes + sizeof bytes;
        p[nal] = 0;
        p[nal + 1] = 0;
        p[nal + 2] = 1;
        // 0x60 fills the reference bits above the five type bits: type 5 gives 0x65.
        p[nal + 3] = static_cast<char>(0x60 | nalType);
    }
    return p;
}

std::string TsPackets::filler()
{
    std::string p = header(0x100, false, 0x10);
    // Values climb from 4 to 0x3F and wrap to 0, so they stay below 0x47 and no two neighbours are
    // equal, as 00 00 01 would need.
    for (std::size_t i = 4; i < p.size(); ++i)
        p[i] = static_cast<char>(i & 0x3F); // no sync byte, no start code
    return p;
}

} // namespace kit
