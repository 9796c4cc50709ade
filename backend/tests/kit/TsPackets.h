#pragma once
#include <cstdint>
#include <string>

namespace kit {

// Hand-made MPEG-TS packets of 188 bytes, for the video index's fixtures: each function
// returns one packet. Timestamps are in seconds (converted to 90 kHz ticks, taken modulo 2^33).
struct TsPackets {
    // A PAT (PID 0) starting a payload unit.
    static std::string pat();
    // A video PES start (PID 0x100, stream 0xE0) with a PTS. `randomAccess` sets the
    // adaptation field's flag; `nalType` >= 0 puts an H.264 start code with that NAL type
    // right after the PES header.
    static std::string video(double ptsSecs, bool randomAccess, int nalType = -1);
    // A packet that continues a payload (no unit start), PID 0x100.
    static std::string filler();
};

} // namespace kit
