#include "streams/StreamAddress.h"

#include <gtest/gtest.h>

namespace {

const std::string kExpected = ". Expected udp://@239.1.1.1:1234 (multicast), udp://@:1234 (unicast, any interface) or "
                              "udp://10.0.0.1@232.1.1.1:1234 (source-specific); rtp:// alike.";

std::string wrapped(const std::string& address, const std::string& reason)
{
    return "Cannot read the stream address '" + address + "': " + reason + kExpected;
}

struct Accepted {
    std::string text;
    StreamAddressKind kind;
    std::string scheme, host, source, iface;
    int port;
};

TEST(StreamAddressTest, AcceptedAddressesSplitIntoTheirFields)
{
    using K = StreamAddressKind;
    const std::vector<Accepted> cases = {
        {"  udp://@239.1.1.1:1234 \t\r\n", K::Udp, "udp", "239.1.1.1", "", "", 1234},
        {"udp://@:5000", K::Udp, "udp", "", "", "", 5000},
        {"udp://", K::Udp, "udp", "", "", "", 1234},
        {"udp://@239.1.1.1:", K::Udp, "udp", "239.1.1.1", "", "", 1234},
        {"rtp://239.1.1.1", K::Rtp, "rtp", "239.1.1.1", "", "", 5004},
        {"UDP://@239.1.1.1:1234?IFACE=10.0.0.2", K::Udp, "udp", "239.1.1.1", "", "10.0.0.2", 1234},
        {"udp://10.0.0.1@232.1.1.1:1234", K::Udp, "udp", "232.1.1.1", "10.0.0.1", "", 1234},
        {"udp://10.0.0.1:99@232.1.1.1:1234", K::Udp, "udp", "232.1.1.1", "10.0.0.1", "", 1234},
        {"udp://@239.1.1.1:1234/", K::Udp, "udp", "239.1.1.1", "", "", 1234},
        {"udp://@239.1.1.1:1234?&&&", K::Udp, "udp", "239.1.1.1", "", "", 1234},
        {"udp://@239.1.1.1:1234?iface=10.0.0.1&iface=10.0.0.2", K::Udp, "udp", "239.1.1.1", "", "10.0.0.2", 1234},
        {"udp://@239.1.1.1:65535", K::Udp, "udp", "239.1.1.1", "", "", 65535},
        {"udp://@239.1.1.1:00080", K::Udp, "udp", "239.1.1.1", "", "", 80},
        {"udp://@224.0.0.1:1", K::Udp, "udp", "224.0.0.1", "", "", 1},
        {"udp://@192.168.1.1:1234", K::Udp, "udp", "192.168.1.1", "", "", 1234},
        // Leading zeros mean decimal: stored in plain form, never as the octal the system would read.
        {"udp://010.0.0.001@239.001.001.010:1234?iface=010.000.000.002", K::Udp, "udp", "239.1.1.10", "10.0.0.1",
         "10.0.0.2", 1234},
        {"udp://@239.1.1.09", K::Udp, "udp", "239.1.1.9", "", "", 1234},
        {"http://", K::Http, "http", "", "", "", 0},
        {"HTTPS://user:pw@example.com:8443/live.ts?x=1", K::Http, "https", "", "", "", 0},
        {"rtsp://cam/live", K::Rtsp, "rtsp", "", "", "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const StreamAddress a = parseStreamAddress(c.text);
        EXPECT_EQ(a.kind, c.kind) << a.error;
        EXPECT_EQ(a.scheme, c.scheme);
        EXPECT_EQ(a.host, c.host);
        EXPECT_EQ(a.source, c.source);
        EXPECT_EQ(a.iface, c.iface);
        EXPECT_EQ(a.port, c.port);
        EXPECT_EQ(a.error, "");
    }
}

TEST(StreamAddressTest, RefusedAddressesGiveTheirExactText)
{
    const std::string noScheme =
        "The stream address has no scheme. Start it with http://, https://, udp://, rtp:// or rtsp://.";
    const std::string rtmp = "RTMP is not supported: the logger cannot receive RTMP. Publish the stream to a relay "
                             "that serves it as HLS -- e.g. MediaMTX, then enter http://<relay>:8888/<path>/index.m3u8 "
                             "-- or as MPEG-TS over UDP or HTTP, and enter that address.";
    const std::string srt = "SRT is not supported. Receive it with a gateway that outputs MPEG-TS over UDP "
                            "(udp://@<group>:<port>) or HTTP, and enter that address.";
    const std::string unsupportedTail =
        "://' is not supported. Use http(s):// (HLS .m3u8, DASH .mpd, MPEG-TS, Icecast/Shoutcast), udp:// or "
        "rtp:// (MPEG-TS) or rtsp://.";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", noScheme},
        {"   \t ", noScheme},
        {"ab", noScheme},
        {"://239.1.1.1", noScheme},
        {"239.1.1.1:1234", noScheme},
        {"rtmp://a/b", rtmp},
        {"RTMPS://a/b", rtmp},
        {"rtmpt://a", rtmp},
        {"rtmpe://a", rtmp},
        {"rtmpte://a", rtmp},
        {"rtmpts://a", rtmp},
        {"SRT://host:9000", srt},
        {"FTP://host/x", "'ftp" + unsupportedTail},
        {"rtmpx://a", "'rtmpx" + unsupportedTail},
        {" udp://@239.1.1.1:1234// ",
         wrapped("udp://@239.1.1.1:1234//", "a datagram address has no path")},
        {"udp://@239.1.1.1:1234/live", wrapped("udp://@239.1.1.1:1234/live", "a datagram address has no path")},
        {"udp://@[ff0e::1]:1234", wrapped("udp://@[ff0e::1]:1234", "IPv6 is not supported")},
        {"udp://@239.1.1.1:0", wrapped("udp://@239.1.1.1:0", "the port must be 1 to 65535")},
        {"udp://@239.1.1.1:70000", wrapped("udp://@239.1.1.1:70000", "the port must be 1 to 65535")},
        {"udp://@239.1.1.1:99999999999999999999",
         wrapped("udp://@239.1.1.1:99999999999999999999", "the port must be 1 to 65535")},
        {"udp://@239.1.1.1:12a4", wrapped("udp://@239.1.1.1:12a4", "the port '12a4' is not a number")},
        {"udp://@239.1.1.1:+5", wrapped("udp://@239.1.1.1:+5", "the port '+5' is not a number")},
        {"udp://@example.com:1234", wrapped("udp://@example.com:1234", "'example.com' is not an IPv4 address")},
        {"udp://@239.1.1.256", wrapped("udp://@239.1.1.256", "'239.1.1.256' is not an IPv4 address")},
        {"udp://10.0.0.x@232.1.1.1:1234",
         wrapped("udp://10.0.0.x@232.1.1.1:1234", "the source '10.0.0.x' is not an IPv4 address")},
        {"udp://10.0.0.1@192.168.1.1:1234",
         wrapped("udp://10.0.0.1@192.168.1.1:1234", "a source address needs a multicast group after the @")},
        {"udp://10.0.0.1@:1234",
         wrapped("udp://10.0.0.1@:1234", "a source address needs a multicast group after the @")},
        {"udp://@239.1.1.1:1234?iface",
         wrapped("udp://@239.1.1.1:1234?iface", "iface= needs the IPv4 address of a local interface")},
        {"udp://@239.1.1.1:1234?iface=eth0",
         wrapped("udp://@239.1.1.1:1234?iface=eth0", "iface= needs the IPv4 address of a local interface")},
        {"rtp://@239.1.1.1:1234?TTL=4",
         wrapped("rtp://@239.1.1.1:1234?TTL=4", "unknown option 'ttl' (only iface= is known)")},
        // The first reason met wins: the port comes before the host and the options.
        {"udp://@bad:0?x=1", wrapped("udp://@bad:0?x=1", "the port must be 1 to 65535")},
    };
    for (const auto& [text, error] : cases) {
        SCOPED_TRACE(text);
        const StreamAddress a = parseStreamAddress(text);
        EXPECT_EQ(a.kind, StreamAddressKind::Invalid);
        EXPECT_EQ(a.error, error);
    }
}

TEST(StreamAddressTest, IPv4LiteralsAndMulticastRange)
{
    const std::vector<std::tuple<std::string, bool, bool>> cases = {
        {"1.2.3.4", true, false},       {"001.2.3.4", true, false},   {"255.255.255.255", true, false},
        {"223.255.255.255", true, false}, {"224.0.0.0", true, true},  {"239.255.255.255", true, true},
        {"240.0.0.1", true, false},     {"0239.1.1.1", false, false}, {"1.2.3", false, false},
        {"1.2.3.4.", false, false},     {"1.2.3.256", false, false},  {"1..2.3", false, false},
        {"1.2.3.4.5", false, false},    {"+1.2.3.4", false, false},   {" 1.2.3.4", false, false},
        {"", false, false},             {"a.b.c.d", false, false},    {"1.2.3.-4", false, false},
    };
    for (const auto& [text, literal, multicast] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(isIPv4Literal(text), literal);
        EXPECT_EQ(isMulticastIPv4(text), multicast);
    }
}

TEST(StreamAddressTest, DashManifestAddresses)
{
    const std::vector<std::pair<std::string, bool>> cases = {
        {"https://cdn.example/live/Manifest.MPD?token=1", true},
        {"  http://h/a.mpd#frag \n", true},
        {"http://h/a.mpd", true},
        {"http://h/a.mpd/next", false},
        {"http://h/a.mpdx", false},
        {"http://h.mpd?x", true}, // the host counts too
        {"http://h/a.mpd/x/b.mpd", true},
        {"rtsp://h/a.mpd", false},
        {"https://h/live/index.m3u8", false},
        {"", false},
        {"h/a.mpd", false},
    };
    for (const auto& [text, dash] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(isDashUrl(text), dash);
    }
}

TEST(StreamAddressTest, PasswordsAreMaskedUpToTheLastAtOfTheAuthority)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"http://user:secret@example.com/live.ts", "http://user:***@example.com/live.ts"},
        {"HTTPS://user:secret@example.com:8443/x", "HTTPS://user:***@example.com:8443/x"},
        {"rtsp://admin:12345@cam.local:554/stream1", "rtsp://admin:***@cam.local:554/stream1"},
        {"rtmp://u:p@relay/app", "rtmp://u:***@relay/app"},
        {"rtmps://u:p@relay/app", "rtmps://u:***@relay/app"},
        // A password holding '@': the network code takes the user information up to the last '@'.
        {"rtsp://op:p@ss@cam/live", "rtsp://op:***@cam/live"},
        {"http://op:a@b@c@host:8000/x@y", "http://op:***@host:8000/x@y"},
        {"http://us@er:pw@host/", "http://us@er:***@host/"},
        {"http://user@host/x", "http://user@host/x"},
        {"http://host:8000/live.ts", "http://host:8000/live.ts"},
        {"http://user@host:8000/a:b@c", "http://user@host:8000/a:b@c"},
        {"http://host/?u=a:b@c", "http://host/?u=a:b@c"},
        // Query values named like credentials, in any scheme; other parameters stay.
        {"http://host/live?token=t0k&room=news", "http://host/live?token=***&room=news"},
        {"https://u:p@cdn.example/hls.m3u8?Api-Key=k&sig=s&x=1#sig=frag",
         "https://u:***@cdn.example/hls.m3u8?Api-Key=***&sig=***&x=1#sig=frag"},
        {"rtsp://cam/live?access_token=a", "rtsp://cam/live?access_token=***"},
        {"udp://@239.1.1.1:1234?token=t", "udp://@239.1.1.1:1234?token=***"},
        {"http://:pw@host/", "http://:***@host/"},
        {"udp://a:b@239.1.1.1:1234", "udp://a:b@239.1.1.1:1234"},
        {"ftp://u:p@h/", "ftp://u:p@h/"},
        {"u:p@h", "u:p@h"},
        {"", ""},
    };
    for (const auto& [text, masked] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(maskUrlPassword(text), masked);
    }
}

} // namespace
