#include "streams/DatagramReceiver.h"

#include "streams/DatagramPayload.h"
#include "streams/StreamAddress.h"

#include <Poco/Net/NetException.h>

#include <arpa/inet.h>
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
    , buffer(kBufferBytes)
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
    if (!socket.poll(Poco::Timespan(std::chrono::duration_cast<std::chrono::microseconds>(wait).count()),
                     Poco::Net::Socket::SELECT_READ))
        return nullptr;
    auto chunk = std::make_shared<std::vector<uint8_t>>();
    chunk->reserve(kBufferBytes + kBatchBytes);
    for (int datagrams = 0; datagrams < kBatchDatagrams && chunk->size() < kBatchBytes; ++datagrams) {
        const int got = socket.receiveBytes(buffer.data(), static_cast<int>(buffer.size()));
        if (got <= 0)
            break;
        const DatagramPayload payload = classifyDatagram(buffer.data(), static_cast<size_t>(got));
        if (!payload.transportStream) {
            ++nonTsDatagrams;
            lastPayloadType = payload.payloadType;
            continue;
        }
        if (payload.sequence >= 0)
            lostPackets += trackRtpSequence(lastSequence, static_cast<uint16_t>(payload.sequence));
        const uint8_t* begin = buffer.data() + payload.offset;
        chunk->insert(chunk->end(), begin, begin + payload.length);
    }
    if (chunk->empty())
        return nullptr;
    return chunk;
}
