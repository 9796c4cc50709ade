/*
 * Runs libVLC as an RTSP server inside the test process and returns from the constructor once the
 * stream can be described to a client. The constructor starts playback into a stream output, then
 * polls describes, which acts as a small RTSP client over a plain socket. Failures after the
 * instance exists go through release before the exception, because a throwing constructor does not
 * run the destructor.
 */
#include "kit/VlcRtspServer.h"

#include "kit/Priority.h"
#include "kit/Wait.h"

#include <Poco/Net/HTTPBasicCredentials.h>
#include <Poco/Net/HTTPRequest.h>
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
    // These pointers refer into options, which must not change from here on.
    std::vector<const char*> argv;
    for (const auto& o : options)
        argv.push_back(o.c_str());
    // libVLC's threads (made by the instance and the playback) take this thread's niceness.
    const ThreadsAboveTheProgram raised;
    instance = libvlc_new(static_cast<int>(argv.size()), argv.data());
    if (!instance)
        throw std::runtime_error("libVLC could not make the RTSP test server");
    libvlc_media_t* media = libvlc_media_new_path(instance, tsFile.c_str());
    const std::string sout = ":sout=#rtp{sdp=rtsp://127.0.0.1:" + std::to_string(port) + "/x}";
    for (const std::string& o : {sout, std::string(":sout-keep"), std::string(":input-repeat=65535")})
        libvlc_media_add_option(media, o.c_str());
    player = libvlc_media_player_new_from_media(media);
    // The player holds its own reference to the media.
    libvlc_media_release(media);
    if (!player || libvlc_media_player_play(player) != 0) {
        release();
        throw std::runtime_error("libVLC could not start the RTSP test server");
    }
    // The stream output opens its port a moment after play, and describes the stream only once
    // its input has found the streams (a client that comes between is refused): ready is a
    // DESCRIBE answered with a media line.
    std::string authorization;
    if (!user.empty()) {
        // A throwaway HTTP request, used to have Poco form the Basic login header, which RTSP
        // shares with HTTP.
        Poco::Net::HTTPRequest login;
        Poco::Net::HTTPBasicCredentials(user, password).authenticate(login);
        authorization = "Authorization: " + login.get("Authorization") + "\r\n";
    }
    // An attempt can itself block for up to a second per read, so the ten seconds may be overrun a
    // little.
    const bool ready = waitUntil([&] { return describes(authorization); }, std::chrono::seconds(10),
                                 std::chrono::milliseconds(50));
    if (!ready) {
        release();
        throw std::runtime_error("libVLC's RTSP test server does not describe its stream on port "
                                 + std::to_string(port));
    }
}

bool VlcRtspServer::describes(const std::string& authorization) const
{
    try {
        Poco::Net::StreamSocket socket(Poco::Net::SocketAddress("127.0.0.1", port));
        socket.setReceiveTimeout(Poco::Timespan(1, 0));
        const std::string request = "DESCRIBE " + url() + " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n"
                                    + authorization + "\r\n";
        socket.sendBytes(request.data(), static_cast<int>(request.size()));
        std::string answer;
        char buffer[2048];
        // Stops at the media line rather than at end of stream, since a server may keep the
        // connection open; the size limit bounds an answer that has none.
        while (answer.find("\nm=") == std::string::npos && answer.size() < 65536) {
            const int n = socket.receiveBytes(buffer, sizeof buffer);
            if (n <= 0)
                break;
            answer.append(buffer, static_cast<std::size_t>(n));
        }
        return answer.rfind("RTSP/1.0 200", 0) == 0 && answer.find("\nm=") != std::string::npos;
    } catch (const Poco::Exception&) {
        // A refused connection or a read time-out lands here and means not ready yet, so the
        // constructor polls again.
        return false;
    }
}

VlcRtspServer::~VlcRtspServer()
{
    release();
}

void VlcRtspServer::release()
{
    if (player) {
        // Playback is stopped before the player goes, and the player goes before its instance.
        // With the pointers cleared, a second call does nothing.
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
    // The login is inserted as given, without percent-encoding.
    return "rtsp://" + (login.empty() ? std::string() : login + "@") + "127.0.0.1:" + std::to_string(port) + "/x";
}

} // namespace kit
