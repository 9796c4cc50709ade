/*
 * Finds packet boundaries in the arriving bytes and compares each packet's 4-bit counter with the
 * last one of its packet id. Bytes gather in pending until they suffice for a lock or a whole
 * packet; the gaps found are summed per call, and the rest waits for the next one.
 */
#include "streams/TsContinuity.h"

#include "core/TsPacket.h"

namespace {

constexpr std::size_t kLockPackets = 4;
constexpr unsigned kNullPid = 0x1FFF;

} // namespace

TsContinuity::TsContinuity()
{
    forget();
}

void TsContinuity::forget()
{
    last.fill(-1);
    repeated.fill(false);
}

bool TsContinuity::lockAt(std::size_t at) const
{
    for (std::size_t i = 0; i < kLockPackets; ++i) {
        if (pending[at + i * tspacket::size] != tspacket::syncByte)
            return false;
    }
    return true;
}

std::uint64_t TsContinuity::feed(const std::uint8_t* data, std::size_t length)
{
    pending.insert(pending.end(), data, data + length);
    std::uint64_t missing = 0;
    std::size_t at = 0;
    while (true) {
        if (!locked) {
            if (pending.size() < at + kLockPackets * tspacket::size)
                break;
            if (!lockAt(at)) {
                ++at;
                continue;
            }
            locked = true;
        }
        if (pending.size() < at + tspacket::size)
            break;
        // The position stays, so the search for a new lock begins at this very byte.
        if (pending[at] != tspacket::syncByte) {
            locked = false;
            forget();
            continue;
        }
        missing += packet(pending.data() + at);
        at += tspacket::size;
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
    return missing;
}

std::uint64_t TsContinuity::packet(const std::uint8_t* p)
{
    const unsigned pid = (static_cast<unsigned>(p[1] & 0x1F) << 8) | p[2];
    if (pid == kNullPid)
        return 0;
    const unsigned control = (p[3] >> 4) & 3;
    const auto counter = static_cast<std::int8_t>(p[3] & 0x0F);
    // The flag byte p[5] exists only if the adaptation field is present and its length p[4] is
    // above 0.
    const bool discontinuity = (control & 2) && p[4] > 0 && (p[5] & 0x80);
    if (discontinuity || last[pid] < 0) {
        last[pid] = counter;
        repeated[pid] = false;
        return 0;
    }
    if (!(control & 1))
        return 0; // no payload: the counter stays
    // Only one repeat is let through; a second in a row reaches the subtraction below and counts
    // as 15.
    if (counter == last[pid] && !repeated[pid]) {
        repeated[pid] = true;
        return 0;
    }
    // The mask handles the wrap: after 14, a counter of 1 gives 2, for the missing 15 and 0.
    const unsigned gap = static_cast<unsigned>(counter - last[pid] - 1) & 0x0F;
    last[pid] = counter;
    repeated[pid] = false;
    return gap;
}
