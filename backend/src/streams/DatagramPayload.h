#pragma once
#include <cstddef>
#include <cstdint>

// What one received datagram carries: raw transport-stream packets, transport-stream packets
// inside RTP, or something else. Pure functions; every length is checked against the datagram
// before a byte is read, so a hostile datagram cannot make them read past its end.
struct DatagramPayload {
    bool transportStream = false; // offset and length hold transport-stream bytes
    size_t offset = 0;
    size_t length = 0;
    int32_t payloadType = -1;     // RTP payload type; -1 for a raw or non-RTP datagram
    int32_t sequence = -1;        // RTP sequence number of a transport-stream payload, else -1
};

DatagramPayload classifyDatagram(const uint8_t* data, size_t size);

// Counts the RTP packets missing before `sequence` (modulo 65536) and moves lastSequence
// (-1: none seen yet) forward; a late or repeated packet neither counts nor moves it back.
uint64_t trackRtpSequence(int32_t& lastSequence, uint16_t sequence);
