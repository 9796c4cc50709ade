#pragma once
#include "streams/HttpGet.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

class OwnPortGuard;

// Accepts a preview fetch only on the channel's own host and port, over http or https and
// without user information; on refusal `reason` says why (for the log, never the client).
bool checkUpstreamUrl(const std::string& target, const std::string& channelUrl, std::string& reason);

// The stream preview's one GET of a channel's host: redirects not followed, the time-out
// covering the connection and the answer's header. A channel address naming one of the
// logger's own ports on this machine is never fetched: the fetch would reach the API as a
// local client. One object per fetch, on the request's thread.
class UpstreamClient {
public:
    // Thrown by readPlaylist for a playlist over the cap.
    struct PlaylistTooLarge {};

    // How a copy from the host ended.
    struct Copied {
        std::uint64_t bytes = 0;
        bool complete = false; // the host ended its body
    };

    static constexpr std::size_t kPlaylistCap = 4194304;

    // Why the preview may not fetch `url` at all (another scheme: rtsp and udp hosts would get
    // an HTTP request; or a login), or empty when it may. Throws for an unparseable address.
    static std::string fetchProblem(const std::string& url);

    // Connects and reads the answer's header; throws the framework's exceptions, and a
    // runtime_error for an address on the logger's own ports.
    UpstreamClient(const std::string& url, const char* userAgent, std::chrono::milliseconds timeout,
                   const OwnPortGuard& guard);

    const Poco::Net::HTTPResponse& answer() const { return *response; }

    // The rest of the body read whole after `start` (what was read of it already), at most
    // kPlaylistCap bytes in all (PlaylistTooLarge beyond). A host that stops sending before
    // the end is a failure, not a short playlist.
    std::string readPlaylist(std::string start = {});

    // Reads the body's first bytes onto `head` until `enough` says they tell what the answer
    // is, the body ends or `deadline` passes; true when no more bytes will come.
    bool readHead(std::vector<std::uint8_t>& head, const std::function<bool()>& enough,
                  std::chrono::steady_clock::time_point deadline);

    // Copies the body to the client in reads of 8 KiB, each flushed at once. Reads wait at
    // most `step`, so the shutdown flag and the client are looked at that often; `noDataLimit`
    // without a byte from the host ends the copy.
    Copied copyTo(std::ostream& out, std::chrono::milliseconds step, std::chrono::milliseconds noDataLimit);

private:
    HttpGet get;
    const Poco::Net::HTTPResponse* response = nullptr;
};
