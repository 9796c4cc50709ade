#pragma once
#include <Poco/Net/DatagramSocket.h>
#include <Poco/Net/SocketAddress.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

struct AVFormatContext;
struct RelayStreams;
namespace platform {
struct Libav;
}

// Receives one RTSP source and re-sends what it carries as an MPEG transport stream in
// 1316-byte datagrams to a port on 127.0.0.1, where the stream reader listens. The source is
// opened over TCP, over UDP when the server answers that it has no TCP transport; audio and
// video are copied unchanged into the transport stream.
//
// One object serves one connection attempt. Owned by the stream reader's thread, which calls
// start and stop; the relay's own thread (started by start, joined by stop) does the
// receiving and sending. The address, with its credentials, goes to the network code only:
// the demuxer's own log is silenced, since it would print it.
class RtspRelay {
public:
    RtspRelay() = default;
    ~RtspRelay(); // stops

    RtspRelay(const RtspRelay&) = delete;
    RtspRelay& operator=(const RtspRelay&) = delete;

    // Stops a previous relay, then starts one for the address, sending to 127.0.0.1:port.
    // False, with the reason in *error when given, when it cannot start; nothing is left
    // running then. Whether the source can be opened shows later, through hasStopped.
    bool start(const std::string& address, uint16_t port, std::string* error);
    // Ends the relay's thread (a pending network wait is interrupted) and frees everything.
    // Idempotent.
    void stop();
    // True once the relay ended on its own: the source could not be opened, failed or ended.
    bool hasStopped() const { return finished; }
    // The relay's sending socket; the reader takes datagrams from this sender only.
    Poco::Net::SocketAddress senderAddress() const { return sender.address(); }

private:
    void _run();
    // Opens the source; false when it cannot be opened (or the relay is stopping).
    bool _openSource();
    // The transport-stream muxer for every audio and video stream of the source.
    bool _openOutput(RelayStreams& streams);
    // Copies every audio and video packet until the source ends or the relay stops.
    void _relay(RelayStreams& streams);
    void _closeAll();
    static int _interrupted(void* self);
    static int _send(void* self, uint8_t* data, int size);

    std::string address;
    Poco::Net::DatagramSocket sender{Poco::Net::SocketAddress::IPv4};
    std::thread thread;
    std::atomic<bool> stopping{false};
    std::atomic<bool> finished{false};

    const platform::Libav* av = nullptr; // set by start before the relay's thread runs

    // Relay thread only.
    AVFormatContext* input = nullptr;
    AVFormatContext* output = nullptr;
    bool headerWritten = false;
};
