#include "remote/ApiMediaHandlers.h"

#include "archive/ArchiveNames.h"
#include "platform/ReadOnlyFile.h"
#include "remote/ApiFrame.h"
#include "remote/MediaRange.h"
#include "writers/WaveformGen.h"

#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/StreamSocket.h>

#include <algorithm>
#include <vector>

using Poco::Net::HTTPResponse;

namespace {

constexpr std::uint64_t kTsPacketSize = 188;
constexpr char kTsSyncByte = 0x47;
const char* const kWaveformCaching = "public, max-age=86400";

void sendText(Poco::Net::HTTPServerResponse& response, HTTPResponse::HTTPStatus status, const std::string& text)
{
    response.setStatusAndReason(status);
    response.send() << text;
}

// The lower-case extension of the file name, so a dot in a folder name never counts.
std::string extensionOf(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return fileExtension(slash == std::string::npos ? path : path.substr(slash + 1));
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
    if (file.sendTo(socket.impl()->sockfd(), offset, count, stallTimeoutMs) < count) {
        try {
            socket.shutdown();
        } catch (const Poco::Exception&) { // the peer has gone already
        }
    }
}

// Where a transport stream's first packet starts: the first sync byte among its first 188
// bytes, or 0 when there is none (a recorder may leave junk before it).
std::uint64_t firstTsSyncByte(const platform::ReadOnlyFile& file)
{
    char head[kTsPacketSize];
    const std::size_t got = file.readAt(0, head, sizeof head);
    const char* sync = std::find(head, head + got, kTsSyncByte);
    return sync == head + got ? 0 : static_cast<std::uint64_t>(sync - head);
}

} // namespace

ApiAudioSegmentHandler::ApiAudioSegmentHandler(const AppContext& context)
    : ctx(context)
{
}

void ApiAudioSegmentHandler::handleRequest(Poco::Net::HTTPServerRequest& request,
                                           Poco::Net::HTTPServerResponse& response)
{
    const std::string path = queryParameters(request)["path"];
    if (path.empty())
        return sendText(response, HTTPResponse::HTTP_BAD_REQUEST, "Missing path parameter");
    if (!ctx.settings || !isInArchiveRoots(path, ctx.settings))
        return sendText(response, HTTPResponse::HTTP_NOT_FOUND, "Audio file not found");
    const FileStat stat = statFile(path);
    if (!stat.ok || !stat.exists || !stat.isFile)
        return sendText(response, HTTPResponse::HTTP_NOT_FOUND, "Audio file not found");
    const platform::ReadOnlyFile file(path);
    if (!file.isOpen())
        return sendText(response, HTTPResponse::HTTP_INTERNAL_SERVER_ERROR, "Cannot open audio file");

    std::optional<std::string> rangeHeader;
    if (request.has("Range"))
        rangeHeader = request.get("Range");
    MediaRange range = evaluateMediaRange(rangeHeader, stat.size);
    if (range.kind == MediaRange::Kind::Malformed)
        return sendText(response, HTTPResponse::HTTP_BAD_REQUEST, "Malformed Range header");
    if (range.kind == MediaRange::Kind::Unsatisfiable) {
        response.setStatusAndReason(HTTPResponse::HTTP_REQUESTED_RANGE_NOT_SATISFIABLE);
        response.set("Content-Range", range.contentRange());
        response.send();
        return;
    }

    const std::string ext = extensionOf(path);
    if (range.kind == MediaRange::Kind::Whole && ext == "ts" && stat.size > kTsPacketSize)
        range.start = firstTsSyncByte(file);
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
    const std::string path = queryParameters(request)["path"];
    if (path.empty())
        return sendText(response, HTTPResponse::HTTP_BAD_REQUEST, "Missing path parameter");
    if (!ctx.settings || !isInArchiveRoots(path, ctx.settings))
        return sendText(response, HTTPResponse::HTTP_NOT_FOUND, "File not found");

    // The side file to serve and the WAV it can be built from: the segment's own, else that
    // of the WAV segment of the same name (beside a video segment).
    const std::string ext = extensionOf(path);
    const std::string base = ext.empty() ? path : path.substr(0, path.size() - ext.size() - 1);
    const auto exists = [](const std::string& file) { return statFile(file).exists; };
    std::string sideFile = path + ".dat";
    std::string source;
    if (!exists(sideFile)) {
        if (ext == "wav") {
            source = path;
        } else if (exists(base + ".wav.dat")) {
            sideFile = base + ".wav.dat";
        } else if (exists(base + ".wav")) {
            sideFile = base + ".wav.dat";
            source = base + ".wav";
        }
    }
    // Only the segment was checked so far: a side file or WAV beside it may be a link that
    // leads out of the archive.
    for (const std::string& file : {sideFile, source})
        if (!file.empty() && exists(file) && !isInArchiveRoots(file, ctx.settings))
            return sendText(response, HTTPResponse::HTTP_NOT_FOUND, "File not found");

    if (!source.empty() && !exists(sideFile) && exists(source)) {
        std::vector<std::uint8_t> built;
        if (WaveformGen::buildFromWav(source, sideFile, &built)) {
            response.setStatusAndReason(HTTPResponse::HTTP_OK);
            response.setContentType("application/octet-stream");
            response.set("Cache-Control", kWaveformCaching);
            response.sendBuffer(built.data(), built.size());
            return;
        }
    }
    const FileStat stat = statFile(sideFile);
    if (!stat.ok || !stat.exists)
        return sendText(response, HTTPResponse::HTTP_NOT_FOUND, "Waveform data not found");
    const platform::ReadOnlyFile file(sideFile);
    if (!file.isOpen())
        return sendText(response, HTTPResponse::HTTP_INTERNAL_SERVER_ERROR, "Cannot open waveform file");
    response.setStatusAndReason(HTTPResponse::HTTP_OK);
    response.setContentType("application/octet-stream");
    response.set("Cache-Control", kWaveformCaching);
    response.setContentLength64(stat.size);
    sendFileBody(request, response, file, 0, stat.size);
}
