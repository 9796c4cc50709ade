#pragma once
#include "streams/VideoFeed.h"

#include <chrono>
#include <set>
#include <string>
#include <vector>

// The video of an HLS channel: follows a master playlist to its first variant, polls the
// media playlist at half its target duration, joins the live stream at its two newest
// segments and hands every new transport-stream segment, in playlist order, to the sink.
// One object is one run: made when video becomes wanted, dropped when it no longer is (the
// next run joins the live stream anew). Runs on the video recorder's thread.
class HlsVideoFeed {
public:
    static constexpr std::size_t maxPlaylistBytes = 1 << 20;
    static constexpr std::size_t maxSegmentBytes = 64 << 20;

    HlsVideoFeed(VideoFeedContext& context, VideoBlockSink& sink);

    // Polls until video is no longer wanted.
    void run();

    // What one media playlist says: its target duration (6 s when it says none readable) and
    // its segment addresses resolved against the playlist's own address, in order.
    struct MediaPlaylist {
        double targetDuration = 6.0;
        std::vector<std::string> segments;
    };
    static MediaPlaylist parseMediaPlaylist(const std::string& text, const std::string& playlistUrl);
    // The first variant of a master playlist; empty when the text is none or lists none.
    static std::string firstVariant(const std::string& text);
    // The wait before the next poll: half the target duration, at least 1.5 s.
    static std::chrono::milliseconds pollWait(double targetDuration);

private:
    void poll();
    // Downloads one segment and writes it; false when no file could be opened for it.
    bool record(const std::string& url);

    VideoFeedContext& ctx;
    VideoBlockSink& sink;
    std::string mediaPlaylistUrl;
    std::set<std::string> seen; // recorded or skipped, and still listed
    bool joined = false;        // a playlist with segments was seen in this run
    bool warnedNotTs = false;
};
