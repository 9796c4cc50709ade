#pragma once
#include "remote/AppContext.h"

#include <Poco/Net/HTTPRequestHandler.h>

// /api/video/hls/playlist.m3u8, /api/hls/playlist.m3u8 ?path=<video segment>: an HLS media
// playlist that cuts a recorded transport stream into byte ranges starting at keyframes,
// each served by the segment download. Runs on its pool thread; the only state that outlives
// a request is the process-wide keyframe index (TsKeyframeIndex::shared), whose lock makes
// playlist requests scan one at a time. Failures are plain text without a content type.
class ApiVideoHlsPlaylistHandler : public Poco::Net::HTTPRequestHandler {
public:
    explicit ApiVideoHlsPlaylistHandler(const AppContext& context);
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

private:
    AppContext ctx;
};
