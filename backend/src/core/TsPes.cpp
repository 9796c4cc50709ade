#include "core/TsPes.h"

#include "core/TsPacket.h"

#include <cmath>

namespace {

constexpr double kTicksPerSecond = 90000.0;
constexpr double kWrapSecs = 8589934592.0 / kTicksPerSecond; // 2^33 ticks
constexpr std::size_t kPtsHeaderEnd = 14; // 9 fixed PES header bytes and 5 of PTS

double ptsSeconds(const std::uint8_t* p)
{
    const std::uint64_t pts = (static_cast<std::uint64_t>((p[0] >> 1) & 0x07) << 30) |
                              (static_cast<std::uint64_t>(p[1]) << 22) | (static_cast<std::uint64_t>(p[2] >> 1) << 15) |
                              (static_cast<std::uint64_t>(p[3]) << 7) | static_cast<std::uint64_t>(p[4] >> 1);
    return static_cast<double>(pts) / kTicksPerSecond;
}

} // namespace

TsPacketInfo readTsPacket(const std::uint8_t* packet)
{
    TsPacketInfo out;
    out.pid = ((packet[1] & 0x1F) << 8) | packet[2];
    out.unitStart = (packet[1] & 0x40) != 0;
    std::size_t payload = 4;
    const int adaptation = packet[3] & 0x30;
    if (adaptation == 0x20 || adaptation == 0x30) {
        const std::size_t length = packet[4];
        out.randomAccess = length > 0 && (packet[5] & 0x40);
        payload = 5 + length;
    }
    if (adaptation == 0x00 || adaptation == 0x20 || payload >= tspacket::size)
        return out; // no payload
    out.payloadBytes = tspacket::size - payload;
    const std::uint8_t* pes = packet + payload;
    if (!out.unitStart || out.payloadBytes < kPtsHeaderEnd || pes[0] != 0 || pes[1] != 0 || pes[2] != 1)
        return out;
    out.pes = pes;
    out.pesLength = out.payloadBytes;
    out.streamId = pes[3];
    out.hasPts = (pes[7] & 0x80) != 0;
    if (out.hasPts)
        out.ptsSecs = ptsSeconds(pes + 9);
    return out;
}

double ptsSecondsBetween(double a, double b)
{
    const double d = std::fmod(b - a + kWrapSecs, kWrapSecs);
    return d > kWrapSecs / 2 ? d - kWrapSecs : d;
}

namespace {

bool isH264Keyframe(const std::uint8_t* payload, std::size_t length)
{
    for (std::size_t i = kPtsHeaderEnd; i + 3 < length; ++i) {
        if (payload[i] == 0 && payload[i + 1] == 0 && payload[i + 2] == 1) {
            const int type = payload[i + 3] & 0x1F;
            if (type == 5 || type == 7)
                return true;
        }
    }
    return false;
}

} // namespace

bool startsVideoKeyframe(const TsPacketInfo& packet)
{
    if (!packet.unitStart || !packet.pes || packet.streamId < 0xE0 || packet.streamId > 0xEF || !packet.hasPts)
        return false;
    return packet.randomAccess || isH264Keyframe(packet.pes, packet.pesLength);
}
