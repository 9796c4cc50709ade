// The two ends of bench_datagram_ingest.sh:
//   send FILE GROUP PORT MBIT SECONDS  loops a transport-stream file to a group (out through
//       lo) in 1316-byte datagrams, paced at MBIT Mbit/s; the continuity counters are
//       rewritten as one endless stream, so every gap at the receiver is a lost datagram.
//   read URL                           the stream reader on the address, its main FIFO
//       drained byte-wise as the stream receiver does, until SIGTERM; then prints the bytes
//       received and the continuity errors seen.
#include "streams/StreamAddress.h"
#include "streams/StreamReader.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t kPacket = 188;
// Seven whole packets, 1316 bytes, so no packet is ever split between two datagrams.
constexpr size_t kDatagram = 7 * kPacket;

// Set by the signal handler and polled by the loops of both modes, so a signal ends the loop and
// the totals are still printed.
std::atomic<bool> stopRequested{false};

void onSignal(int)
{
    stopRequested = true;
}

int pidOf(const uint8_t* packet)
{
    // The PID is 13 bits: the low five of byte 1, then byte 2. Bytes 0x41 0x00 give 0x100; the
    // mask drops the flag bits above.
    return (packet[1] & 0x1F) << 8 | packet[2];
}

bool hasPayload(const uint8_t* packet)
{
    // The continuity counter advances only on packets that carry a payload, so sender and reader
    // both skip the others.
    return (packet[3] & 0x10) != 0;
}

int send(const char* file, const char* group, int port, double mbit, double seconds)
{
    std::ifstream in(file, std::ios::binary);
    std::vector<uint8_t> ts((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Cut to whole datagrams, so the copy below never runs past the end and the offset wraps
    // exactly to 0. A file of 3000 bytes keeps 2632; an unreadable one ends up empty and is
    // refused.
    ts.resize(ts.size() / kDatagram * kDatagram);
    if (ts.empty()) {
        std::fprintf(stderr, "send: %s holds no transport stream\n", file);
        return 2;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    in_addr lo{};
    lo.s_addr = ::inet_addr("127.0.0.1");
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof lo);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = ::inet_addr(group);

    // The next counter value for each PID; a PID seen for the first time starts at 0.
    std::map<int, uint8_t> counters;
    const double bytesPerSecond = mbit * 1e6 / 8;
    const auto start = std::chrono::steady_clock::now();
    uint64_t sent = 0;
    size_t offset = 0;
    uint8_t datagram[kDatagram];
    while (!stopRequested) {
        // Due time follows from the bytes already sent: at 10 Mbit/s a datagram is due about every
        // 1.05 ms. When the loop is late it does not sleep, and so catches up.
        const auto due = start + std::chrono::duration<double>(static_cast<double>(sent) / bytesPerSecond);
        const auto now = std::chrono::steady_clock::now();
        if (now - start >= std::chrono::duration<double>(seconds))
            break;
        if (due > now)
            std::this_thread::sleep_until(due);
        std::memcpy(datagram, ts.data() + offset, kDatagram);
        offset = (offset + kDatagram) % ts.size();
        for (size_t at = 0; at < kDatagram; at += kPacket) {
            uint8_t* packet = datagram + at;
            // PID 0x1FFF marks null packets, whose counter carries no meaning.
            if (pidOf(packet) == 0x1FFF || !hasPayload(packet))
                continue;
            uint8_t& cc = counters[pidOf(packet)];
            // Only the low four bits are the counter; the high four hold the scrambling and
            // adaptation flags and must stay.
            packet[3] = static_cast<uint8_t>((packet[3] & 0xF0) | cc);
            cc = (cc + 1) & 0x0F;
        }
        ::sendto(fd, datagram, kDatagram, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        sent += kDatagram;
    }
    std::printf("sent %llu bytes\n", static_cast<unsigned long long>(sent));
    return 0;
}

int read(const char* url)
{
    StreamReader reader("bench", parseStreamAddress(url));
    reader.start();
    std::map<int, int> last;
    uint64_t received = 0;
    uint64_t errors = 0;
    std::vector<uint8_t> buffer(65536);
    std::vector<uint8_t> carry; // a packet cut between two reads
    while (!stopRequested) {
        const uint64_t got = reader.mainFifo().read(buffer.data(), buffer.size());
        received += got;
        carry.insert(carry.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got));
        size_t at = 0;
        // Takes whole packets only. From 65536 bytes it checks 348 packets and leaves 112 bytes in
        // the carry for the next read.
        for (; at + kPacket <= carry.size(); at += kPacket) {
            const uint8_t* packet = carry.data() + at;
            if (packet[0] != 0x47 || pidOf(packet) == 0x1FFF || !hasPayload(packet))
                continue;
            const int cc = packet[3] & 0x0F;
            const auto it = last.find(pidOf(packet));
            // The first packet of a PID only sets the starting point. After 15 the counter must be
            // 0; 13 followed by 15 is one error, and a gap counts once however many packets it
            // swallowed.
            if (it != last.end() && cc != ((it->second + 1) & 0x0F))
                ++errors;
            last[pidOf(packet)] = cc;
        }
        carry.erase(carry.begin(), carry.begin() + static_cast<std::ptrdiff_t>(at));
    }
    reader.stop();
    std::printf("received %llu bytes, %llu continuity errors\n", static_cast<unsigned long long>(received),
                static_cast<unsigned long long>(errors));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // Installed before either mode starts, so a signal during the run ends it through the loop's
    // own exit.
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    if (argc == 7 && std::strcmp(argv[1], "send") == 0)
        return send(argv[2], argv[3], std::atoi(argv[4]), std::atof(argv[5]), std::atof(argv[6]));
    if (argc == 3 && std::strcmp(argv[1], "read") == 0)
        return read(argv[2]);
    std::fprintf(stderr, "usage: %s send FILE GROUP PORT MBIT SECONDS | read URL\n", argv[0]);
    return 2;
}
