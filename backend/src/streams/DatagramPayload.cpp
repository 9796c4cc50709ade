/*
 * Finds the transport-stream bytes in a datagram by their sync byte, directly or behind an RTP
 * header, and counts lost RTP packets from the sequence numbers. The caller keeps lastSequence
 * between calls.
 */
#include "streams/DatagramPayload.h"

#include "core/TsPacket.h"

namespace {

constexpr size_t kRtpHeaderBytes = 12;

uint16_t bigEndian16(const uint8_t* at)
{
    return static_cast<uint16_t>((at[0] << 8) | at[1]);
}

} // namespace

DatagramPayload classifyDatagram(const uint8_t* data, size_t size)
{
    DatagramPayload out;
    if (size == 0)
        return out;
    if (data[0] == tspacket::syncByte) {
        out.transportStream = true;
        out.length = size;
        return out;
    }
    if ((data[0] >> 6) != 2 || size < kRtpHeaderBytes)
        return out;

    // Set before the remaining checks, so RTP with another payload still reports its type.
    out.payloadType = data[1] & 0x7F;
    const size_t csrcBytes = 4 * static_cast<size_t>(data[0] & 0x0F);
    size_t header = kRtpHeaderBytes + csrcBytes;
    if (data[0] & 0x10) {
        // 16 is the fixed header plus the extension's own four bytes, whose last two count 32-bit
        // words: two words and no CSRC put the payload at 12 + 4 + 8 = 24.
        if (size < 16 + csrcBytes)
            return out;
        header += 4 + 4 * static_cast<size_t>(bigEndian16(data + 14 + csrcBytes));
    }
    size_t end = size;
    if (data[0] & 0x20) {
        const size_t padding = data[size - 1];
        if (padding == 0 || header + padding > size)
            return out;
        end -= padding;
    }
    if (header >= end || data[header] != tspacket::syncByte)
        return out;
    out.transportStream = true;
    out.offset = header;
    out.length = end - header;
    out.sequence = bigEndian16(data + 2);
    return out;
}

uint64_t trackRtpSequence(int32_t& lastSequence, uint16_t sequence)
{
    if (lastSequence < 0) {
        lastSequence = sequence;
        return 0;
    }
    const uint32_t step = (static_cast<uint32_t>(sequence) - static_cast<uint32_t>(lastSequence)) & 0xFFFF;
    // Arithmetic modulo 65536 survives the wrap: from 65535 to 1 the step is 2 and one packet is
    // lost. A repeat has step 0, hence gap 65535, and counts nothing.
    const uint32_t gap = (step - 1) & 0xFFFF;
    const uint64_t lost = gap >= 1 && gap <= 32767 ? gap : 0;
    if (step < 32768)
        lastSequence = sequence;
    return lost;
}
