#pragma once
#include "kit/Process.h"
#include "kit/TempDir.h"

#include <chrono>
#include <memory>
#include <string>

namespace kit {

// An HLS or DASH presentation of a sine tone (AAC, 48 kHz stereo, 1-second segments) in a
// temporary folder, to serve with HttpTestServer::serveFolder. A live one is written by
// ffmpeg at the real rate while the object lives, so its playlist grows (every segment stays
// listed); a finished one (video on demand) is made at once.
class MediaFolder {
public:
    enum class Kind { Hls, Dash };

    // A live folder returns once its playlist lists at least two segments; throws
    // std::runtime_error when ffmpeg fails or is too slow.
    static std::unique_ptr<MediaFolder> live(Kind kind, int frequency = 1000);
    // A live HLS presentation that also carries H.264 video (160x90, 25 frames/s, a keyframe
    // every segment), as a TV stream's would.
    static std::unique_ptr<MediaFolder> liveWithVideo();
    static std::unique_ptr<MediaFolder> finished(Kind kind, double seconds, int frequency = 1000);
    ~MediaFolder(); // ends ffmpeg

    MediaFolder(const MediaFolder&) = delete;
    MediaFolder& operator=(const MediaFolder&) = delete;

    const std::string& path() const { return folder.path(); }
    // "index.m3u8" or "index.mpd".
    std::string playlistName() const;
    // The playlist or manifest as it is now.
    std::string playlist() const;

private:
    MediaFolder(Kind kind, bool live, double seconds, int frequency, bool video = false);

    const Kind kind;
    TempDir folder;
    std::unique_ptr<Process> writer; // the live ffmpeg
};

} // namespace kit
