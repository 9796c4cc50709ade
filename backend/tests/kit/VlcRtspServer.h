#pragma once
#include <cstdint>
#include <string>

struct libvlc_instance_t;
struct libvlc_media_player_t;

namespace kit {

// An RTSP server made of libVLC's stream output (#rtp with its built-in RTSP server) in
// this process, serving a transport-stream file in a loop at its real rate. It offers only
// UDP transport; with a user and a password it asks for that login. Describing its stream
// when made.
class VlcRtspServer {
public:
    // Throws std::runtime_error when libVLC cannot start it.
    VlcRtspServer(const std::string& tsFile, uint16_t port, const std::string& user = "",
                  const std::string& password = "");
    ~VlcRtspServer();
    VlcRtspServer(const VlcRtspServer&) = delete;
    VlcRtspServer& operator=(const VlcRtspServer&) = delete;

    // rtsp://[login@]127.0.0.1:<port>/x
    std::string url(const std::string& login = "") const;

private:
    void release();
    // A DESCRIBE (with the Authorization line given, or none) is answered 200 with a media line.
    bool describes(const std::string& authorization) const;

    uint16_t port;
    libvlc_instance_t* instance = nullptr;
    libvlc_media_player_t* player = nullptr;
};

} // namespace kit
