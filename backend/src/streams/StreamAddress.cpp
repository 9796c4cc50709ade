/*
 * Turns the text an operator enters into a StreamAddress and makes addresses fit to be shown.
 * parseStreamAddress sorts by scheme and passes only udp and rtp text on to parseDatagramRest,
 * which fills the fields or gives a reason that streamAddressError wraps into a full message. The
 * result starts with kind Invalid and gets another kind only where the address is accepted, so
 * each early return with an error needs no further mark. The IPv4 checks all rest on ipv4Parts.
 * Masking works on the raw text, so it also serves addresses that did not parse.
 */
#include "streams/StreamAddress.h"

#include "core/UrlCredentials.h"

#include "core/TextUtil.h"

#include <algorithm>
#include <array>
#include <optional>

namespace {

// Empty text passes, so callers test for emptiness themselves.
bool allDigits(const std::string& text)
{
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

// The four parts of a dotted IPv4 literal, each written with 1 to 3 decimal digits.
std::optional<std::array<int, 4>> ipv4Parts(const std::string& text)
{
    std::array<int, 4> parts{};
    size_t part = 0;
    size_t begin = 0;
    // One turn per piece between dots. A fifth piece, as in "1.2.3.4.5", arrives with part == 4
    // and is refused before it could be written past the array; "1.2.3." fails on its empty last
    // piece.
    while (true) {
        const size_t dot = text.find('.', begin);
        const std::string piece = text.substr(begin, dot == std::string::npos ? std::string::npos : dot - begin);
        if (part == 4 || piece.empty() || piece.size() > 3 || !allDigits(piece))
            return std::nullopt;
        // Cannot throw: the piece is one to three digits by now, so the value is 999 at most.
        parts[part] = std::stoi(piece);
        if (parts[part] > 255)
            return std::nullopt;
        ++part;
        if (dot == std::string::npos)
            break;
        begin = dot + 1;
    }
    // Too few pieces end the loop normally: "10.1" gets here with part == 2.
    if (part != 4)
        return std::nullopt;
    return parts;
}

// Plain decimal form of a literal that passed isIPv4Literal: the system parsers read
// "010" as octal 8, while the operator meant 10.
std::string canonicalIPv4(const std::string& text)
{
    const auto parts = ipv4Parts(text);
    std::string out;
    for (int i = 0; i < 4; ++i) {
        if (i > 0)
            out += '.';
        out += std::to_string((*parts)[i]);
    }
    return out;
}

const char* const kNoScheme =
    "The stream address has no scheme. Start it with http://, https://, udp://, rtp:// or rtsp://.";
const char* const kRtmp =
    "RTMP is not supported: the logger cannot receive RTMP. Publish the stream to a relay that serves it as HLS "
    "-- e.g. MediaMTX, then enter http://<relay>:8888/<path>/index.m3u8 -- or as MPEG-TS over UDP or HTTP, and "
    "enter that address.";
const char* const kSrt = "SRT is not supported. Receive it with a gateway that outputs MPEG-TS over UDP "
                         "(udp://@<group>:<port>) or HTTP, and enter that address.";

bool isRtmpScheme(const std::string& scheme)
{
    return scheme == "rtmp" || scheme == "rtmps" || scheme == "rtmpt" || scheme == "rtmpe" || scheme == "rtmpte"
        || scheme == "rtmpts";
}

// Splits a udp or rtp address (the text after "://") into its fields; returns the first
// reason that makes it unusable, or nothing.
std::optional<std::string> parseDatagramRest(std::string rest, StreamAddress& out)
{
    std::string options;
    // The options come off first, so that a '/', '@' or ':' inside them cannot be taken for part
    // of the address.
    if (const size_t q = rest.find('?'); q != std::string::npos) {
        options = rest.substr(q + 1);
        rest.resize(q);
    }
    if (!rest.empty() && rest.back() == '/')
        rest.pop_back();
    if (rest.find('/') != std::string::npos)
        return "a datagram address has no path";
    // Tested before the splitting at ':', which would cut an IPv6 literal at its first colon and
    // give a misleading port error.
    if (rest.find('[') != std::string::npos)
        return "IPv6 is not supported";

    std::string hostPart = rest;
    if (const size_t at = rest.find('@'); at != std::string::npos) {
        std::string sourcePart = rest.substr(0, at);
        if (const size_t colon = sourcePart.find(':'); colon != std::string::npos)
            sourcePart.resize(colon);
        out.source = sourcePart;
        hostPart = rest.substr(at + 1);
    }
    std::string portText;
    if (const size_t colon = hostPart.find(':'); colon != std::string::npos) {
        portText = hostPart.substr(colon + 1);
        out.host = hostPart.substr(0, colon);
    } else {
        out.host = hostPart;
    }

    // The default stands when no port is given, and also when nothing follows the colon.
    out.port = out.scheme == "rtp" ? 5004 : 1234;
    if (!portText.empty()) {
        if (!allDigits(portText))
            return "the port '" + portText + "' is not a number";
        // More than five digits can only be out of range (leading zeros aside).
        const size_t firstNonZero = portText.find_first_not_of('0');
        // Leading zeros do not count towards the length: "0001234" becomes "1234". A port of zeros
        // alone becomes "0" and fails the range test.
        const std::string significant = firstNonZero == std::string::npos ? "0" : portText.substr(firstNonZero);
        // Six or more significant digits are mapped to 0, which the range test refuses, so
        // std::stol never meets a number too large for it.
        const long value = significant.size() > 5 ? 0 : std::stol(significant);
        if (value < 1 || value > 65535)
            return std::string("the port must be 1 to 65535");
        out.port = static_cast<int32_t>(value);
    }

    if (!out.host.empty()) {
        if (!isIPv4Literal(out.host))
            return "'" + out.host + "' is not an IPv4 address";
        out.host = canonicalIPv4(out.host);
    }
    if (!out.source.empty()) {
        if (!isIPv4Literal(out.source))
            return "the source '" + out.source + "' is not an IPv4 address";
        out.source = canonicalIPv4(out.source);
        if (!isMulticastIPv4(out.host))
            return std::string("a source address needs a multicast group after the @");
    }

    size_t begin = 0;
    // The last piece sets begin to size() + 1, which ends the loop. Empty options still take one
    // turn, with an empty piece that is skipped.
    while (begin <= options.size()) {
        const size_t amp = options.find('&', begin);
        const std::string piece = options.substr(begin, amp == std::string::npos ? std::string::npos : amp - begin);
        begin = amp == std::string::npos ? options.size() + 1 : amp + 1;
        const size_t eq = piece.find('=');
        const std::string name = lowerAscii(piece.substr(0, eq));
        const std::string value = eq == std::string::npos ? std::string() : piece.substr(eq + 1);
        if (name.empty())
            continue;
        if (name != "iface")
            return "unknown option '" + name + "' (only iface= is known)";
        if (!isIPv4Literal(value))
            return std::string("iface= needs the IPv4 address of a local interface");
        // When iface= is repeated, the last one wins.
        out.iface = canonicalIPv4(value);
    }
    return std::nullopt;
}

} // namespace

// Never throws for bad input; the caller tells failure by kind and error. url keeps the text
// untrimmed, while scheme and datagram fields come from the trimmed copy.
StreamAddress parseStreamAddress(const std::string& text)
{
    StreamAddress out;
    out.url = text;
    const std::string address = trim(text);
    const size_t sep = address.find("://");
    if (address.size() < 3 || sep == std::string::npos || sep == 0) {
        out.error = kNoScheme;
        return out;
    }
    out.scheme = lowerAscii(address.substr(0, sep));
    if (out.scheme == "http" || out.scheme == "https") {
        out.kind = StreamAddressKind::Http;
        // The whole text is searched, query included, and independently of the DASH test, so one
        // address can have both flags set.
        out.hlsPlaylist = text.find(".m3u8") != std::string::npos;
        out.dashManifest = isDashUrl(text);
        return out;
    }
    if (out.scheme == "rtsp") {
        out.kind = StreamAddressKind::Rtsp;
        return out;
    }
    // RTMP and SRT are picked out before the general refusal below, so that the operator reads
    // which gateway to use instead of a bare list of schemes.
    if (isRtmpScheme(out.scheme)) {
        out.error = kRtmp;
        return out;
    }
    if (out.scheme == "srt") {
        out.error = kSrt;
        return out;
    }
    if (out.scheme != "udp" && out.scheme != "rtp") {
        out.error = "'" + out.scheme
            + "://' is not supported. Use http(s):// (HLS .m3u8, DASH .mpd, MPEG-TS, Icecast/Shoutcast), udp:// or "
              "rtp:// (MPEG-TS) or rtsp://.";
        return out;
    }
    // On failure, fields parsed before the faulty part stay filled; only kind and error tell that
    // the address is unusable.
    if (const auto reason = parseDatagramRest(address.substr(sep + 3), out)) {
        out.error = streamAddressError(address, *reason);
        return out;
    }
    out.kind = out.scheme == "udp" ? StreamAddressKind::Udp : StreamAddressKind::Rtp;
    return out;
}

// Masks first, so that the search for credentials runs on the address itself and not on its
// escaped form.
std::string StreamAddress::shown() const
{
    return escapeForLog(maskUrlPassword(url));
}

bool isIPv4Literal(const std::string& text)
{
    return ipv4Parts(text).has_value();
}

// False for text that is not an IPv4 literal. The multicast range is told by the first number
// alone, 224 to 239.
bool isMulticastIPv4(const std::string& text)
{
    const auto parts = ipv4Parts(text);
    return parts && (*parts)[0] >= 224 && (*parts)[0] <= 239;
}

bool isDashUrl(const std::string& text)
{
    // Lower-casing lets ".MPD" match too, unlike the ".m3u8" test in parseStreamAddress.
    const std::string url = lowerAscii(trim(text));
    if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0)
        return false;
    for (size_t pos = url.find(".mpd"); pos != std::string::npos; pos = url.find(".mpd", pos + 1)) {
        const size_t after = pos + 4;
        if (after == url.size() || url[after] == '?' || url[after] == '#')
            return true;
    }
    return false;
}

std::string maskUrlPassword(const std::string& text)
{
    // A token in the query ("?token=...") is as secret as a password, whatever the scheme.
    const std::string tokensMasked = UrlCredentials(text).maskedTokens("***");
    // From here on, offsets refer to the text with its tokens already masked; mixing them with
    // offsets into the argument would cut at the wrong place.
    const size_t sep = tokensMasked.find("://");
    if (tokensMasked.size() < 3 || sep == std::string::npos)
        return tokensMasked;
    const std::string scheme = lowerAscii(tokensMasked.substr(0, sep));
    if (scheme != "http" && scheme != "https" && scheme != "rtsp" && scheme.rfind("rtmp", 0) != 0)
        return tokensMasked;
    const size_t authorityBegin = sep + 3;
    // The authority ends at the first '/', '?' or '#', so an '@' in the path or query is not taken
    // for user information. Without any of them, std::min turns npos into the end of the text.
    const size_t authorityEnd = std::min(tokensMasked.find_first_of("/?#", authorityBegin), tokensMasked.size());
    const std::string authority = tokensMasked.substr(authorityBegin, authorityEnd - authorityBegin);
    // The network code takes everything before the last '@' as the user information, so a
    // password may itself contain '@'.
    const size_t at = authority.rfind('@');
    if (at == std::string::npos)
        return tokensMasked;
    // The first colon ends the user name: "user:p@ss@host" becomes "user:***@host". In
    // "user@host:8080" the colon comes after the '@' and belongs to the port, so there is nothing
    // to mask.
    const size_t colon = authority.find(':');
    if (colon == std::string::npos || colon > at)
        return tokensMasked;
    return tokensMasked.substr(0, authorityBegin + colon) + ":***" + tokensMasked.substr(authorityBegin + at);
}

// The reason is set between a colon and a full stop, so it should carry no closing punctuation of
// its own.
std::string streamAddressError(const std::string& address, const std::string& reason)
{
    return "Cannot read the stream address '" + address + "': " + reason
        + ". Expected udp://@239.1.1.1:1234 (multicast), udp://@:1234 (unicast, any interface) or "
          "udp://10.0.0.1@232.1.1.1:1234 (source-specific); rtp:// alike.";
}
