// Which decoding path a stream channel takes, from its address and the probe's verdict.
#include "engine/StreamChannelSource.h"
#include "engine/StreamProbe.h"
#include "streams/StreamAddress.h"

#include <gtest/gtest.h>

namespace {

// One row holds the two inputs and the whole DecodingPath expected from them. With vlc and
// audioOnly both false the remaining path is meant: the reader feeding the transport-stream
// decoder.
struct PathCase {
    const char* url;
    TransportMode mode;
    bool vlc;       // libVLC opens the address
    bool audioOnly; // a reader of its own feeds libav
    bool dash;
    const char* label;
};

TEST(StreamChannelTest, TheAddressAndTheProbeChooseTheDecodingPath)
{
    // The rows fix an order of precedence. An HTTP address that names a playlist or manifest wins
    // over the mode: a.m3u8 goes to libVLC even as TransportStream. If the address says nothing,
    // the mode decides, as the three rows of radio.example/stream show. For udp, rtp and rtsp
    // neither counts: live.m3u8 over rtsp with AudioOnly still gives false for all three flags.
    const PathCase cases[] = {
        {"http://cdn.example/live/index.m3u8", TransportMode::Undecided, true, false, false, "HLS"},
        {"https://cdn.example/a.m3u8?token=1", TransportMode::TransportStream, true, false, false, "HLS"},
        {"http://cdn.example/live?type=.m3u8", TransportMode::Undecided, true, false, false, "HLS"}, // anywhere
        {"http://cdn.example/LIVE.M3U8", TransportMode::Undecided, false, false, false, ""},           // case-sensitive
        {"https://cdn.example/live/manifest.mpd", TransportMode::Undecided, true, false, true, "DASH (audio only)"},
        {"http://radio.example/stream", TransportMode::AudioOnly, false, true, false, "audio-only"},
        {"http://radio.example/stream", TransportMode::TransportStream, false, false, false, ""},
        {"http://radio.example/stream", TransportMode::Undecided, false, false, false, ""},
        {"http://cdn.example/channel/playlist", TransportMode::HlsPlaylist, true, false, false, "HLS"},
        {"http://cdn.example/channel/manifest", TransportMode::DashManifest, true, false, true, "DASH (audio only)"},
        {"udp://@239.1.1.1:1234", TransportMode::AudioOnly, false, false, false, ""},
        {"rtp://@239.1.1.1:5004", TransportMode::HlsPlaylist, false, false, false, ""},
        {"rtsp://cam.example/live.m3u8", TransportMode::AudioOnly, false, false, false, ""},
    };
    for (const auto& c : cases) {
        // No server is needed: the choice rests on the parsed address and the mode alone, so hosts
        // that do not exist will do.
        const DecodingPath path = chooseDecodingPath(parseStreamAddress(c.url), c.mode);
        // The mode is part of each message because the same address stands in several rows and
        // would not identify the failing one.
        EXPECT_EQ(path.vlc, c.vlc) << c.url << " mode " << static_cast<int>(c.mode);
        EXPECT_EQ(path.audioOnly, c.audioOnly) << c.url << " mode " << static_cast<int>(c.mode);
        EXPECT_EQ(path.dash, c.dash) << c.url << " mode " << static_cast<int>(c.mode);
        EXPECT_EQ(path.label, c.label) << c.url << " mode " << static_cast<int>(c.mode);
    }
}

} // namespace
