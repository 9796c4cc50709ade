#pragma once
#include <atomic>

// Sessions of the WebSocket control port that hold a slot, process-wide; at most
// wsSessionLimit at once.
extern std::atomic<int> wsSessionCount;
constexpr int wsSessionLimit = 8;

// A session's slot, on its handler's stack: taken by take() just before the handshake and
// given back by the destructor, however the session ends. One thread.
class WsSessionSlot {
public:
    WsSessionSlot() = default;
    ~WsSessionSlot();
    WsSessionSlot(const WsSessionSlot&) = delete;
    WsSessionSlot& operator=(const WsSessionSlot&) = delete;

    // False (and nothing held) when wsSessionLimit sessions hold a slot already.
    bool take();

private:
    bool taken = false;
};
