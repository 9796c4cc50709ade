#include "remote/StreamProxyHandler.h"

#include "core/Log.h"
#include "core/OwnPortGuard.h"
#include "core/SettingsStore.h"
#include "core/ShuttingDown.h"
#include "core/TextUtil.h"
#include "engine/AudioEngine.h"
#include "remote/ApiFrame.h"
#include "remote/PlaylistRewrite.h"
#include "remote/PreviewSubscription.h"
#include "remote/RouterHandlers.h"
#include "remote/UpstreamClient.h"
#include "streams/StreamAddress.h"

#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/URI.h>

#include <string_view>

using Poco::Net::HTTPResponse;
using Poco::Net::HTTPServerRequest;
using Poco::Net::HTTPServerResponse;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kPrefix = kStreamRoutePrefix;
constexpr std::size_t kTsPacket = 188;
constexpr std::uint8_t kTsSync = 0x47;
const char* const kFetchAgent = "Vexmora-Logger/1.0";
const char* const kDirectAgent = "VLC/3.0.18 LibVLC/3.0.18";
const char* const kNoStore = "no-cache, no-store, must-revalidate";
const char* const kPlaylistType = "application/vnd.apple.mpegurl";

// The answer of a host: only its status is passed on, never its body.
void sendEmpty(HTTPServerResponse& response, int status)
{
    response.setStatusAndReason(static_cast<HTTPResponse::HTTPStatus>(status));
    response.setContentLength(0);
    response.send();
}

std::string shown(const std::string& url)
{
    return escapeForLog(maskUrlPassword(url));
}

void sendPlaylist(HTTPServerResponse& response, const std::string& text)
{
    response.setStatusAndReason(HTTPResponse::HTTP_OK);
    response.setContentType(kPlaylistType);
    response.set("Cache-Control", kNoStore);
    response.setContentLength(static_cast<std::streamsize>(text.size()));
    response.send() << text;
}

void beginChunked(HTTPServerResponse& response, const std::string& type, const char* cacheControl)
{
    response.setStatusAndReason(HTTPResponse::HTTP_OK);
    response.setContentType(type);
    response.set("Cache-Control", cacheControl);
    response.setChunkedTransferEncoding(true);
}

// A segment's type from a fixed list, never the host's own text: a host's "text/html"
// would otherwise run as a page of this origin.
std::string segmentType(const std::string& target, const std::string& hostType)
{
    const std::string url = lowerAscii(target);
    if (url.find(".ts") != std::string::npos)
        return "video/mp2t";
    if (url.find(".m4s") != std::string::npos || url.find(".mp4") != std::string::npos)
        return "video/mp4";
    if (url.find(".aac") != std::string::npos)
        return "audio/aac";
    const std::string type = lowerAscii(hostType.substr(0, hostType.find(';')));
    for (const char* known : {"video/mp4", "audio/mp4", "audio/aac", "audio/mpeg", "video/mp2t"}) {
        if (trim(type) == known)
            return known;
    }
    return "video/mp2t";
}

// Where the first aligned packet starts in `bytes`: the first sync byte followed by another
// one a packet later, or by the end. npos when there is none yet.
std::size_t alignedStart(const std::vector<std::uint8_t>& bytes)
{
    for (std::size_t i = 0; i + kTsPacket <= bytes.size(); ++i) {
        if (bytes[i] == kTsSync && (i + kTsPacket == bytes.size() || bytes[i + kTsPacket] == kTsSync))
            return i;
    }
    return std::string::npos;
}

} // namespace

ApiStreamProxyHandler::ApiStreamProxyHandler(const AppContext& context, StreamPreviewOptions opts)
    : ctx(context)
    , options(std::move(opts))
    , log(logger())
{
    if (!options.readerOf && ctx.audioEngine) {
        AudioEngine* engine = ctx.audioEngine;
        options.readerOf = [engine](const std::string& id) { return engine->streamReader(id); };
    }
}

Poco::Logger& ApiStreamProxyHandler::logger()
{
    return Poco::Logger::get("ApiStreamProxyHandler");
}

void ApiStreamProxyHandler::handleRequest(HTTPServerRequest& request, HTTPServerResponse& response)
{
    response.set("Cross-Origin-Resource-Policy", "same-origin");
    // Whatever a host sends, it is never read as a page or script of this origin.
    response.set("X-Content-Type-Options", "nosniff");
    addSecurityPolicy(response, "sandbox");
    if (request.getMethod() == Poco::Net::HTTPRequest::HTTP_OPTIONS) {
        response.setStatusAndReason(HTTPResponse::HTTP_OK);
        response.setContentLength(0);
        response.send();
        return;
    }
    Poco::URI uri;
    try {
        uri = Poco::URI(request.getURI());
    } catch (const std::exception& e) {
        LOG_WARNING(log, "Bad stream proxy URI '" + escapeForLog(request.getURI()) + "': " + escapeForLog(exceptionText(e)));
        sendPlainText(response, HTTPResponse::HTTP_BAD_REQUEST, "Malformed request URI");
        return;
    }
    const std::string& path = uri.getPath();
    if (path.size() < kPrefix.size() || path.compare(0, kPrefix.size(), kPrefix) != 0) {
        sendPlainText(response, HTTPResponse::HTTP_NOT_FOUND, "Invalid stream path");
        return;
    }
    const std::size_t slash = path.find('/', kPrefix.size());
    const std::string channelId = path.substr(kPrefix.size(), slash == std::string::npos ? slash : slash - kPrefix.size());
    const std::string subPath = slash == std::string::npos ? "live" : path.substr(slash + 1);
    if (!ctx.settings) {
        sendPlainText(response, HTTPResponse::HTTP_SERVICE_UNAVAILABLE, "Settings unavailable");
        return;
    }
    const std::string streamUrl = ctx.settings->channelConfig(channelId).streamUrl;
    if (streamUrl.empty()) {
        sendPlainText(response, HTTPResponse::HTTP_NOT_FOUND, "Channel stream URL not configured");
        return;
    }
    if (isDashUrl(streamUrl)) {
        response.setContentType("text/plain");
        sendPlainText(response, HTTPResponse::HTTP_NOT_IMPLEMENTED,
                      "DASH channels are logged as audio only; there is no video preview");
        return;
    }
    if (subPath.rfind("hls/proxy", 0) == 0) {
        Poco::URI::QueryParameters query;
        try {
            query = uri.getQueryParameters();
        } catch (const std::exception& e) {
            LOG_WARNING(log, "Bad query string on hls/proxy: " + escapeForLog(exceptionText(e)));
            sendPlainText(response, HTTPResponse::HTTP_BAD_REQUEST, "Malformed query string");
            return;
        }
        std::string target;
        for (const auto& [name, value] : query) {
            if (name == "url") {
                target = value;
                break;
            }
        }
        if (target.empty()) {
            sendPlainText(response, HTTPResponse::HTTP_BAD_REQUEST, "Missing url parameter");
            return;
        }
        std::string reason;
        if (!checkUpstreamUrl(target, streamUrl, reason)) {
            LOG_WARNING(log, "Refusing hls/proxy fetch for channel " + escapeForLog(channelId) + ": "
                            + escapeForLog(maskUrlPassword(reason)) + " (requested '" + shown(target) + "')");
            sendPlainText(response, HTTPResponse::HTTP_FORBIDDEN, "Target URL is not on this channel's stream host");
            return;
        }
        _proxyFetch(channelId, target, request, response);
        return;
    }
    if (subPath.rfind("hls", 0) == 0 || streamUrl.find(".m3u8") != std::string::npos)
        _serveLivePlaylist(channelId, streamUrl, response);
    else
        _serveDirectStream(channelId, streamUrl, request, response);
}

bool ApiStreamProxyHandler::_refusesChannelUrl(const std::string& channelId, const std::string& streamUrl,
                                               HTTPServerResponse& response)
{
    std::string problem;
    try {
        problem = UpstreamClient::fetchProblem(streamUrl);
    } catch (const std::exception& e) {
        problem = "unparseable URL: " + exceptionText(e);
    }
    if (problem.empty())
        return false;
    LOG_WARNING(log, "Refusing preview fetch for channel " + escapeForLog(channelId) + ": " + escapeForLog(problem)
                    + " (" + shown(streamUrl) + ")");
    sendEmpty(response, HTTPResponse::HTTP_BAD_GATEWAY);
    return true;
}

void ApiStreamProxyHandler::_serveLivePlaylist(const std::string& channelId, const std::string& streamUrl,
                                               HTTPServerResponse& response)
{
    if (_refusesChannelUrl(channelId, streamUrl, response))
        return;
    try {
        UpstreamClient up(streamUrl, kFetchAgent, options.upstreamTimeout, OwnPortGuard(ctx.settings));
        if (up.answer().getStatus() != HTTPResponse::HTTP_OK) {
            sendEmpty(response, up.answer().getStatus());
            return;
        }
        sendPlaylist(response, rewritePlaylist(up.readPlaylist(), streamUrl, channelId));
    } catch (const UpstreamClient::PlaylistTooLarge&) {
        LOG_WARNING(log, "Upstream playlist for channel " + escapeForLog(channelId) + " exceeds 4194304 bytes, refusing");
        sendPlainText(response, HTTPResponse::HTTP_BAD_GATEWAY, "Upstream playlist too large");
    } catch (const std::exception& e) {
        LOG_WARNING(log, "HLS playlist fetch failed for " + escapeForLog(channelId) + " (" + shown(streamUrl)
                        + "): " + escapeForLog(exceptionText(e)));
        sendPlainText(response, HTTPResponse::HTTP_BAD_GATEWAY, "Failed to fetch HLS stream");
    }
}

void ApiStreamProxyHandler::_proxyFetch(const std::string& channelId, const std::string& target,
                                        HTTPServerRequest& request, HTTPServerResponse& response)
{
    try {
        UpstreamClient up(target, kFetchAgent, options.upstreamTimeout, OwnPortGuard(ctx.settings));
        if (up.answer().getStatus() != HTTPResponse::HTTP_OK) {
            sendEmpty(response, up.answer().getStatus());
            return;
        }
        const std::string hostType = up.answer().getContentType();
        if (hostType.find("mpegurl") != std::string::npos || lowerAscii(target).find(".m3u8") != std::string::npos) {
            // Its references resolve against its own address.
            sendPlaylist(response, rewritePlaylist(up.readPlaylist(), target, channelId));
            return;
        }
        beginChunked(response, segmentType(target, hostType), "private, max-age=3600");
        limitStalledWrites(request);
        std::ostream& out = response.send();
        const UpstreamClient::Copied copied = up.copyTo(out, options.chunkWait, options.upstreamTimeout);
        const std::streamsize declared = up.answer().getContentLength64();
        const bool lengthDiffers = declared != HTTPResponse::UNKNOWN_CONTENT_LENGTH
            && static_cast<std::uint64_t>(declared) != copied.bytes;
        if (lengthDiffers)
            LOG_WARNING(log, "Upstream " + shown(target) + " declared " + std::to_string(declared)
                            + " bytes but delivered " + std::to_string(copied.bytes));
        // A player must see a cut segment fail, not end as if it were whole.
        if (lengthDiffers || !copied.complete)
            endConnectionEarly(request);
    } catch (const UpstreamClient::PlaylistTooLarge&) {
        LOG_WARNING(log, "Upstream playlist for channel " + escapeForLog(channelId) + " exceeds 4194304 bytes, refusing");
        sendPlainText(response, HTTPResponse::HTTP_BAD_GATEWAY, "Upstream playlist too large");
    } catch (const std::exception& e) {
        LOG_WARNING(log, "HLS proxy fetch failed for " + shown(target) + ": " + escapeForLog(exceptionText(e)));
        if (!response.sent())
            sendEmpty(response, HTTPResponse::HTTP_BAD_GATEWAY);
    }
}

void ApiStreamProxyHandler::_serveDirectStream(const std::string& channelId, const std::string& streamUrl,
                                               HTTPServerRequest& request, HTTPServerResponse& response)
{
    limitStalledWrites(request);
    if (std::shared_ptr<StreamReader> reader = options.readerOf ? options.readerOf(channelId) : nullptr)
        _serveFromReader(channelId, std::move(reader), response);
    else if (!_refusesChannelUrl(channelId, streamUrl, response))
        _serveFromHost(channelId, streamUrl, response);
}

void ApiStreamProxyHandler::_serveFromReader(const std::string& channelId, std::shared_ptr<StreamReader> reader,
                                             HTTPServerResponse& response)
{
    PreviewSubscription subscription(std::move(reader));
    StreamFifo& fifo = *subscription.fifo;
    try {
        beginChunked(response, "video/mp2t", kNoStore);
        std::ostream& out = response.send();
        out.flush();
        SteadyClock::time_point lastData = SteadyClock::now();
        // Until the first aligned packet: what is left of the chunks so far (at most 187 bytes).
        std::vector<std::uint8_t> unaligned;
        bool aligned = false;
        const int waitMs = static_cast<int>(options.chunkWait.count());
        while (out.good() && subscription.reader->running.load() && !fifo.closed.load() && !shuttingDown.load()) {
            const StreamChunk chunk = fifo.popChunk(waitMs);
            if (!chunk || chunk->empty()) {
                if (SteadyClock::now() - lastData >= options.idleLimit) {
                    LOG_INFO(log, "Preview stream for channel " + escapeForLog(channelId) + " idle for "
                                 + std::to_string(options.idleLimit.count() / 1000) + " s, closing");
                    break;
                }
                continue;
            }
            lastData = SteadyClock::now();
            if (aligned) {
                out.write(reinterpret_cast<const char*>(chunk->data()), static_cast<std::streamsize>(chunk->size()));
            } else {
                unaligned.insert(unaligned.end(), chunk->begin(), chunk->end());
                const std::size_t start = alignedStart(unaligned);
                if (start == std::string::npos) {
                    const std::size_t keep = std::min(unaligned.size(), kTsPacket - 1);
                    unaligned.erase(unaligned.begin(), unaligned.end() - static_cast<std::ptrdiff_t>(keep));
                    continue;
                }
                out.write(reinterpret_cast<const char*>(unaligned.data() + start),
                          static_cast<std::streamsize>(unaligned.size() - start));
                unaligned = {};
                aligned = true;
            }
            out.flush();
        }
    } catch (const std::exception& e) {
        LOG_INFO(log, "Direct stream client ended for channel " + escapeForLog(channelId) + ": "
                     + escapeForLog(exceptionText(e)));
    }
}

void ApiStreamProxyHandler::_serveFromHost(const std::string& channelId, const std::string& streamUrl,
                                           HTTPServerResponse& response)
{
    try {
        UpstreamClient up(streamUrl, kDirectAgent, options.directTimeout, OwnPortGuard(ctx.settings));
        const int status = up.answer().getStatus();
        if (status != HTTPResponse::HTTP_OK) {
            LOG_WARNING(log, "Direct stream error " + std::to_string(status) + " for " + shown(streamUrl));
            sendEmpty(response, status);
            return;
        }
        beginChunked(response, "video/mp2t", kNoStore);
        up.copyTo(response.send(), options.chunkWait, options.directTimeout);
    } catch (const std::exception& e) {
        LOG_INFO(log, "Direct stream client ended for channel " + escapeForLog(channelId) + " (" + shown(streamUrl)
                     + "): " + escapeForLog(exceptionText(e)));
        if (!response.sent())
            sendEmpty(response, HTTPResponse::HTTP_BAD_GATEWAY);
    }
}
