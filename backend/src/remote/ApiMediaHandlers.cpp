#include "remote/ApiMediaHandlers.h"

#include "archive/ArchiveManager.h"
#include "core/ArchiveLayout.h"
#include "core/TsPacket.h"
#include "platform/ReadOnlyFile.h"
#include "remote/ApiFrame.h"
#include "remote/MediaCaching.h"
#include "remote/MediaAddress.h"
#include "remote/MediaRange.h"

#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/StreamSocket.h>

#include <chrono>

using Poco::Net::HTTPResponse;

namespace {

std::int64_t nowNanos()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Sends the headers, then up to `count` bytes of the file from `offset` straight from the
// file to the connection; never more than announced, even while the file grows. A body cut
// short (a file that shrank, a client that left, or one that took nothing for as long as the
// server's socket time-out, which the framework applies to receiving only) closes the
// connection, so the client sees the answer end early instead of waiting on a
// kept-alive connection for bytes that never come. A HEAD answer carries no body (the
// framework's own stream would have dropped it).
void sendFileBody(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                  const platform::ReadOnlyFile& file, std::uint64_t offset, std::uint64_t count)
{
    response.send().flush();
    if (request.getMethod() == Poco::Net::HTTPRequest::HTTP_HEAD)
        return;
    Poco::Net::StreamSocket& socket = dynamic_cast<Poco::Net::HTTPServerRequestImpl&>(request).socket();
    const int stallTimeoutMs = static_cast<int>(socket.getReceiveTimeout().totalMilliseconds());
    if (file.sendTo(socket.impl()->sockfd(), offset, count, stallTimeoutMs) < count)
        endConnectionEarly(request);
}

// Where a transport stream's first packet starts within its first packet's length: a sync
// byte that the next packet (or the end of the file) confirms, or 0 when there is none (a
// recorder may leave junk before it).
std::uint64_t firstTsPacket(const platform::ReadOnlyFile& file)
{
    std::uint8_t head[2 * tspacket::size];
    const std::size_t got = file.readAt(0, reinterpret_cast<char*>(head), sizeof head);
    const auto pastEnd = got < sizeof head ? tspacket::PastEnd::Ends : tspacket::PastEnd::Refutes;
    const std::size_t start = tspacket::findStart(head, got, 0, 1, pastEnd);
    return start < got && start < tspacket::size ? start : 0;
}

} // namespace

ApiAudioSegmentHandler::ApiAudioSegmentHandler(const AppContext& context)
    : ctx(context)
{
}

void ApiAudioSegmentHandler::handleRequest(Poco::Net::HTTPServerRequest& request,
                                           Poco::Net::HTTPServerResponse& response)
{
    const std::string path = mediaAddressOf(queryParameters(request), "path", ctx.settings).path;
    if (path.empty())
        return sendPlainText(response, HTTPResponse::HTTP_BAD_REQUEST, "Missing path parameter");
    // Served from the one descriptor the archive opened, never by the name again.
    const platform::ReadOnlyFile file =
        ctx.archiveManager ? ctx.archiveManager->openArchiveFile(path, ArchiveFileName::Segment) : platform::ReadOnlyFile();
    if (!file.isOpen())
        return sendPlainText(response, HTTPResponse::HTTP_NOT_FOUND, "Audio file not found");
    const std::uint64_t size = file.size();
    if (answerIfNotModified(request, response, MediaCaching::of(file, nowNanos())))
        return;

    std::optional<std::string> rangeHeader;
    if (request.has("Range"))
        rangeHeader = request.get("Range");
    MediaRange range = evaluateMediaRange(rangeHeader, size);
    if (range.kind == MediaRange::Kind::Unsatisfiable) {
        response.setStatusAndReason(HTTPResponse::HTTP_REQUESTED_RANGE_NOT_SATISFIABLE);
        response.set("Content-Range", range.contentRange());
        response.send();
        return;
    }

    const std::string ext = pathExtension(path);
    if (range.kind == MediaRange::Kind::Whole && ext == "ts" && size > tspacket::size)
        range.start = firstTsPacket(file);
    response.setContentType(mediaContentType(ext));
    response.set("Accept-Ranges", "bytes");
    response.set("Cross-Origin-Resource-Policy", "cross-origin");
    if (range.kind == MediaRange::Kind::Partial) {
        response.setStatusAndReason(HTTPResponse::HTTP_PARTIAL_CONTENT);
        response.set("Content-Range", range.contentRange());
    } else {
        response.setStatusAndReason(HTTPResponse::HTTP_OK);
    }
    response.setContentLength64(range.length());
    sendFileBody(request, response, file, range.start, range.length());
}

ApiAudioWaveformHandler::ApiAudioWaveformHandler(const AppContext& context)
    : ctx(context)
{
}

void ApiAudioWaveformHandler::handleRequest(Poco::Net::HTTPServerRequest& request,
                                            Poco::Net::HTTPServerResponse& response)
{
    const std::string path = mediaAddressOf(queryParameters(request), "path", ctx.settings).path;
    if (path.empty())
        return sendPlainText(response, HTTPResponse::HTTP_BAD_REQUEST, "Missing path parameter");
    if (!ctx.archiveManager)
        return sendPlainText(response, HTTPResponse::HTTP_NOT_FOUND, "File not found");
    const SegmentWaveform waveform = ctx.archiveManager->segmentWaveform(path);
    switch (waveform.outcome) {
    case SegmentWaveform::Outcome::Refused:
        return sendPlainText(response, HTTPResponse::HTTP_NOT_FOUND, "File not found");
    case SegmentWaveform::Outcome::NotFound:
        return sendPlainText(response, HTTPResponse::HTTP_NOT_FOUND, "Waveform data not found");
    case SegmentWaveform::Outcome::Built:
        response.setStatusAndReason(HTTPResponse::HTTP_OK);
        response.setContentType("application/octet-stream");
        MediaCaching::uncached().setHeaders(response);
        response.sendBuffer(waveform.points.data(), waveform.points.size());
        return;
    case SegmentWaveform::Outcome::OnDisk:
        break;
    }
    const platform::ReadOnlyFile& file = waveform.sideFile;
    const std::uint64_t size = file.size();
    if (answerIfNotModified(request, response, MediaCaching::of(file, nowNanos())))
        return;
    response.setStatusAndReason(HTTPResponse::HTTP_OK);
    response.setContentType("application/octet-stream");
    response.setContentLength64(size);
    sendFileBody(request, response, file, 0, size);
}
