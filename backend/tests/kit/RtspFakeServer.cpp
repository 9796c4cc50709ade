/*
 * Runs rtsp_server.py as a child process and takes the port from what it prints: the constructor
 * returns only after a "listening <port>" line has been read, and url() builds on that number.
 */
#include "kit/RtspFakeServer.h"

#include "kit/Priority.h"

#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace kit {

namespace {

const char* const kPython = "/usr/bin/python3";

} // namespace

std::string RtspFakeServer::unavailableReason()
{
    return ::access(kPython, X_OK) == 0 ? std::string() : std::string(kPython) + " is not installed (package python3)";
}

RtspFakeServer::RtspFakeServer(const std::string& tsFile, double bytesPerSecond, const Options& options)
{
    // A stream prints a double with up to six significant digits: 2.0 goes out as "2", 1000000 as
    // "1e+06".
    std::ostringstream rate;
    rate << bytesPerSecond;
    std::ostringstream closeAfter;
    closeAfter << options.closeAfterSeconds;
    const std::vector<std::string> args = {std::string(VEXMORA_TESTS_DIR) + "/kit/rtsp_server.py",
                                           "--ts", tsFile, "--rate", rate.str(), "--mode", options.mode,
                                           "--close-after", closeAfter.str(), "--user", options.user,
                                           "--password", options.password};
    process = spawnAboveTheProgram(kPython, args, {}, dir / "server.log");
    if (!process->waitForOutput("listening ", std::chrono::seconds(10)))
        throw std::runtime_error("rtsp_server.py did not start: " + process->output());
    const std::string out = process->output();
    // The 10 skips "listening " itself; stoi stops at the first character that is no digit, so
    // "listening 8554\n" gives 8554.
    listening = static_cast<uint16_t>(std::stoi(out.substr(out.find("listening ") + 10)));
}

std::string RtspFakeServer::url(const std::string& login) const
{
    return "rtsp://" + (login.empty() ? std::string() : login + "@") + "127.0.0.1:" + std::to_string(listening)
        + "/live";
}

} // namespace kit
