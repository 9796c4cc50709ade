#pragma once
#include "streams/StreamFifo.h"

#include <Poco/Net/DatagramSocket.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

struct StreamAddress;

// The socket of a udp, rtp or RTSP-relay stream: binds, joins multicast groups and turns
// batches of datagrams into chunks of transport-stream bytes (RTP headers stripped).
// Belongs to the stream reader's thread alone; nothing here takes a lock.
class DatagramReceiver {
public:
    static constexpr size_t kDatagramBytes = 65536; // the largest datagram taken whole
    static constexpr size_t kBatchBytes = 32768;
    static constexpr int kBatchDatagrams = 256;

    DatagramReceiver();
    ~DatagramReceiver(); // closes

    DatagramReceiver(const DatagramReceiver&) = delete;
    DatagramReceiver& operator=(const DatagramReceiver&) = delete;

    // Binds (and joins) for a parsed udp or rtp address, closing a previous socket first. A
    // multicast socket binds its group address with address reuse (two channels may share a
    // group and port) and takes only the groups it joined, so other groups and unicast sent
    // to the same port stay out. Throws the framework's network exception when a join is
    // refused, and its exceptions for bind and address failures.
    void open(const StreamAddress& address);
    // Binds 127.0.0.1 on a port the system chooses.
    void openLoopback();
    // Takes datagrams only from this sender from now on (the RTSP relay's own socket).
    void acceptOnlyFrom(const Poco::Net::SocketAddress& sender);
    // Closes the socket if open; errors are ignored.
    void close();

    // Waits up to `wait` for a datagram, then reads back to back what is waiting, up to
    // kBatchDatagrams datagrams or kBatchBytes bytes: one chunk of the transport-stream
    // payloads, or null (not open, nothing came, or nothing of it was a transport stream).
    StreamChunk receiveBatch(std::chrono::milliseconds wait);

    bool isOpen = false;
    uint16_t localPort = 0;
    int32_t receiveBufferBytes = 0; // as the system reports the granted size
    int32_t lastSequence = -1;
    std::string description;         // how the socket listens, for logs
    uint64_t lostPackets = 0;
    uint64_t nonTsDatagrams = 0;
    int32_t lastPayloadType = -1;

private:
    void _renew();
    void _askReceiveBuffer();
    void _joinGroup(const std::string& group, const std::string& iface);
    void _joinSourceGroup(const std::string& group, const std::string& source, const std::string& iface);

    Poco::Net::DatagramSocket socket;
    std::vector<uint8_t> buffer; // one batch: kBatchBytes plus room for a last datagram
};
