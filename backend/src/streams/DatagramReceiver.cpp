#include "streams/DatagramReceiver.h"

#include "streams/DatagramPayload.h"
#include "streams/StreamAddress.h"

#include <Poco/Net/NetException.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

constexpr int kAskedReceiveBuffer = 8388608;

in_addr ipv4(const std::string& literal)
{
    in_addr out{};
    out.s_addr = literal.empty() ? htonl(INADDR_ANY) : ::inet_addr(literal.c_str());
    return out;
}

std::string onInterface(const std::string& iface)
{
    return iface.empty() ? std::string() : " on " + iface;
}

} // namespace

DatagramReceiver::DatagramReceiver()
    : socket(Poco::Net::SocketAddress::IPv4)
    , buffer(kDatagramBytes + kBatchBytes)
{
}

DatagramReceiver::~DatagramReceiver()
{
    close();
}

void DatagramReceiver::_renew()
{
    close();
    lostPackets = 0;
    nonTsDatagrams = 0;
    lastSequence = -1;
    lastPayloadType = -1;
    localPort = 0;
    receiveBufferBytes = 0;
    socket = Poco::Net::DatagramSocket(Poco::Net::SocketAddress::IPv4);
}

void DatagramReceiver::open(const StreamAddress& address)
{
    _renew();
    const auto port = static_cast<Poco::UInt16>(address.port);
    if (isMulticastIPv4(address.host)) {
        // The wildcard address would also take every other group joined on this port, and
        // unicast sent to it; the group address and IP_MULTICAST_ALL off take only ours.
        const int off = 0;
        socket.impl()->setRawOption(IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off);
        socket.bind(Poco::Net::SocketAddress(address.host, port), true, false);
        if (address.source.empty())
            _joinGroup(address.host, address.iface);
        else
            _joinSourceGroup(address.host, address.source, address.iface);
        description = "multicast " + address.host + ":" + std::to_string(address.port)
            + (address.source.empty() ? std::string() : " from " + address.source)
            + (address.iface.empty() ? std::string(" on the default interface") : " on " + address.iface);
    } else {
        socket.bind(Poco::Net::SocketAddress(address.host.empty() ? std::string("0.0.0.0") : address.host, port), false,
                    false);
        description = "unicast " + (address.host.empty() ? std::string("any interface") : address.host) + ", port "
            + std::to_string(address.port);
    }
    _askReceiveBuffer();
    localPort = socket.address().port();
    isOpen = true;
}

void DatagramReceiver::openLoopback()
{
    _renew();
    socket.bind(Poco::Net::SocketAddress("127.0.0.1", 0), false, false);
    _askReceiveBuffer();
    localPort = socket.address().port();
    description = "loopback 127.0.0.1:" + std::to_string(localPort);
    isOpen = true;
}

void DatagramReceiver::acceptOnlyFrom(const Poco::Net::SocketAddress& sender)
{
    socket.connect(sender);
}

void DatagramReceiver::close()
{
    if (!isOpen)
        return;
    isOpen = false;
    try {
        socket.close();
    } catch (...) {
    }
}

void DatagramReceiver::_askReceiveBuffer()
{
    // With the privilege the size is granted beyond the system's limit (net.core.rmem_max);
    // without it the limit applies, and a refusal leaves the system's default, which the
    // caller reports when it is small.
    try {
        socket.impl()->setRawOption(SOL_SOCKET, SO_RCVBUFFORCE, &kAskedReceiveBuffer, sizeof kAskedReceiveBuffer);
    } catch (const Poco::Exception&) {
        try {
            socket.setReceiveBufferSize(kAskedReceiveBuffer);
        } catch (const Poco::Exception&) {
        }
    }
    receiveBufferBytes = socket.getReceiveBufferSize();
    // Read without waiting from here on: the batch ends when nothing more is waiting.
    socket.setBlocking(false);
}

void DatagramReceiver::_joinGroup(const std::string& group, const std::string& iface)
{
    ip_mreq request{};
    request.imr_multiaddr = ipv4(group);
    request.imr_interface = ipv4(iface);
    try {
        socket.impl()->setRawOption(IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request);
    } catch (const Poco::Exception&) {
        throw Poco::Net::NetException(
            "joining " + group + onInterface(iface) + " was refused by the system"
            + (iface.empty() ? " -- is there a route for multicast? Name the interface with ?iface=<its IPv4 address>"
                             : ""));
    }
}

void DatagramReceiver::_joinSourceGroup(const std::string& group, const std::string& source, const std::string& iface)
{
    // Filled by name: the field order differs between systems.
    ip_mreq_source request{};
    request.imr_multiaddr = ipv4(group);
    request.imr_sourceaddr = ipv4(source);
    request.imr_interface = ipv4(iface);
    try {
        socket.impl()->setRawOption(IPPROTO_IP, IP_ADD_SOURCE_MEMBERSHIP, &request, sizeof request);
    } catch (const Poco::Exception&) {
        throw Poco::Net::NetException("source-specific join of " + group + " from " + source + onInterface(iface)
                                      + " was refused by the system");
    }
}

StreamChunk DatagramReceiver::receiveBatch(std::chrono::milliseconds wait)
{
    if (!isOpen)
        return nullptr;
    // poll(2) itself: the framework's poll sets up and tears down an epoll set on every call,
    // four system calls a batch.
    pollfd readable{socket.impl()->sockfd(), POLLIN, 0};
    const int ready = ::poll(&readable, 1, static_cast<int>(wait.count()));
    if (ready < 0 && errno != EINTR)
        throw Poco::Net::NetException(std::string("waiting for datagrams failed: ") + std::strerror(errno));
    if (ready <= 0)
        return nullptr;
    // The batch gathers in the buffer, which always has room for one more datagram while it
    // holds less than kBatchBytes; the chunk is then one exact-size copy. A fresh 96 KiB
    // chunk per batch would cost a page fault per datagram at a trickle.
    size_t used = 0;
    for (int datagrams = 0; datagrams < kBatchDatagrams && used < kBatchBytes; ++datagrams) {
        uint8_t* at = buffer.data() + used;
        const int got = socket.receiveBytes(at, static_cast<int>(kDatagramBytes));
        if (got <= 0)
            break;
        const DatagramPayload payload = classifyDatagram(at, static_cast<size_t>(got));
        if (!payload.transportStream) {
            ++nonTsDatagrams;
            lastPayloadType = payload.payloadType;
            continue;
        }
        if (payload.sequence >= 0)
            lostPackets += trackRtpSequence(lastSequence, static_cast<uint16_t>(payload.sequence));
        if (payload.offset > 0)
            std::memmove(at, at + payload.offset, payload.length);
        used += payload.length;
    }
    if (used == 0)
        return nullptr;
    return std::make_shared<const std::vector<uint8_t>>(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(used));
}
