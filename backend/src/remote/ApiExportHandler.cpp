#include "remote/ApiExportHandler.h"

#include "archive/ArchiveManager.h"
#include "core/Log.h"
#include "core/TextUtil.h"
#include "remote/ApiFrame.h"
#include "remote/ExportSpanHandlers.h"
#include "remote/MediaAddress.h"
#include "remote/SocketBodyStream.h"

#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerResponse.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <map>

using Poco::Net::HTTPResponse;

namespace {

struct ExportKind {
    const char* ending;
    ClipCut::Kind cut;
    const char* contentType;
    const char* downloadName;
};

// Tried in this order on the lower-cased path.
const ExportKind kKinds[] = {
    {".ts", ClipCut::Kind::Ts, "video/mp2t", "clip.ts"},
    {".mp3", ClipCut::Kind::Mpeg, "audio/mpeg", "clip.mp3"},
    {".mp2", ClipCut::Kind::Mpeg, "audio/mpeg", "clip.mp2"},
    {".ogg", ClipCut::Kind::Ogg, "audio/ogg", "clip.ogg"},
    {".wav", ClipCut::Kind::Wav, "audio/wav", "export.wav"},
};

const char* const kInvalidParameters = "Invalid export parameters";

// A clip of a segment named by its channel is named as the span export of the same stretch
// is: the channel's name, the day and the local times of its start and end. Empty for one
// named by its full path, which gets the kind's own name.
std::string clipFileName(const MediaAddress& source, const ExportKind& kind, SettingsStore* settings,
                         double startSecs, double endSecs)
{
    const auto slash = source.segment.find('/');
    const std::string file = source.segment.substr(slash + 1);
    LocalTimeFields start;
    if (source.channel.empty() || !segmentStartText(source.segment.substr(0, slash), file.substr(0, file.find('.')), start))
        return std::string();
    const UtcOffsetFn offset = localUtcOffset;
    const double from = localToEpoch(offset, start, false);
    return exportFileName(channelDisplayName(settings, source.channel), from + startSecs, from + endSecs, kind.ending + 1,
                          offset);
}

Poco::Logger& apiLogger()
{
    return Poco::Logger::get("Api");
}

// A number as strtod reads it (leading blanks skipped, the rest after the number ignored,
// infinities and NaN as such); an absent one is 0. False for no number at all or one out of
// the range of a double.
bool readSeconds(const std::map<std::string, std::string>& query, const std::string& name, double& seconds)
{
    const auto it = query.find(name);
    if (it == query.end()) {
        seconds = 0;
        return true;
    }
    const char* text = it->second.c_str();
    char* end = nullptr;
    errno = 0;
    seconds = std::strtod(text, &end);
    return end != text && errno != ERANGE;
}

const ExportKind* kindOf(const std::string& lowerPath)
{
    for (const ExportKind& kind : kKinds)
        if (endsWith(lowerPath, kind.ending))
            return &kind;
    return nullptr;
}

std::string failureLine(const std::string& path, double startSecs, double endSecs, const std::string& error)
{
    char times[96];
    std::snprintf(times, sizeof times, " [%f..%f]: ", startSecs, endSecs);
    return "Export failed for " + escapeForLog(path) + times + escapeForLog(error.empty() ? "unknown error" : error);
}

} // namespace

bool endsWith(const std::string& text, const char* suffix)
{
    const std::size_t n = std::strlen(suffix);
    return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

ApiExportHandler::ApiExportHandler(const AppContext& context)
    : ctx(context)
{
}

void ApiExportHandler::handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response)
{
    if (!ctx.archiveManager)
        return sendPlainText(response, HTTPResponse::HTTP_SERVICE_UNAVAILABLE, jsonError("Archive manager not available"));
    if (request.getMethod() != Poco::Net::HTTPRequest::HTTP_GET) {
        response.set("Allow", "GET");
        return sendJson(response, HTTPResponse::HTTP_METHOD_NOT_ALLOWED, jsonError("Use GET /api/export to download a clip"));
    }
    const std::map<std::string, std::string> query = queryParameters(request);
    double startSecs = 0;
    double endSecs = 0;
    if (!readSeconds(query, "startSecs", startSecs) || !readSeconds(query, "endSecs", endSecs))
        return sendPlainText(response, HTTPResponse::HTTP_BAD_REQUEST, kInvalidParameters);
    const MediaAddress source = mediaAddressOf(query, "sourcePath", ctx.settings);
    const std::string& path = source.path;
    if (path.empty() || !(endSecs > startSecs))
        return sendPlainText(response, HTTPResponse::HTTP_BAD_REQUEST, kInvalidParameters);
    // Cut from the one descriptor the archive opened, never by the name again.
    auto segment = std::make_shared<const platform::ReadOnlyFile>(
        ctx.archiveManager->openArchiveFile(path, ArchiveFileName::Segment));
    if (!segment->isOpen())
        return sendPlainText(response, HTTPResponse::HTTP_NOT_FOUND, "Segment not found");
    const std::string lowerPath = lowerAscii(path);
    const ExportKind* kind = kindOf(lowerPath);
    if (!kind) {
        const std::size_t dot = lowerPath.rfind('.');
        const std::string ext = dot == std::string::npos ? "(none)" : lowerPath.substr(dot);
        return sendPlainText(response, HTTPResponse::HTTP_BAD_REQUEST,
                             jsonError("Cannot trim a '" + ext
                                       + "' segment; export supports .wav, .mp3, .mp2, .ogg and .ts"));
    }

    // Planned before the answer starts: a stretch that cannot be cut is the client's error,
    // not an empty download under 200.
    ClipCut clip = ctx.archiveManager->clip(kind->cut, path, std::move(segment));
    std::string error;
    if (!clip.plan(startSecs, endSecs, &error)) {
        LOG_ERROR(apiLogger(), failureLine(path, startSecs, endSecs, error));
        return sendPlainText(response, HTTPResponse::HTTP_BAD_REQUEST, error);
    }
    response.setStatusAndReason(HTTPResponse::HTTP_OK);
    response.setContentType(kind->contentType);
    const std::string named = clipFileName(source, *kind, ctx.settings, startSecs, endSecs);
    response.set("Content-Disposition", named.empty() ? "attachment; filename=\"" + std::string(kind->downloadName) + "\""
                                                      : contentDisposition(named));
    response.setContentLength64(static_cast<Poco::Int64>(clip.size()));
    response.send().flush();

    limitStalledWrites(request);
    Poco::Net::StreamSocket& socket = dynamic_cast<Poco::Net::HTTPServerRequestImpl&>(request).socket();
    SocketBodyStream body(socket);
    if (clip.write(body, &error) && body.flush())
        return;
    // The announced length was not reached.
    endConnectionEarly(request);
    if (!body)
        LOG_DEBUG(apiLogger(), "Export of " + escapeForLog(path) + " ended early: the client closed the connection");
    else
        LOG_ERROR(apiLogger(), failureLine(path, startSecs, endSecs, error));
}
