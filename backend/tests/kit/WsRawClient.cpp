/*
 * Speaks HTTP and WebSocket by hand over a blocking IPv4 socket to a server on 127.0.0.1. The
 * constructor connects, upgrade() does the handshake, and send() and receive() then exchange
 * frames on the same descriptor. Reading goes through readExactly(), which takes a deadline rather
 * than a time-out, so a server that trickles bytes cannot stretch the wait. No bytes are kept
 * between calls: a read takes what it needs and leaves the rest in the socket.
 */
#include "kit/WsRawClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace kit {

int WsRawClient::Frame::closeCode() const
{
    // The code is the payload's first two bytes, high byte first: 0x03 0xE8 gives 3 * 256 + 232 =
    // 1000. Without the unsigned casts a byte such as 0xE8 could be sign-extended and spoil the
    // result.
    if (opcode != 8 || payload.size() < 2)
        return 0;
    return (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]);
}

WsRawClient::WsRawClient(std::uint16_t port, const std::string& localAddress)
{
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("socket failed");
    sockaddr_in local {};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, localAddress.c_str(), &local.sin_addr);
    sockaddr_in remote {};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    // The local port stays 0, so the kernel picks one; the bind only fixes the source address the
    // server sees. The destructor does not run when a constructor throws, hence the close here.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0
        || ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot connect to port " + std::to_string(port));
    }
}

WsRawClient::~WsRawClient()
{
    ::close(fd);
}

int WsRawClient::upgrade(const std::string& target, const std::map<std::string, std::string>& headers)
{
    std::map<std::string, std::string> all = {{"Host", "127.0.0.1"},
                                              {"Upgrade", "websocket"},
                                              {"Connection", "Upgrade"},
                                              {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                              {"Sec-WebSocket-Version", "13"}};
    // Names match by exact case: "host" would add a second header beside "Host", not replace it.
    for (const auto& [name, value] : headers)
        all[name] = value;
    std::string head = "GET " + target + " HTTP/1.1\r\n";
    for (const auto& [name, value] : all)
        if (!value.empty())
            head += name + ": " + value + "\r\n";
    head += "\r\n";
    if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size()))
        return -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::string answer;
    std::size_t end = std::string::npos;
    // Read one byte at a time, so that a frame sent right behind the head stays in the socket for
    // receive().
    while ((end = answer.find("\r\n\r\n")) == std::string::npos) {
        char c = 0;
        if (!readExactly(&c, 1, deadline))
            return -1;
        answer += c;
    }
    answerHeaders.clear();
    // Starts behind the status line. The last header's line ends at `end`, which moves lineStart
    // past it and ends the loop.
    std::size_t lineStart = answer.find("\r\n") + 2;
    while (lineStart < end) {
        const std::size_t lineEnd = answer.find("\r\n", lineStart);
        const std::string line = answer.substr(lineStart, lineEnd - lineStart);
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
            answerHeaders[name] = line.substr(line.find_first_not_of(' ', colon + 1));
        }
        lineStart = lineEnd + 2;
    }
    // "HTTP/1.1 NNN reason": the status and its reason phrase.
    answerHeaders[":reason"] = answer.size() > 13 ? answer.substr(13, answer.find("\r\n") - 13) : "";
    // The status starts at offset 9, behind "HTTP/1.1 ", and atoi stops at the space after it.
    return answer.size() > 12 ? std::atoi(answer.c_str() + 9) : -1;
}

void WsRawClient::send(int opcode, const std::string& payload, std::chrono::milliseconds pause)
{
    std::string frame;
    // 0x80 is the FIN bit: opcode 1 gives 0x81, and 1 | kNotFinal gives 0x01.
    frame += static_cast<char>(((opcode & kNotFinal) ? 0 : 0x80) | (opcode & 0x0F));
    // Here 0x80 marks the frame as masked. A length of 126 or more goes into two further bytes,
    // high byte first: 300 becomes 0x01 0x2C.
    if (payload.size() < 126) {
        frame += static_cast<char>(0x80 | payload.size());
    } else {
        frame += static_cast<char>(0x80 | 126);
        frame += static_cast<char>(payload.size() >> 8);
        frame += static_cast<char>(payload.size() & 0xff);
    }
    const char mask[4] = {0x37, 0x1a, 0x5c, 0x09};
    frame.append(mask, 4);
    for (std::size_t i = 0; i < payload.size(); ++i)
        frame += static_cast<char>(payload[i] ^ mask[i % 4]);
    // The cut can fall inside the frame's head: an empty masked frame has 6 bytes and is split
    // after the third, within the mask key.
    const std::size_t first = pause.count() > 0 ? frame.size() / 2 : frame.size();
    ::send(fd, frame.data(), first, MSG_NOSIGNAL);
    if (first < frame.size()) {
        std::this_thread::sleep_for(pause);
        ::send(fd, frame.data() + first, frame.size() - first, MSG_NOSIGNAL);
    }
}

WsRawClient::Frame WsRawClient::receive(std::chrono::milliseconds timeout)
{
    // One deadline covers the head, the extended length and the payload together. The frame is
    // filled in only once all have arrived, so an early return leaves opcode at -1.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    Frame frame;
    unsigned char head[2];
    if (!readExactly(reinterpret_cast<char*>(head), 2, deadline))
        return frame;
    std::size_t length = head[1] & 0x7f;
    if (length == 126) {
        unsigned char extended[2];
        if (!readExactly(reinterpret_cast<char*>(extended), 2, deadline))
            return frame;
        length = (extended[0] << 8) | extended[1];
    }
    std::string payload(length, '\0');
    if (length && !readExactly(payload.data(), length, deadline))
        return frame;
    frame.opcode = head[0] & 0x0f;
    frame.payload = std::move(payload);
    return frame;
}

std::string WsRawClient::ask(const std::string& text)
{
    sendText(text);
    const Frame answer = receive();
    return answer.opcode == 1 ? answer.payload : std::string();
}

bool WsRawClient::readExactly(char* into, std::size_t count, std::chrono::steady_clock::time_point deadline)
{
    std::size_t got = 0;
    while (got < count) {
        // Rounded down to whole milliseconds, so less than one left counts as expired. Polling
        // first keeps the blocking recv from waiting beyond the deadline.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p {fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return false;
        const ssize_t n = ::recv(fd, into + got, count - got, 0);
        if (n <= 0)
            return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace kit
