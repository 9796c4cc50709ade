#include "kit/VlcRtspServer.h"

#include "kit/Wait.h"

#include <Poco/Net/StreamSocket.h>
#include <vlc/vlc.h>

#include <stdexcept>
#include <vector>

namespace kit {

VlcRtspServer::VlcRtspServer(const std::string& tsFile, uint16_t p, const std::string& user,
                             const std::string& password)
    : port(p)
{
    std::vector<std::string> options = {"--quiet", "--no-xlib"};
    if (!user.empty()) {
        options.push_back("--sout-rtsp-user=" + user);
        options.push_back("--sout-rtsp-pwd=" + password);
    }
    std::vector<const char*> argv;
    for (const auto& o : options)
        argv.push_back(o.c_str());
    instance = libvlc_new(static_cast<int>(argv.size()), argv.data());
    if (!instance)
        throw std::runtime_error("libVLC could not make the RTSP test server");
    libvlc_media_t* media = libvlc_media_new_path(instance, tsFile.c_str());
    const std::string sout = ":sout=#rtp{sdp=rtsp://127.0.0.1:" + std::to_string(port) + "/x}";
    for (const std::string& o : {sout, std::string(":sout-keep"), std::string(":input-repeat=65535")})
        libvlc_media_add_option(media, o.c_str());
    player = libvlc_media_player_new_from_media(media);
    libvlc_media_release(media);
    if (!player || libvlc_media_player_play(player) != 0) {
        release();
        throw std::runtime_error("libVLC could not start the RTSP test server");
    }
    // The stream output opens its port a moment after play.
    const bool listening = waitUntil(
        [this] {
            try {
                Poco::Net::StreamSocket probe(Poco::Net::SocketAddress("127.0.0.1", port));
                return true;
            } catch (const Poco::Exception&) {
                return false;
            }
        },
        std::chrono::seconds(10), std::chrono::milliseconds(50));
    if (!listening) {
        release();
        throw std::runtime_error("libVLC's RTSP test server does not listen on port " + std::to_string(port));
    }
}

VlcRtspServer::~VlcRtspServer()
{
    release();
}

void VlcRtspServer::release()
{
    if (player) {
        libvlc_media_player_stop(player);
        libvlc_media_player_release(player);
        player = nullptr;
    }
    if (instance) {
        libvlc_release(instance);
        instance = nullptr;
    }
}

std::string VlcRtspServer::url(const std::string& login) const
{
    return "rtsp://" + (login.empty() ? std::string() : login + "@") + "127.0.0.1:" + std::to_string(port) + "/x";
}

} // namespace kit
