#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

// Counts the transport-stream packets missing from bytes that arrive in pieces cut anywhere:
// per packet id, the continuity counter of each packet with a payload must follow the one
// before (a repeated packet is allowed once, a signalled discontinuity starts afresh). It
// counts only while it is locked on packets: four sync bytes a packet apart find them, one
// missing sync byte loses them and forgets the counters (the bytes were not a transport
// stream, or the stream began anew). Used on one thread; nothing here throws.
class TsContinuity {
public:
    TsContinuity();
    // The packets found missing in these bytes.
    std::uint64_t feed(const std::uint8_t* data, std::size_t length);

private:
    bool lockAt(std::size_t at) const;
    std::uint64_t packet(const std::uint8_t* p);
    void forget();

    std::vector<std::uint8_t> pending; // bytes not yet judged: a packet's start, or too few to lock
    bool locked = false;
    std::array<std::int8_t, 8192> last{}; // the last counter per packet id; -1 unknown
    std::array<bool, 8192> repeated{};    // the last packet was a repeat
};
