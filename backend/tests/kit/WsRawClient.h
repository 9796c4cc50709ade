#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <string>

namespace kit {

// A WebSocket client written byte by byte on a plain TCP socket, so that tests can send
// what a library would refuse to: any upgrade head, any opcode, an empty frame, a frame in
// two parts with a pause between. Frames it sends are masked, as a client's must be. One
// thread.
class WsRawClient {
public:
    struct Frame {
        int opcode = -1; // -1: the connection ended (or the wait ran out) before a frame came
        std::string payload;
        // For a close frame: its status code (0 when it carried none).
        int closeCode() const;
    };

    WsRawClient(std::uint16_t port, const std::string& localAddress = "127.0.0.1");
    ~WsRawClient();
    WsRawClient(const WsRawClient&) = delete;
    WsRawClient& operator=(const WsRawClient&) = delete;

    // Sends a GET of `target` with the upgrade headers of version 13 and a key, then
    // `headers` (an empty value removes a default header), and reads the answer's head.
    // Returns its status; headers() has its headers, lower-cased names.
    int upgrade(const std::string& target = "/", const std::map<std::string, std::string>& headers = {});
    const std::map<std::string, std::string>& headers() const { return answerHeaders; }

    // Sends one frame; with `pause`, its first half, the pause, then the rest.
    // Or-ed with an opcode: the frame is not the message's last (its FIN bit is clear).
    static constexpr int kNotFinal = 0x100;
    void send(int opcode, const std::string& payload, std::chrono::milliseconds pause = std::chrono::milliseconds(0));
    void sendText(const std::string& text) { send(1, text); }
    // The next frame from the server, waiting at most `timeout`.
    Frame receive(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // A text frame with `text` and the text of the answer (empty when none came).
    std::string ask(const std::string& text);

private:
    bool readExactly(char* into, std::size_t count, std::chrono::steady_clock::time_point deadline);

    int fd = -1;
    std::map<std::string, std::string> answerHeaders;
};

} // namespace kit
