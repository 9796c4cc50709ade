/*
 * Rewrites a playlist line by line so that the browser fetches everything it names through the
 * channel's proxy route. rewritePlaylist() finds the references, and proxyUri() makes each one
 * absolute, drops its login and packs it into the query of a proxy address.
 */
#include "remote/PlaylistRewrite.h"

#include "streams/RelativeUrl.h"

#include <Poco/Exception.h>
#include <Poco/URI.h>

namespace {

// Escaped so that a whole address stays one query value: a '&' in it becomes %26 and cannot start
// a new parameter, and '%' becomes %25, so its own escapes survive one decoding.
const char* const kReserved = "?#&=+;,/:@$ %";

std::string encoded(const std::string& text)
{
    std::string out;
    Poco::URI::encode(text, kReserved, out);
    return out;
}

std::string proxyUri(const std::string& channelId, const std::string& reference, const std::string& baseUrl)
{
    std::string unresolvable; // such a line goes through as written, without a log line
    std::string absolute = resolveRelativeUrl(baseUrl, reference, &unresolvable);
    // Resolving keeps a login of the base; it must not reach every browser in the clear.
    try {
        Poco::URI uri(absolute);
        if (!uri.getUserInfo().empty()) {
            uri.setUserInfo("");
            absolute = uri.toString();
        }
    } catch (const Poco::Exception&) {
    }
    return std::string(kStreamRoutePrefix) + encoded(channelId) + "/hls/proxy?url=" + encoded(absolute);
}

} // namespace

std::string rewritePlaylist(const std::string& text, const std::string& baseUrl, const std::string& channelId)
{
    std::string out;
    out.reserve(text.size() * 2);
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t end = text.find('\n', begin);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(begin, end - begin);
        // On a last line without a line feed this is text.size() + 1, which ends the loop.
        begin = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty()) {
        } else if (line.front() == '#') {
            const std::size_t attr = line.find("URI=\"");
            // 5 is the length of URI=" and npos is passed on through both steps, so a tag without
            // the attribute or its closing quote stays unchanged.
            const std::size_t open = attr == std::string::npos ? attr : attr + 5;
            const std::size_t close = open == std::string::npos ? open : line.find('"', open);
            if (close != std::string::npos)
                line = line.substr(0, open) + proxyUri(channelId, line.substr(open, close - open), baseUrl)
                    + line.substr(close);
        } else {
            line = proxyUri(channelId, line, baseUrl);
        }
        out += line;
        out += '\n';
    }
    return out;
}
