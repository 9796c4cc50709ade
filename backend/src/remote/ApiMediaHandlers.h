#pragma once
#include "remote/AppContext.h"

#include <Poco/Net/HTTPRequestHandler.h>

// The segment download and the waveform data of the web port. Each handler serves one
// request on its pool thread, answers every method alike, keeps nothing between requests
// and uses only the context's archive manager (it may be null: nothing is served).
// Failures are answered as plain text without a content type.

// /api/audio/segment, /api/video/segment, /api/media/segment ?path=<file>: a segment of the
// archive (ArchiveManager::isArchiveFile), whole or as one byte range, streamed in pieces of
// 64 KiB.
class ApiAudioSegmentHandler : public Poco::Net::HTTPRequestHandler {
public:
    explicit ApiAudioSegmentHandler(const AppContext& context);
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

private:
    AppContext ctx;
};

// /api/audio/waveform, /api/waveform ?path=<segment>: the segment's waveform side file, or
// the side file of the WAV segment of the same name, built from that WAV when it is missing.
class ApiAudioWaveformHandler : public Poco::Net::HTTPRequestHandler {
public:
    explicit ApiAudioWaveformHandler(const AppContext& context);
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

private:
    AppContext ctx;
};
