#pragma once
#include <cstddef>
#include <cstdint>

// One transport-stream packet of 188 bytes as the readers of recorded video (the archive) and
// the video recorder see it: its stream, how much of it is payload, and the start of a PES packet (the header of an
// audio or video frame) that may begin in it.
struct TsPacketInfo {
    int pid = -1;
    bool unitStart = false;            // a payload unit (a PES packet, a table) starts here
    bool randomAccess = false;         // the adaptation field marks a point to start decoding
    std::size_t payloadBytes = 0;
    const std::uint8_t* pes = nullptr; // the PES header, when one starts here with its time stamp room
    std::size_t pesLength = 0;         // bytes of it in this packet
    int streamId = 0;                  // 0xC0-0xDF audio, 0xE0-0xEF video, 0xBD private
    bool hasPts = false;
    double ptsSecs = 0;                // its presentation time stamp, seconds (wraps at 2^33 / 90 kHz)
};

// Reads the packet that begins at `packet` (its sync byte checked by the caller).
TsPacketInfo readTsPacket(const std::uint8_t* packet);

// Whether a picture a decoder can start at begins in the packet: a video PES with its time
// stamp, marked as a random access point or holding an H.264 IDR picture or sequence
// parameters.
bool startsVideoKeyframe(const TsPacketInfo& packet);

// The seconds from time stamp `a` to time stamp `b`, across a wrap of the 33-bit clock.
double ptsSecondsBetween(double a, double b);
