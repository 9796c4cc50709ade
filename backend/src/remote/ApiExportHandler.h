#pragma once
#include "remote/AppContext.h"

#include <Poco/Net/HTTPRequestHandler.h>

#include <string>

// Whether `text` ends with `suffix`, byte for byte.
bool endsWith(const std::string& text, const char* suffix);

// GET /api/export ?sourcePath=<segment>&startSecs=<s>&endSecs=<s>: a stretch of one
// recorded segment as a download in the segment's own format (clip.ts, clip.mp3, clip.mp2,
// clip.ogg or export.wav), cut by the archive manager. The clip is planned before the
// answer starts, so a selection that cannot be cut is refused with the cutter's text and a
// clip that is sent carries its exact length; a body that falls short closes the connection,
// so the browser marks the download failed. Created per request by the router behind the
// login gate; runs on the HTTP pool thread, keeps nothing between requests, and uses the
// context's archive manager and settings store (either may be null).
class ApiExportHandler : public Poco::Net::HTTPRequestHandler {
public:
    explicit ApiExportHandler(const AppContext& context);
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

private:
    AppContext ctx;
};
