/*
 * Decides how a stream address is to be read by making one GET and judging the answer in steps.
 * The status must be 200; then the Content-Type is tried, and the first body bytes only when that
 * header names no known kind. Both judging steps return a Sniffed, whose Undecided mode sends
 * control on to the next step. Each outcome is logged with one message, and refusals, exceptions
 * and unknown content all end as Undecided.
 */
#include "engine/StreamProbe.h"

#include "core/Log.h"
#include "core/TextUtil.h"
#include "core/TsPacket.h"
#include "streams/HttpGet.h"
#include "streams/StreamAddress.h"

#include <Poco/Exception.h>
#include <Poco/String.h>
#include <Poco/URI.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

const char* const kUserAgent = "VexmoraLogger/1.0 (probe)";
// The log text "redirected more than 5 times" spells this number out, so the two have to change
// together.
constexpr int kMaxRedirects = 5;
// Large enough for the longest fixed signature: three transport packets of 188 bytes take 564
// bytes.
constexpr size_t kSniffBytes = 1024;

// Searching backwards from position 0 can only match at the very start, so the rest of the text is
// not scanned.
bool startsWith(const std::string& text, const char* prefix)
{
    return text.rfind(prefix, 0) == 0;
}

// The length test comes first, so a short body never reads past its end: 7 characters at offset 3
// need 10 bytes. Both sides are compared as unsigned bytes, because a signed char of 0xEF would be
// negative and never equal 239.
bool startsWith(const std::vector<std::uint8_t>& bytes, size_t at, const std::string& prefix)
{
    return bytes.size() >= at + prefix.size()
        && std::equal(prefix.begin(), prefix.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                      [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

// What the first body bytes say, with the text that the log gives as the reason.
struct Sniffed {
    TransportMode mode = TransportMode::Undecided;
    // Continues the sentence that begins with the address, so it starts with a verb.
    const char* how = "";
};

Sniffed sniff(const std::vector<std::uint8_t>& bytes)
{
    const size_t n = bytes.size();
    // Three consecutive transport packets.
    if (tspacket::startsAt(bytes.data(), n, 0, 2))
        return {TransportMode::TransportStream, "is MPEG-TS (0x47 sync pattern)"};
    // The four-byte minimum covers the direct reads of bytes[0] and bytes[1]. An MPEG audio frame
    // starts with eleven set bits: FF FB passes, since FB & E0 is E0, while FF D8 gives C0 and
    // does not.
    if (n >= 4
        && (startsWith(bytes, 0, "ID3") || (bytes[0] == 0xFF && (bytes[1] & 0xE0) == 0xE0)
            || startsWith(bytes, 0, "OggS") || startsWith(bytes, 0, "fLaC")))
        return {TransportMode::AudioOnly, "is audio-only (elementary stream signature)"};
    // A playlist or manifest served under an address that does not name it.
    size_t at = startsWith(bytes, 0, "\xEF\xBB\xBF") ? 3 : 0;
    // Text may begin with a byte order mark (3 bytes, already skipped) and blank characters. If
    // nothing else follows, at reaches n and the prefix tests below fail on length.
    while (at < n && (bytes[at] == ' ' || bytes[at] == '\t' || bytes[at] == '\r' || bytes[at] == '\n'))
        ++at;
    if (startsWith(bytes, at, "#EXTM3U"))
        return {TransportMode::HlsPlaylist, "is an HLS playlist (#EXTM3U)"};
    const std::string text(bytes.begin(), bytes.end());
    // The root element need not come first: an XML declaration or comment may precede it, as long
    // as "<MPD" still falls within the sniffed bytes.
    if (startsWith(bytes, at, "<") && text.find("<MPD", at) != std::string::npos)
        return {TransportMode::DashManifest, "is a DASH manifest (MPD document)"};
    return {};
}

// The mode a Content-Type (lower case) names, with the log's wording; Undecided when it
// names none.
Sniffed fromContentType(const std::string& type)
{
    // Prefixes are compared rather than whole values because a Content-Type may carry parameters
    // after a semicolon.
    if (startsWith(type, "video/mp2t") || type.find("mpeg-ts") != std::string::npos)
        return {TransportMode::TransportStream, "is MPEG-TS"};
    if (startsWith(type, "audio/") || startsWith(type, "application/ogg"))
        return {TransportMode::AudioOnly, "is audio-only"};
    if (startsWith(type, "application/vnd.apple.mpegurl") || startsWith(type, "application/x-mpegurl")
        || startsWith(type, "application/mpegurl"))
        return {TransportMode::HlsPlaylist, "is an HLS playlist"};
    if (startsWith(type, "application/dash+xml"))
        return {TransportMode::DashManifest, "is a DASH manifest"};
    return {};
}

std::string shown(const std::string& url)
{
    return escapeForLog(maskUrlPassword(url));
}

} // namespace

TransportMode probeStreamUrl(const StreamAddress& address, const OwnPortGuard& guard, Poco::Logger& logger,
                             std::chrono::milliseconds timeout, SocketInterrupter* interrupter)
{
    const std::string& url = address.url;
    // Messages are built only when the logger takes them.
    const auto where = [&url] { return "Probe: '" + shown(url) + "' "; };
    const char* const fallback = "; using the transport-stream path";
    HttpGet::Options options;
    options.userAgent = kUserAgent;
    options.timeout = timeout;
    options.maxRedirects = kMaxRedirects;
    // Asks an ICY-style server not to mix title metadata into the audio, so the body holds stream
    // bytes alone.
    options.extraHeaders = {{"Icy-MetaData", "0"}};
    options.anyRedirectStatus = true;
    options.interrupter = interrupter;
    // Neither the logger's own ports nor a link-local host are probed, as no webhook goes
    // there: neither as the address nor as where it redirects.
    options.guard = &guard;
    // Lives outside the try block so that the handler below can still ask which address it had
    // reached.
    HttpGet get(options);
    try {
        // Returns before open, so an address of another kind causes no network traffic.
        if (address.kind != StreamAddressKind::Http) {
            LOG_INFO(logger, where() + "has unsupported scheme '" + escapeForLog(address.scheme) + "'" + fallback);
            return TransportMode::Undecided;
        }
        const Poco::Net::HTTPResponse& response = get.open(url);
        // Two causes end here, told apart by the count: the redirect limit was used up, or the
        // next hop has a scheme that is not followed.
        if (!get.unfollowedRedirect().empty()) {
            if (get.redirectsFollowed() >= kMaxRedirects)
                LOG_INFO(logger, where() + "redirected more than 5 times" + fallback);
            else
                LOG_INFO(logger, where() + "has unsupported scheme '" + escapeForLog(get.unfollowedRedirect().getScheme())
                                     + "'" + fallback);
            return TransportMode::Undecided;
        }
        const int status = response.getStatus();
        // An error page has a Content-Type and body of its own, which would describe the page and
        // not the stream.
        if (status != Poco::Net::HTTPResponse::HTTP_OK) {
            LOG_INFO(logger, where() + "answered HTTP " + std::to_string(status) + fallback);
            return TransportMode::Undecided;
        }
        // Lower case is what fromContentType expects. A missing header becomes an empty text,
        // matches nothing and leaves the decision to the body.
        const std::string type = Poco::toLower(response.get("Content-Type", ""));
        const Sniffed byType = fromContentType(type);
        if (byType.mode != TransportMode::Undecided) {
            LOG_INFO(logger, where() + byType.how + " (Content-Type " + escapeForLog(type) + ")");
            return byType.mode;
        }
        std::vector<std::uint8_t> head(kSniffBytes);
        // The body gets a fresh deadline counted from here, so a whole probe can last longer than
        // one timeout.
        get.readChunk(head, std::chrono::steady_clock::now() + timeout); // a short or failed read is no error
        const Sniffed byBody = sniff(head);
        if (byBody.mode != TransportMode::Undecided) {
            LOG_INFO(logger, where() + byBody.how);
            return byBody.mode;
        }
        LOG_INFO(logger, where() + "not identified (Content-Type '" + escapeForLog(type) + "', "
                             + std::to_string(head.size()) + " bytes read)" + fallback);
    } catch (const HttpGet::Refused& refused) {
        LOG_WARNING(logger, where() + "is not probed: " + escapeForLog(refused.what()) + fallback);
    } catch (const std::exception& e) {
        // After a redirect this names the hop that failed rather than the address first asked for;
        // the original serves when no request address was set yet.
        const std::string current = get.uri().empty() ? url : get.uri().toString();
        LOG_INFO(logger, "Probe of '" + shown(current) + "' failed (" + escapeForLog(exceptionText(e)) + ")" + fallback);
    }
    return TransportMode::Undecided;
}
