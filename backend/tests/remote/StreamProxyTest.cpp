/*
 * Checks two pure functions behind the stream proxy without any network: the test whether a target
 * URL belongs to a channel's host, and the rewriting of playlist lines into proxy URIs. Both are
 * driven by tables. For the rewriting, the helpers turn each proxy URI in the output back into the
 * URL it carries, so the tables can state plain addresses while the encoding is still exercised on
 * the round trip.
 */
#include "remote/PlaylistRewrite.h"
#include "remote/UpstreamClient.h"

#include <Poco/URI.h>

#include <gtest/gtest.h>

namespace {

// One target judged against one channel address. The reason is compared as a prefix because a
// parse failure goes on with details that the table leaves open.
struct UpstreamCase {
    std::string target, channel;
    bool accepted;
    std::string reason; // the start of it
};

TEST(StreamProxyTest, OnlyTheChannelsOwnHostAndPortMayBeFetched)
{
    // Mixed case and a spelled-out default port, so the accepted rows show that neither makes a
    // difference: STREAMS.example without a port still matches.
    const std::string ch = "http://Streams.Example:80/live/index.m3u8";
    // Without a port the scheme decides: https means 443, which fails against the channel's 80.
    // Hosts are compared whole, so streams.example.evil is refused although it begins with the
    // right name. An empty host is refused even when the channel's is empty too.
    const std::vector<UpstreamCase> cases = {
        {"http://STREAMS.example/live/seg1.ts", ch, true, ""},
        {"HTTP://streams.example:80/x.ts", "http://streams.example/live.m3u8", true, ""},
        {"https://streams.example/x.ts", "http://streams.example/live.m3u8", false,
         "port 443 does not match the channel upstream port 80"},
        {"http://streams.example:8080/x.ts", ch, false, "port 8080 does not match the channel upstream port 80"},
        {"http://other.example/x.ts", ch, false, "host 'other.example' does not match the channel upstream 'streams.example'"},
        {"http://streams.example.evil/x.ts", ch, false, "host 'streams.example.evil' does not match"},
        {"http://user:pw@streams.example/x.ts", ch, false, "URL carries userinfo"},
        {"rtsp://streams.example/x", ch, false, "scheme 'rtsp' is not http/https"},
        {"udp://@239.1.1.1:5000", "udp://@239.1.1.1:5000", false, "scheme 'udp' is not http/https"},
        {"ftp://streams.example/x.ts", ch, false, "scheme 'ftp' is not http/https"},
        {"/live/seg1.ts", ch, false, "scheme '' is not http/https"},
        {"http:///x.ts", "http:///live.m3u8", false, "host '' does not match"},
        {"http://streams.example:99999/x.ts", ch, false, "unparseable URL: "},
        {"http://streams.example/x.ts", "http://streams.example:bad/", false, "unparseable URL: "},
    };
    for (const UpstreamCase& c : cases) {
        std::string reason;
        EXPECT_EQ(checkUpstreamUrl(c.target, c.channel, reason), c.accepted) << c.target << " on " << c.channel;
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test; an empty expected reason matches any text.
        EXPECT_EQ(reason.rfind(c.reason, 0), 0u) << c.target << ": " << reason;
    }
}

// What the proxy makes of a playlist line's URI, decoded again the way the route reads it.
std::string targetOf(const std::string& proxied, const std::string& channelId)
{
    // The id is inserted as it stands, so this helper suits ids that need no escaping, such as
    // "ch1".
    const std::string prefix = "/api/stream/" + channelId + "/hls/proxy?url=";
    if (proxied.rfind(prefix, 0) != 0)
        return "not a proxy URI: " + proxied;
    // Poco decodes the parameter values here, which undoes the encoding done by the rewriting.
    // Failures come back as text so that they show up in the comparison.
    for (const auto& [name, value] : Poco::URI(proxied).getQueryParameters()) {
        if (name == "url")
            return value;
    }
    return "no url parameter";
}

struct RewriteCase {
    std::string name, playlist;
    // The output with every proxy URI replaced by "<" + the URL it carries + ">".
    std::string expected;
};

// Replaces each proxy URI in the output by "<decoded target>", so the table reads plainly and
// every URI is checked byte for byte after its round trip.
std::string decodedView(const std::string& out, const std::string& channelId)
{
    const std::string marker = "/api/stream/" + channelId + "/hls/proxy?url=";
    std::string view;
    std::size_t at = 0;
    for (std::size_t found; (found = out.find(marker, at)) != std::string::npos;) {
        // A proxy URI ends at the closing quote inside a tag or at the line feed on a line of its
        // own. One of them must follow, which holds as the rewritten text ends its last line with
        // a line feed.
        const std::size_t end = out.find_first_of("\"\n", found);
        view += out.substr(at, found - at) + "<" + targetOf(out.substr(found, end - found), channelId) + ">";
        // Continues at the terminator itself, so the quote or line feed is copied with the next
        // piece.
        at = end;
    }
    return view + out.substr(at);
}

TEST(StreamProxyTest, PlaylistUrisGoThroughTheProxyAndComeBackByteForByte)
{
    const std::string base = "http://h:8080/live/index.m3u8?token=a%2Bb";
    const std::vector<RewriteCase> cases = {
        {"CRLF and no last LF", "#EXTM3U\r\n#EXTINF:2,\r\nseg1.ts\r\nseg2.ts",
         "#EXTM3U\n#EXTINF:2,\n<http://h:8080/live/seg1.ts>\n<http://h:8080/live/seg2.ts>\n"},
        {"empty lines stay", "#EXTM3U\n\n\nseg1.ts\n\n", "#EXTM3U\n\n\n<http://h:8080/live/seg1.ts>\n\n"},
        {"attributes after URI=", "#EXT-X-KEY:METHOD=AES-128,URI=\"k.bin\",IV=0x01\n",
         "#EXT-X-KEY:METHOD=AES-128,URI=\"<http://h:8080/live/k.bin>\",IV=0x01\n"},
        {"first URI= only", "#EXT-X-X:URI=\"a.ts\",OTHER-URI=\"b.ts\"\n",
         "#EXT-X-X:URI=\"<http://h:8080/live/a.ts>\",OTHER-URI=\"b.ts\"\n"},
        {"unclosed quote copied", "#EXT-X-KEY:URI=\"k.bin\n", "#EXT-X-KEY:URI=\"k.bin\n"},
        {"relative with dots and query", "../v2/seg 1.ts?sig=x&y=%41",
         "<http://h:8080/v2/seg%201.ts?sig=x&y=%41>\n"},
        {"absolute kept", "https://cdn.example/a/b.ts?x=1#f", "<https://cdn.example/a/b.ts?x=1#f>\n"},
        {"login dropped", "http://u:secret@h:8080/live/seg.ts", "<http://h:8080/live/seg.ts>\n"},
    };
    for (const RewriteCase& c : cases)
        EXPECT_EQ(decodedView(rewritePlaylist(c.playlist, base, "ch1"), "ch1"), c.expected) << c.name;
}

TEST(StreamProxyTest, ProxyUrisCarryOnlyUnreservedCharactersLiterally)
{
    // The id holds a space, '?' and '#', which unescaped would cut the path short; they become
    // %20, %3F and %23.
    const std::string out = rewritePlaylist("seg.ts\n", "http://h/a/i.m3u8", "ch 1?#");
    EXPECT_EQ(out, "/api/stream/ch%201%3F%23/hls/proxy?url=http%3A%2F%2Fh%2Fa%2Fseg.ts\n");
    // A base with a login does not hand it to the browser either.
    EXPECT_EQ(rewritePlaylist("seg.ts", "http://u:pw@h/a/i.m3u8", "c").find("pw"), std::string::npos);
}

} // namespace
