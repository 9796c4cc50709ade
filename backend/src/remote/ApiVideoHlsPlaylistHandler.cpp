/*
 * Answers a GET with the playlist of one recorded segment. The path comes from the query, the
 * archive opens the file, and its size, taken once, bounds both the keyframe scan and the segments
 * built from it. Requests that fail a check are answered before the shared keyframe index is
 * touched.
 */
#include "remote/ApiVideoHlsPlaylistHandler.h"

#include "archive/ArchiveManager.h"
#include "archive/HlsPlaylist.h"
#include "archive/TsKeyframeIndex.h"
#include "core/ArchiveLayout.h"
#include "core/TsPacket.h"
#include "remote/ApiFrame.h"
#include "remote/MediaCaching.h"
#include "remote/MediaAddress.h"

#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>

#include <chrono>

using Poco::Net::HTTPResponse;

ApiVideoHlsPlaylistHandler::ApiVideoHlsPlaylistHandler(const AppContext& context)
    : ctx(context)
{
}

void ApiVideoHlsPlaylistHandler::handleRequest(Poco::Net::HTTPServerRequest& request,
                                               Poco::Net::HTTPServerResponse& response)
{
    if (request.getMethod() != Poco::Net::HTTPRequest::HTTP_GET) {
        response.setStatusAndReason(HTTPResponse::HTTP_METHOD_NOT_ALLOWED);
        response.setContentLength(0);
        response.send();
        return;
    }
    std::map<std::string, std::string> query;
    std::string error;
    if (!readQueryParameters(request, query, error))
        return sendPlainText(response, HTTPResponse::HTTP_BAD_REQUEST, "Invalid parameters");
    const MediaAddress address = mediaAddressOf(query, "path", ctx.settings);
    // A reference into `address`, which must therefore live as long as `path` is used.
    const std::string& path = address.path;
    if (path.empty())
        return sendPlainText(response, HTTPResponse::HTTP_BAD_REQUEST, "Missing path");
    // Scanned through the one descriptor the archive opened, never by the name again.
    const platform::ReadOnlyFile file =
        ctx.archiveManager ? ctx.archiveManager->openArchiveFile(path, ArchiveFileName::Segment) : platform::ReadOnlyFile();
    // Without an archive manager the file is a default-constructed one, so that case and a failed
    // open are both decided by this test.
    if (!file.isOpen())
        return sendPlainText(response, HTTPResponse::HTTP_NOT_FOUND, "Segment not found");
    // Read once, since a recording may grow meanwhile: the index and the last byte range must
    // agree on the same end.
    const std::uint64_t size = file.size();
    // Less than one packet cannot hold a keyframe; a file of exactly one packet passes.
    if (size < tspacket::size)
        return sendPlainText(response, HTTPResponse::HTTP_NOT_FOUND, "File is empty");

    const std::vector<TsKeyframe> keyframes = TsKeyframeIndex::shared().refresh(path, size, file.readPath());
    // The clock's own tick differs between platforms, hence the explicit conversion to
    // nanoseconds.
    const bool growing =
        MediaCaching::of(file, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::system_clock::now().time_since_epoch()).count())
            .growing;
    const std::string playlist = hlsPlaylistText(buildHlsSegments(keyframes, size, path), address.query(), growing);
    response.setStatusAndReason(HTTPResponse::HTTP_OK);
    response.setContentType("application/vnd.apple.mpegurl; charset=utf-8");
    // The playlist of a growing segment gets longer, so a stored copy has to be checked again
    // before it is reused.
    response.set("Cache-Control", "no-cache, must-revalidate");
    response.set("Cross-Origin-Resource-Policy", "same-origin");
    response.sendBuffer(playlist.data(), playlist.size());
}
