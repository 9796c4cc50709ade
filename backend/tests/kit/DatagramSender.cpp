/*
 * Builds RTP datagrams byte by byte and sends them from a bound UDP socket. RtpDatagram::bytes()
 * writes the fields in wire order without checking them, tsPackets() makes a payload for it, and
 * DatagramSender sends the resulting string as one datagram. Socket failures in the constructor
 * and in send() are thrown with the errno text.
 */
#include "kit/DatagramSender.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace kit {

namespace {

// High byte first, as network order asks: 0xBEDE is written as BE, DE.
void put16(std::string& out, uint16_t value)
{
    out += static_cast<char>(value >> 8);
    out += static_cast<char>(value & 0xFF);
}

// The host must be a dotted IPv4 number, since inet_addr() looks up no names.
sockaddr_in ipv4(const std::string& host, uint16_t port)
{
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = ::inet_addr(host.c_str());
    return address;
}

[[noreturn]] void fail(const std::string& what)
{
    throw std::runtime_error("DatagramSender: " + what + ": " + std::strerror(errno));
}

} // namespace

std::string RtpDatagram::bytes() const
{
    std::string out;
    // The defaults give 0x80: version 2 in the top two bits and no flags. The count field holds
    // four bits while the loop below writes csrcCount entries, so 17 is announced as 1.
    out += static_cast<char>((version << 6) | (paddingCount >= 0 ? 0x20 : 0) | (extensionWords >= 0 ? 0x10 : 0)
                             | (csrcCount & 0x0F));
    out += static_cast<char>(payloadType & 0x7F);
    put16(out, sequence);
    out.append("\x00\x00\x00\x01", 4); // timestamp
    out.append("\x12\x34\x56\x78", 4); // SSRC
    for (int i = 0; i < csrcCount; ++i)
        out.append("CSRC", 4);
    if (extensionWords >= 0) {
        put16(out, 0xBEDE);
        // The length counts 32-bit words, so 2 is followed by 8 bytes.
        put16(out, static_cast<uint16_t>(extensionWords));
        out.append(4 * static_cast<size_t>(extensionWords), 'x');
    }
    out += payload;
    if (paddingCount >= 0) {
        // A count of 4 gives three zero bytes and then 0x04. A count of 0 still sets the padding
        // flag and writes a single zero byte.
        if (paddingCount > 1)
            out.append(static_cast<size_t>(paddingCount - 1), '\0');
        out += static_cast<char>(paddingCount);
    }
    // Applied last, so the cut can fall anywhere, even inside the header. A size beyond the end
    // lengthens the datagram with zero bytes.
    if (truncateTo >= 0)
        out.resize(static_cast<size_t>(truncateTo));
    return out;
}

std::string tsPackets(int packets, uint8_t fill)
{
    std::string out;
    for (int p = 0; p < packets; ++p) {
        out += '\x47';
        // The sum wraps at 256 and shifts by one per packet: with fill 0, packet 0 goes on with 1,
        // 2 and packet 1 with 2, 3.
        for (int i = 1; i < 188; ++i)
            out += static_cast<char>(fill + p + i);
    }
    return out;
}

DatagramSender::DatagramSender(const std::string& localAddress)
{
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        fail("socket");
    // Port 0 lets the system choose a free port, which localPort() reads back.
    const sockaddr_in local = ipv4(localAddress, 0);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
        fail("bind " + localAddress);
    in_addr lo {};
    lo.s_addr = ::inet_addr("127.0.0.1");
    if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof lo) != 0)
        fail("IP_MULTICAST_IF");
}

DatagramSender::~DatagramSender()
{
    if (fd >= 0)
        ::close(fd);
}

void DatagramSender::send(const std::string& host, uint16_t port, const std::string& datagram)
{
    const sockaddr_in to = ipv4(host, port);
    if (::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0)
        fail("sendto " + host);
}

uint16_t DatagramSender::localPort() const
{
    sockaddr_in local {};
    socklen_t size = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size);
    return ntohs(local.sin_port);
}

} // namespace kit
