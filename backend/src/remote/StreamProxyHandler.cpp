/*
 * Answers the browser's preview requests for a channel's stream. handleRequest takes the channel
 * and a sub-path from the URI, looks up the channel's stream address in the settings and picks a
 * way: _proxyFetch for a URL given in the query, _serveLivePlaylist for a playlist, or
 * _serveDirectStream, which reads from the engine's reader when there is one and otherwise from
 * the host. PreviewMedia judges what came before a success status is sent. Playlists go out
 * rewritten, media as a chunked body. Once a body has begun, a failure can no longer change the
 * status.
 */
#include "remote/StreamProxyHandler.h"

#include "core/Log.h"
#include "core/OwnPortGuard.h"
#include "core/SettingsStore.h"
#include "core/ShuttingDown.h"
#include "core/TextUtil.h"
#include "engine/AudioEngine.h"
#include "remote/ApiFrame.h"
#include "remote/PlaylistRewrite.h"
#include "remote/PreviewMedia.h"
#include "remote/PreviewSubscription.h"
#include "remote/RouterHandlers.h"
#include "remote/UpstreamClient.h"
#include "remote/RequestWarnings.h"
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
const char* const kFetchAgent = "Vexmora-Logger/1.0";
const char* const kDirectAgent = "VLC/3.0.18 LibVLC/3.0.18";
const char* const kNoStore = "no-cache, no-store, must-revalidate";
const char* const kPlaylistType = "application/vnd.apple.mpegurl";
// The reason _beginMedia gives when the verdict is not media and carries no reason of its own.
const char* const kReaderPlaylist = "The channel's stream is a playlist, which the preview reads only from the stream's address";
// Used twice in _serveFromReader: counted from the first bytes, before an undecided head is judged
// as it stands, and counted from the start of the wait, before a troubled reader is reported.
constexpr std::chrono::seconds kJudgedWithin{2};
const char* const kNoPlaylist = "The stream's address does not answer with an HLS playlist; the preview relays only media";

// The answer of a host: only its status is passed on, never its body.
void sendEmpty(HTTPServerResponse& response, int status)
{
    response.setStatusAndReason(static_cast<HTTPResponse::HTTPStatus>(status));
    response.setContentLength(0);
    response.send();
}

// Makes a URL fit for a log line: its password is masked, then the text is escaped, as a URL may
// come from a request.
std::string shown(const std::string& url)
{
    return escapeForLog(maskUrlPassword(url));
}

// The whole text is at hand, so its length is declared. It must not be cached: a live playlist
// changes as segments come and go, and a player polls it for the new ones.
void sendPlaylist(HTTPServerResponse& response, const std::string& text)
{
    response.setStatusAndReason(HTTPResponse::HTTP_OK);
    response.setContentType(kPlaylistType);
    response.set("Cache-Control", kNoStore);
    response.setContentLength(static_cast<std::streamsize>(text.size()));
    response.send() << text;
}

// Sets headers but sends nothing; the caller starts the body with response.send(). Chunked,
// because the length of what will be relayed is not known here.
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
    // Searches the whole URL, query included, so "/seg.ts?id=1" is found as well. The order
    // decides when several match: "a.mp4?next=b.ts" gives video/mp2t.
    const std::string url = lowerAscii(target);
    if (url.find(".ts") != std::string::npos)
        return "video/mp2t";
    if (url.find(".m4s") != std::string::npos || url.find(".mp4") != std::string::npos)
        return "video/mp4";
    if (url.find(".aac") != std::string::npos)
        return "audio/aac";
    // Drops parameters: "audio/aac; x=1" is compared as "audio/aac". Without a semicolon, find
    // returns npos and the whole text is kept.
    const std::string type = lowerAscii(hostType.substr(0, hostType.find(';')));
    for (const char* known : {"video/mp4", "audio/mp4", "audio/aac", "audio/mpeg", "video/mp2t"}) {
        if (trim(type) == known)
            return known;
    }
    // Reached when neither URL nor declared type helps; _proxyFetch has by then judged the content
    // to be media.
    return "video/mp2t";
}

// Reads the first bytes of the host's answer onto `head` until they tell what it is (or the
// deadline passes); `ended`: the body ended, no more bytes will come.
PreviewMedia judgeAnswer(UpstreamClient& up, const std::string& declared, SteadyClock::time_point deadline,
                         std::vector<std::uint8_t>& head, bool& ended)
{
    PreviewMedia judged;
    ended = up.readHead(
        head,
        [&] {
            judged = PreviewMedia::judge(head, declared, false);
            return judged.verdict != PreviewMedia::Verdict::NeedMore;
        },
        deadline);
    // A body that ended is judged once more as complete, since the callback judged it as one that
    // could still grow. When the deadline passed instead, the last verdict stands. That may still
    // be NeedMore, which the callers refuse like other answers that are not media.
    return ended ? PreviewMedia::judge(head, declared, true) : judged;
}

// Flushes after each piece, so that live data does not wait in the stream's buffer for more to
// follow.
void writeBytes(std::ostream& out, const std::uint8_t* data, std::size_t size)
{
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    out.flush();
}

std::string readerProblem(StreamReader& reader)
{
    return reader.problem();
}

std::vector<std::uint8_t> bytesOf(const std::string& text)
{
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

} // namespace

ApiStreamProxyHandler::ApiStreamProxyHandler(const AppContext& context, StreamPreviewOptions opts)
    : ctx(context)
    , options(std::move(opts))
    , log(logger())
{
    // A readerOf given in the options takes precedence over the engine. With neither, it stays
    // empty and _serveDirectStream goes to the host. The lambda keeps a plain pointer, so the
    // engine must outlive this handler.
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
    // These headers are set before the first branch, so that refusals carry them as well as media.
    response.set("Cross-Origin-Resource-Policy", "same-origin");
    // Whatever a host sends, it is never read as a page or script of this origin.
    response.set("X-Content-Type-Options", "nosniff");
    addSecurityPolicy(response, "sandbox");
    // Answered before the path and the channel are looked at, so it succeeds for an unknown
    // channel too.
    if (request.getMethod() == Poco::Net::HTTPRequest::HTTP_OPTIONS) {
        response.setStatusAndReason(HTTPResponse::HTTP_OK);
        response.setContentLength(0);
        response.send();
        return;
    }
    Poco::URI uri;
    // Poco throws on a URI it cannot parse, such as one with a broken percent escape; the client
    // gets a 400 for it.
    try {
        uri = Poco::URI(request.getURI());
    } catch (const std::exception& e) {
        requestWarning(request, log,
                       "Bad stream proxy URI '" + escapeForLog(request.getURI()) + "': " + escapeForLog(exceptionText(e)));
        sendPlainText(response, HTTPResponse::HTTP_BAD_REQUEST, "Malformed request URI");
        return;
    }
    const std::string& path = uri.getPath();
    if (path.size() < kPrefix.size() || path.compare(0, kPrefix.size(), kPrefix) != 0) {
        sendPlainText(response, HTTPResponse::HTTP_NOT_FOUND, "Invalid stream path");
        return;
    }
    // After the prefix, "ch1/hls/proxy" gives the channel "ch1" and the sub-path "hls/proxy"; a
    // bare "ch1" gives "live". "ch1/" gives an empty sub-path, which is served the same way as
    // "live". Poco hands out the path decoded, so an escaped slash also separates.
    const std::size_t slash = path.find('/', kPrefix.size());
    const std::string channelId = path.substr(kPrefix.size(), slash == std::string::npos ? slash : slash - kPrefix.size());
    const std::string subPath = slash == std::string::npos ? "live" : path.substr(slash + 1);
    if (!ctx.settings) {
        sendPlainText(response, HTTPResponse::HTTP_SERVICE_UNAVAILABLE, "Settings unavailable");
        return;
    }
    // The stream address comes from the settings, not from the request. It is also what a
    // requested proxy target is checked against below.
    const std::string streamUrl = ctx.settings->channelConfig(channelId).streamUrl;
    if (streamUrl.empty()) {
        sendPlainText(response, HTTPResponse::HTTP_NOT_FOUND, "Channel stream URL not configured");
        return;
    }
    const StreamAddress address = parseStreamAddress(streamUrl);
    // Tested before the sub-path, so a DASH channel gets this answer on the hls routes too.
    if (address.dashManifest) {
        response.setContentType("text/plain");
        sendPlainText(response, HTTPResponse::HTTP_NOT_IMPLEMENTED,
                      "DASH channels are logged as audio only; there is no video preview");
        return;
    }
    // Must come before the test for "hls" below, which this sub-path would also pass; a request
    // for a segment would then get the channel's playlist. rfind with position 0 tests the
    // beginning alone.
    if (subPath.rfind("hls/proxy", 0) == 0) {
        Poco::URI::QueryParameters query;
        try {
            query = uri.getQueryParameters();
        } catch (const std::exception& e) {
            requestWarning(request, log, "Bad query string on hls/proxy: " + escapeForLog(exceptionText(e)));
            sendPlainText(response, HTTPResponse::HTTP_BAD_REQUEST, "Malformed query string");
            return;
        }
        std::string target;
        // The first "url" parameter counts and later ones are ignored. An empty value is treated
        // like a missing one.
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
        // The target is the client's choice, so it is checked against the channel's own address
        // before a connection is opened. _proxyFetch does not repeat this check.
        if (!checkUpstreamUrl(target, streamUrl, reason)) {
            requestWarning(request, log,
                           "Refusing hls/proxy fetch for channel " + escapeForLog(channelId) + ": "
                               + escapeForLog(maskUrlPassword(reason)) + " (requested '" + shown(target) + "')");
            sendPlainText(response, HTTPResponse::HTTP_FORBIDDEN, "Target URL is not on this channel's stream host");
            return;
        }
        _proxyFetch(channelId, target, request, response);
        return;
    }
    // An hls sub-path asks for a playlist whatever the address looks like. With another sub-path,
    // the address decides: one recognised as an HLS playlist is served as such, the rest as a
    // direct stream.
    if (subPath.rfind("hls", 0) == 0 || address.hlsPlaylist)
        _serveLivePlaylist(channelId, streamUrl, response);
    else
        _serveDirectStream(channelId, streamUrl, request, response);
}

// Returns true when the address must not be fetched. The answer, an empty 502, has then been sent
// and the caller must return without touching the response; the reason goes to the log alone.
bool ApiStreamProxyHandler::_refusesChannelUrl(const std::string& channelId, const std::string& streamUrl,
                                               HTTPServerResponse& response)
{
    std::string problem;
    try {
        problem = UpstreamClient::fetchProblem(streamUrl);
    } catch (const std::exception& e) {
        // An exception from the check counts as a problem, so an address that cannot be judged is
        // not fetched.
        problem = "unparseable URL: " + exceptionText(e);
    }
    if (problem.empty())
        return false;
    LOG_WARNING(log, "Refusing preview fetch for channel " + escapeForLog(channelId) + ": " + escapeForLog(problem)
                    + " (" + shown(streamUrl) + ")");
    sendEmpty(response, HTTPResponse::HTTP_BAD_GATEWAY);
    return true;
}

// Fetches the channel's playlist in full before answering, so that a failure or a wrong kind of
// content can still be told with a proper status.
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
        const std::string text = up.readPlaylist();
        // The text is complete, so it is judged as final: no more bytes could change the verdict.
        const PreviewMedia judged = PreviewMedia::judge(bytesOf(text), up.answer().getContentType(), true);
        // Media is refused here as well, since this route promises the player a playlist.
        // kNoPlaylist stands in when the verdict has no reason of its own.
        if (judged.verdict != PreviewMedia::Verdict::Playlist) {
            _refuseNotMedia(channelId, streamUrl, judged.reason.empty() ? std::string(kNoPlaylist) : judged.reason, response);
            return;
        }
        sendPlaylist(response, rewritePlaylist(text, streamUrl, channelId));
    } catch (const UpstreamClient::PlaylistTooLarge&) {
        LOG_WARNING(log, "Upstream playlist for channel " + escapeForLog(channelId) + " exceeds 4194304 bytes, refusing");
        sendPlainText(response, HTTPResponse::HTTP_BAD_GATEWAY, "Upstream playlist too large");
    } catch (const std::exception& e) {
        LOG_WARNING(log, "HLS playlist fetch failed for " + escapeForLog(channelId) + " (" + shown(streamUrl)
                        + "): " + escapeForLog(exceptionText(e)));
        sendPlainText(response, HTTPResponse::HTTP_BAD_GATEWAY, "Failed to fetch HLS stream");
    }
}

// Fetches one URL for a player: a nested playlist or a segment. The target must have passed
// checkUpstreamUrl, as handleRequest sees to. The kind of answer is settled from the first bytes,
// which are kept in head and passed on ahead of the rest.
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
        // Only a playlist or a media segment, judged by type and content as /live judges: any
        // other answer of the channel's host (a page, a text, a service's data) is not relayed.
        std::vector<std::uint8_t> head;
        // Becomes true when the whole body fitted into head; there is then nothing left to copy.
        bool ended = false;
        const PreviewMedia judged = judgeAnswer(up, hostType, SteadyClock::now() + options.upstreamTimeout, head, ended);
        // The bytes in head have already been taken from the connection, so they are handed to
        // readPlaylist as the beginning of the text.
        if (judged.verdict == PreviewMedia::Verdict::Playlist) {
            // Its references resolve against its own address.
            sendPlaylist(response, rewritePlaylist(up.readPlaylist(std::string(head.begin(), head.end())), target,
                                                   channelId));
            return;
        }
        if (judged.verdict != PreviewMedia::Verdict::Media) {
            _refuseNotMedia(channelId, target, judged.reason.empty() ? std::string(kNoPlaylist) : judged.reason,
                            response);
            return;
        }
        // The browser may keep a segment for an hour, unlike a playlist, but "private" keeps
        // shared caches from storing it.
        beginChunked(response, segmentType(target, hostType), "private, max-age=3600");
        limitStalledWrites(request);
        std::ostream& out = response.send();
        writeBytes(out, head.data(), head.size());
        UpstreamClient::Copied copied;
        if (!ended)
            copied = up.copyTo(out, options.chunkWait, options.upstreamTimeout);
        // With 200 bytes in head, 700 copied and 1000 declared, 900 were relayed and the lengths
        // differ. A host that declares no length is not compared; then copied.complete tells
        // whether the body came to its end, or ended does if head held it all.
        const std::uint64_t relayed = head.size() + copied.bytes;
        const std::streamsize declared = up.answer().getContentLength64();
        const bool lengthDiffers = declared != HTTPResponse::UNKNOWN_CONTENT_LENGTH
            && static_cast<std::uint64_t>(declared) != relayed;
        if (lengthDiffers)
            LOG_WARNING(log, "Upstream " + shown(target) + " declared " + std::to_string(declared)
                            + " bytes but delivered " + std::to_string(relayed));
        // A player must see a cut segment fail, not end as if it were whole.
        if (lengthDiffers || !(ended || copied.complete))
            endConnectionEarly(request);
    } catch (const UpstreamClient::PlaylistTooLarge&) {
        LOG_WARNING(log, "Upstream playlist for channel " + escapeForLog(channelId) + " exceeds 4194304 bytes, refusing");
        // Can still be answered: readPlaylist is what reads up to the limit, and it runs before
        // sendPlaylist has sent anything.
        sendPlainText(response, HTTPResponse::HTTP_BAD_GATEWAY, "Upstream playlist too large");
    } catch (const std::exception& e) {
        LOG_WARNING(log, "HLS proxy fetch failed for " + shown(target) + ": " + escapeForLog(exceptionText(e)));
        // Once the headers have gone, a second answer would land in the middle of the body, so the
        // failure is then only logged.
        if (!response.sent())
            sendEmpty(response, HTTPResponse::HTTP_BAD_GATEWAY);
    }
}

// Prefers the engine's reader, which already receives the stream; that way needs no connection of
// its own to the host. The address is checked on the other way alone, as only there is it fetched.
// A true result of that check means the refusal has been sent.
void ApiStreamProxyHandler::_serveDirectStream(const std::string& channelId, const std::string& streamUrl,
                                               HTTPServerRequest& request, HTTPServerResponse& response)
{
    limitStalledWrites(request);
    if (std::shared_ptr<StreamReader> reader = options.readerOf ? options.readerOf(channelId) : nullptr)
        _serveFromReader(channelId, streamUrl, std::move(reader), response);
    else if (!_refusesChannelUrl(channelId, streamUrl, response))
        _serveFromHost(channelId, streamUrl, response);
}

// Ends a request whose source gave nothing to relay. To be called before a body has begun; the
// reason is also the text that the client gets.
void ApiStreamProxyHandler::_refuseNotMedia(const std::string& channelId, const std::string& streamUrl,
                                            const std::string& reason, HTTPServerResponse& response)
{
    LOG_WARNING(log, "Refusing preview of channel " + escapeForLog(channelId) + " (" + shown(streamUrl) + "): " + reason);
    sendPlainText(response, HTTPResponse::HTTP_BAD_GATEWAY, reason);
}

// Turns a verdict into the start of an answer. Null means that a refusal has been sent and the
// caller must stop. Otherwise the headers and head have gone out and the caller continues with the
// bytes that follow. The stream belongs to the response and must not be deleted.
std::ostream* ApiStreamProxyHandler::_beginMedia(const std::string& channelId, const std::string& streamUrl,
                                                 const PreviewMedia& judged, const std::vector<std::uint8_t>& head,
                                                 HTTPServerResponse& response)
{
    // Refuses NeedMore too, so a source that stayed undecided to the end is not relayed.
    if (judged.verdict != PreviewMedia::Verdict::Media) {
        _refuseNotMedia(channelId, streamUrl, judged.reason.empty() ? std::string(kReaderPlaylist) : judged.reason, response);
        return nullptr;
    }
    beginChunked(response, judged.type, kNoStore);
    std::ostream& out = response.send();
    // A transport stream starts at its first whole packet.
    const std::size_t start = judged.type == "video/mp2t" ? tsAlignedStart(head) : 0;
    // If the first whole packet starts at byte 40 of a head of 500, the 460 bytes from there go
    // out and the cut packet before it is dropped. Other types are sent from byte 0.
    writeBytes(out, head.data() + start, head.size() - start);
    return &out;
}

// Works in two phases: it gathers chunks in head until the verdict falls, then relays the chunks
// that follow. Both loops end when the reader stops, its queue closes or the program shuts down,
// and both give up after idleLimit without data.
void ApiStreamProxyHandler::_serveFromReader(const std::string& channelId, const std::string& streamUrl,
                                             std::shared_ptr<StreamReader> reader, HTTPServerResponse& response)
{
    // Must live to the end of the method: fifo below refers to what the subscription holds.
    PreviewSubscription subscription(std::move(reader));
    StreamFifo& fifo = *subscription.fifo;
    const int waitMs = static_cast<int>(options.chunkWait.count());
    const auto readerGoes = [&] {
        return subscription.reader->isRunning() && !fifo.closed.load() && !shuttingDown.load();
    };
    // Logs when it returns true, and both callers then leave their loop, so the line appears once
    // per preview. The limit counts in milliseconds: 30000 is logged as 30 s.
    const auto idle = [&](SteadyClock::time_point lastData) {
        if (SteadyClock::now() - lastData < options.idleLimit)
            return false;
        LOG_INFO(log, "Preview stream for channel " + escapeForLog(channelId) + " idle for "
                     + std::to_string(options.idleLimit.count() / 1000) + " s, closing");
        return true;
    };
    try {
        // Nothing is answered before the first bytes say what the stream is.
        SteadyClock::time_point lastData = SteadyClock::now();
        std::vector<std::uint8_t> head;
        PreviewMedia judged;
        // A stream gives the bytes that tell within moments; a source that sends a few bytes
        // a connection (a page, reconnected to) is judged on those.
        SteadyClock::time_point firstData{};
        // Noted once, before the first chunk is awaited. Trouble that starts later does not lead
        // to the early refusal below; such a reader gets the full idle limit.
        const bool troubledFromTheStart = !readerProblem(*subscription.reader).empty();
        while (judged.verdict == PreviewMedia::Verdict::NeedMore && readerGoes()) {
            const StreamChunk chunk = fifo.popChunk(waitMs);
            if (chunk && !chunk->empty()) {
                lastData = SteadyClock::now();
                if (head.empty())
                    firstData = lastData;
                // The verdict is taken on everything gathered so far, not on the new chunk, as the
                // telling bytes may be spread over several chunks.
                head.insert(head.end(), chunk->begin(), chunk->end());
                judged = PreviewMedia::judge(head, std::string(), false);
            } else if (!head.empty() && SteadyClock::now() - firstData >= kJudgedWithin) {
                // No new data came in this round and the first bytes are at least two seconds old,
                // so they are judged as if the stream had ended.
                judged = PreviewMedia::judge(head, std::string(), true);
            } else if (std::string problem = readerProblem(*subscription.reader);
                       troubledFromTheStart && head.empty() && !problem.empty()
                       && SteadyClock::now() - lastData >= kJudgedWithin) {
                // The reader had no stream when the preview came and still has none (its source
                // sends a web page, for one): say so now rather than after the idle limit.
                _refuseNotMedia(channelId, streamUrl, "The channel's stream cannot be read: " + problem, response);
                return;
            } else if (idle(lastData)) {
                // Nothing has been sent yet, so the client can still be given a 504 with the
                // reason.
                sendPlainText(response, HTTPResponse::HTTP_GATEWAY_TIMEOUT, "The stream sent nothing for "
                                  + std::to_string(options.idleLimit.count() / 1000) + " s");
                return;
            }
        }
        // Still undecided here means that the reader stopped, the queue closed or the program is
        // shutting down. Without a byte there is nothing to judge and the answer is 503; otherwise
        // what came is judged as final.
        if (judged.verdict == PreviewMedia::Verdict::NeedMore) {
            if (head.empty()) {
                sendPlainText(response, HTTPResponse::HTTP_SERVICE_UNAVAILABLE, "The channel's stream stopped");
                return;
            }
            judged = PreviewMedia::judge(head, std::string(), true);
        }
        std::ostream* begun = _beginMedia(channelId, streamUrl, judged, head, response);
        if (!begun)
            return;
        std::ostream& out = *begun;
        // out stops being good once a write to the client fails, which ends the relay even while
        // the reader goes on.
        while (out.good() && readerGoes()) {
            const StreamChunk chunk = fifo.popChunk(waitMs);
            if (chunk && !chunk->empty()) {
                lastData = SteadyClock::now();
                writeBytes(out, chunk->data(), chunk->size());
            } else if (idle(lastData)) {
                // The body has begun, so no status can tell of the silence; the answer simply
                // ends.
                break;
            }
        }
    } catch (const std::exception& e) {
        LOG_INFO(log, "Direct stream client ended for channel " + escapeForLog(channelId) + ": "
                     + escapeForLog(exceptionText(e)));
    }
}

// Used when the channel has no reader: opens a connection of its own to the stream's address and
// relays it. judgeAnswer takes the first bytes, _beginMedia sends them and copyTo passes on the
// rest.
void ApiStreamProxyHandler::_serveFromHost(const std::string& channelId, const std::string& streamUrl,
                                           HTTPServerResponse& response)
{
    try {
        UpstreamClient up(streamUrl, kDirectAgent, options.directTimeout, OwnPortGuard(ctx.settings));
        const int status = up.answer().getStatus();
        // The host's status goes to the client without its body, before anything is read or
        // judged.
        if (status != HTTPResponse::HTTP_OK) {
            LOG_WARNING(log, "Direct stream error " + std::to_string(status) + " for " + shown(streamUrl));
            sendEmpty(response, status);
            return;
        }
        const std::string declared = up.answer().getContentType();
        std::vector<std::uint8_t> head;
        bool ended = false;
        const PreviewMedia judged = judgeAnswer(up, declared, SteadyClock::now() + options.directTimeout, head, ended);
        // Must be handled before _beginMedia, which refuses a playlist.
        if (judged.verdict == PreviewMedia::Verdict::Playlist) {
            // A live playlist at an address that does not name one.
            sendPlaylist(response, rewritePlaylist(up.readPlaylist(std::string(head.begin(), head.end())), streamUrl,
                                                   channelId));
            return;
        }
        std::ostream* out = _beginMedia(channelId, streamUrl, judged, head, response);
        // Nothing is copied after a refusal, nor when the body already ended within head.
        if (out && !ended)
            up.copyTo(*out, options.chunkWait, options.directTimeout);
    } catch (const UpstreamClient::PlaylistTooLarge&) {
        LOG_WARNING(log, "Upstream playlist for channel " + escapeForLog(channelId) + " exceeds 4194304 bytes, refusing");
        sendPlainText(response, HTTPResponse::HTTP_BAD_GATEWAY, "Upstream playlist too large");
    } catch (const std::exception& e) {
        LOG_INFO(log, "Direct stream client ended for channel " + escapeForLog(channelId) + " (" + shown(streamUrl)
                     + "): " + escapeForLog(exceptionText(e)));
        // _beginMedia may have sent the headers before the failure; a 502 is possible only if it
        // has not.
        if (!response.sent())
            sendEmpty(response, HTTPResponse::HTTP_BAD_GATEWAY);
    }
}
