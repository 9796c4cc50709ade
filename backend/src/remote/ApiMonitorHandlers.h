#pragma once
#include "remote/AppContext.h"

#include <Poco/Net/HTTPRequestHandler.h>

// /api/recording/monitor: GET shows the channel played on the server's monitor output, POST
// {"channelId", "active"} selects or deselects it; other methods get 405. Answers are JSON.
class ApiRecordingMonitorHandler : public Poco::Net::HTTPRequestHandler {
public:
    explicit ApiRecordingMonitorHandler(const AppContext& context);
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

private:
    AppContext ctx;
};

// /api/recording/monitor/audio?ch=<id>[&raw=1]: one channel live, as an endless WAV stream of
// 16-bit stereo at the channel's rate (or the bare samples), with 0.5 s of silence whenever
// half a second passes without a block. Holds its pool thread while the client listens; the
// router admits it among the web port's long answers. A change of the channel's rate ends
// the stream (the header's rate would no longer hold).
class ApiRecordingMonitorAudioHandler : public Poco::Net::HTTPRequestHandler {
public:
    explicit ApiRecordingMonitorAudioHandler(const AppContext& context);
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

private:
    AppContext ctx;
};
