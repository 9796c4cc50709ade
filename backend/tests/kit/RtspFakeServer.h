#pragma once
#include "kit/Process.h"
#include "kit/TempDir.h"

#include <memory>
#include <string>

namespace kit {

// The RTSP server of rtsp_server.py, in a child process on 127.0.0.1 and a port of its own:
// serves a transport-stream file as RTP/MP2T at a byte rate, and can refuse a login, close
// the session, play nothing or refuse TCP transport, as a real server would.
class RtspFakeServer {
public:
    struct Options {
        std::string mode = "play"; // play, close, silent, udp-only
        double closeAfterSeconds = 2.0;
        std::string user;          // with a password: the login that the server asks for
        std::string password;
    };

    // Throws std::runtime_error when the server does not come up.
    RtspFakeServer(const std::string& tsFile, double bytesPerSecond, const Options& options);

    // Why the server cannot run here (no /usr/bin/python3); empty when it can.
    static std::string unavailableReason();
    // rtsp://[login@]127.0.0.1:<port>/live
    std::string url(const std::string& login = "") const;
    uint16_t port() const { return listening; }

private:
    TempDir dir;
    std::unique_ptr<Process> process;
    uint16_t listening = 0;
};

} // namespace kit
