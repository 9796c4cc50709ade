#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace kit {

// An RTP datagram as a test writes it; the fields that a receiver must check are free to
// be wrong (a padding count reaching into the header, a CSRC count past the end...).
struct RtpDatagram {
    int version = 2;
    int payloadType = 33; // MP2T
    uint16_t sequence = 0;
    int csrcCount = 0;
    int extensionWords = -1; // -1: no extension header
    int paddingCount = -1;   // -1: no padding; else the last byte (that many bytes are padding)
    std::string payload;
    // Cut the datagram to this many bytes (-1: whole), for headers that run past the end.
    int truncateTo = -1;

    std::string bytes() const;
};

// `packets` transport-stream packets of 188 bytes (sync byte, then a counter pattern).
std::string tsPackets(int packets, uint8_t fill = 0);

// A UDP socket that sends crafted datagrams, bound to a local address of its choice (a
// second loopback address stands in for another sender); multicast leaves through lo.
class DatagramSender {
public:
    explicit DatagramSender(const std::string& localAddress = "127.0.0.1");
    ~DatagramSender();
    DatagramSender(const DatagramSender&) = delete;
    DatagramSender& operator=(const DatagramSender&) = delete;

    void send(const std::string& host, uint16_t port, const std::string& datagram);
    uint16_t localPort() const;

private:
    int fd = -1;
};

} // namespace kit
