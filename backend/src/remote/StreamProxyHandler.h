#pragma once
#include "remote/AppContext.h"

#include <Poco/Logger.h>
#include <Poco/Net/HTTPRequestHandler.h>

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

class StreamReader;
struct PreviewMedia;

// Timings of the live preview and where it finds a channel's stream reader; the defaults are
// the program's (tests shorten the waits and hand in their own readers).
struct StreamPreviewOptions {
    std::chrono::milliseconds chunkWait{250};     // one wait for a reader's chunk; also the shutdown check
    std::chrono::milliseconds idleLimit{30000};   // a reader preview without a chunk for this long ends
    std::chrono::milliseconds upstreamTimeout{8000}; // connect, send, receive of playlists and segments
    std::chrono::milliseconds directTimeout{60000};  // the same for the host's own stream
    // The channel's running transport reader, or null; by default the audio engine's.
    std::function<std::shared_ptr<StreamReader>(const std::string& channelId)> readerOf;
};

// "/api/stream/<channel>[/<sub-path>]": the live picture and sound of a stream channel for
// the browser. A rewritten HLS playlist, one playlist or segment of the channel's own host
// through "hls/proxy?url=", or the live stream from the channel's running reader (from the
// host itself when none runs) under its own media type, only when it is audio or video. One object per request, on the web port's pool thread;
// the router admits it as a long answer. Logs through "ApiStreamProxyHandler".
class ApiStreamProxyHandler : public Poco::Net::HTTPRequestHandler {
public:
    explicit ApiStreamProxyHandler(const AppContext& context, StreamPreviewOptions options = {});
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

    static Poco::Logger& logger();

private:
    // Refuses what is no media (502 with the reason; null), or begins the answer with the
    // media's own type and the bytes read so far, a transport stream from its first whole packet.
    std::ostream* _beginMedia(const std::string& channelId, const std::string& streamUrl, const PreviewMedia& judged,
                              const std::vector<std::uint8_t>& head, Poco::Net::HTTPServerResponse& response);
    void _refuseNotMedia(const std::string& channelId, const std::string& streamUrl, const std::string& reason,
                         Poco::Net::HTTPServerResponse& response);
    // The channel's own address passes the scheme and login test of a proxied one before it
    // is fetched; otherwise 502 and true.
    bool _refusesChannelUrl(const std::string& channelId, const std::string& streamUrl,
                            Poco::Net::HTTPServerResponse& response);
    void _serveLivePlaylist(const std::string& channelId, const std::string& streamUrl,
                            Poco::Net::HTTPServerResponse& response);
    void _proxyFetch(const std::string& channelId, const std::string& target, Poco::Net::HTTPServerRequest& request,
                     Poco::Net::HTTPServerResponse& response);
    void _serveDirectStream(const std::string& channelId, const std::string& streamUrl,
                            Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response);
    // Both wait for the first bytes, so that the answer carries the stream's own media type
    // (which picks the browser's player), and answer 502 with the reason for anything that
    // is not audio, video or (from the host) a playlist.
    void _serveFromReader(const std::string& channelId, const std::string& streamUrl,
                          std::shared_ptr<StreamReader> reader, Poco::Net::HTTPServerResponse& response);
    void _serveFromHost(const std::string& channelId, const std::string& streamUrl,
                        Poco::Net::HTTPServerResponse& response);

    AppContext ctx;
    StreamPreviewOptions options;
    Poco::Logger& log;
};
