/*
 * Builds an ffmpeg command line that writes a sine tone as HLS or DASH into the object's temporary
 * folder. A finished presentation comes from a blocking run, so the constructor returns with the
 * files complete. A live one leaves ffmpeg running as a child held in `writer`, and the
 * constructor polls the folder until there is something to serve. The factories differ only in
 * what they pass to the one private constructor.
 */
#include "kit/MediaFolder.h"

#include "kit/MediaFixture.h"
#include "kit/Priority.h"
#include "kit/WavTools.h"

#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kit {

namespace {

// Process starts a program by its exact path and does not search PATH, so the shell is asked for
// the full one. The newline it prints must go, or it would count as part of the file name.
std::string ffmpegProgram()
{
    std::string path = wavtools::run("command -v ffmpeg").output;
    while (!path.empty() && (path.back() == '\n' || path.back() == '\r'))
        path.pop_back();
    if (path.empty())
        throw std::runtime_error("ffmpeg is not installed");
    return path;
}

size_t segmentsIn(const std::string& folder)
{
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        // HLS segments are named by the seg%03d.ts pattern given below, DASH ones by ffmpeg's own
        // default. Playlists and DASH initialisation files match neither prefix.
        if (name.rfind("seg", 0) == 0 || name.rfind("chunk-", 0) == 0)
            ++n;
    }
    return n;
}

} // namespace

std::unique_ptr<MediaFolder> MediaFolder::live(Kind kind, int frequency)
{
    return std::unique_ptr<MediaFolder>(new MediaFolder(kind, true, 0, frequency));
}

std::unique_ptr<MediaFolder> MediaFolder::liveWithVideo()
{
    return std::unique_ptr<MediaFolder>(new MediaFolder(Kind::Hls, true, 0, 1000, true));
}

std::unique_ptr<MediaFolder> MediaFolder::finished(Kind kind, double seconds, int frequency)
{
    return std::unique_ptr<MediaFolder>(new MediaFolder(kind, false, seconds, frequency));
}

MediaFolder::MediaFolder(Kind k, bool live, double seconds, int frequency, bool video)
    : kind(k)
{
    std::ostringstream source;
    source << "sine=frequency=" << frequency << ":sample_rate=48000";
    // Without a duration the sine source never ends, which keeps a live writer going.
    if (!live)
        source << ":duration=" << seconds;
    std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
    if (live)
        args.push_back("-re");
    args.insert(args.end(), {"-f", "lavfi", "-i", source.str()});
    if (video) {
        // With two inputs the streams are mapped by hand: picture from the second, tone from the
        // first. A keyframe every 25 frames at 25 frames/s falls once a second, matching the
        // segment length.
        args.insert(args.end(), {"-f", "lavfi", "-i", "testsrc=size=160x90:rate=25", "-map", "1:v", "-map", "0:a",
                                 "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-g", "25",
                                 "-sc_threshold", "0"});
    }
    args.insert(args.end(), {"-ac", "2", "-c:a", "aac", "-b:a", "96k"});
    if (kind == Kind::Hls) {
        args.insert(args.end(), {"-f", "hls", "-hls_time", "1", "-hls_list_size", "0", "-hls_segment_filename",
                                 folder.file("seg%03d.ts")});
        if (!live)
            args.insert(args.end(), {"-hls_playlist_type", "vod"});
    } else {
        args.insert(args.end(), {"-f", "dash", "-seg_duration", "1", "-use_template", "1", "-use_timeline", "1"});
    }
    args.push_back(folder.file(playlistName()));

    if (!live) {
        // runFfmpeg takes shell text, hence the quoting; the live branch passes its arguments as
        // they are, with no shell between.
        std::string line;
        for (const auto& a : args)
            line += " " + wavtools::quote(a);
        runFfmpeg(line);
        return;
    }
    writer = spawnAboveTheProgram(ffmpegProgram(), args, {}, folder.file("ffmpeg.log"));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (segmentsIn(folder.path()) < 2 || !fileExists(folder.file(playlistName()))) {
        // An ffmpeg that has died is reported at once with its own output, not after the full 15
        // seconds.
        if (!writer->running())
            throw std::runtime_error("the live ffmpeg ended: " + writer->output());
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("the live ffmpeg wrote no segments in time: " + writer->output());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Members go in reverse order of declaration, so ffmpeg is killed before `folder` is destroyed.
MediaFolder::~MediaFolder() = default;

std::string MediaFolder::playlistName() const
{
    return kind == Kind::Hls ? "index.m3u8" : "index.mpd";
}

std::string MediaFolder::playlist() const
{
    return readFile(folder.file(playlistName()));
}

} // namespace kit
