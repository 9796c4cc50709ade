/*
 * Runs ffmpeg as a child process to synthesise transport streams and keeps the results in memory
 * for the life of the process. tsFixture and h264TsFixture build an argument list, which doubles
 * as the cache key in madeOnce; on a miss, runFfmpeg captures what ffmpeg writes to standard
 * output. Both share one cache and mutex, so callers on different threads are served one at a
 * time.
 */
#include "kit/TsFixture.h"

#include <Poco/Environment.h>
#include <Poco/File.h>
#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>
#include <Poco/StreamCopier.h>
#include <Poco/StringTokenizer.h>

#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kit {

namespace {

std::string ffmpegPath()
{
    // The first match in PATH order wins; an empty result means that no directory holds an ffmpeg.
    Poco::StringTokenizer dirs(Poco::Environment::get("PATH", "/usr/bin"), ":", Poco::StringTokenizer::TOK_IGNORE_EMPTY);
    for (const auto& dir : dirs) {
        const std::string candidate = dir + "/ffmpeg";
        if (Poco::File(candidate).exists())
            return candidate;
    }
    return {};
}

std::string runFfmpeg(const std::vector<std::string>& args)
{
    Poco::Pipe out;
    Poco::Pipe err;
    Poco::ProcessHandle ph = Poco::Process::launch(ffmpegPath(), args, nullptr, &out, &err);
    std::string bytes;
    std::string complaint;
    // Read stderr beside stdout, so that neither pipe fills up and blocks ffmpeg.
    std::thread errReader([&] {
        Poco::PipeInputStream in(err);
        Poco::StreamCopier::copyToString(in, complaint);
    });
    Poco::PipeInputStream in(out);
    Poco::StreamCopier::copyToString(in, bytes);
    // The join comes before complaint is used below: until then the thread may still be writing
    // it.
    errReader.join();
    const int rc = ph.wait();
    // Empty output counts as failure even with exit code 0, so a fixture never holds zero bytes.
    if (rc != 0 || bytes.empty())
        throw std::runtime_error("ffmpeg failed (exit " + std::to_string(rc) + "): " + complaint);
    return bytes;
}

} // namespace

bool haveFfmpeg()
{
    return !ffmpegPath().empty();
}

namespace {

// Made once per process for each set of ffmpeg arguments.
const TsFixture& madeOnce(const std::vector<std::string>& args, double seconds)
{
    static std::mutex mutex;
    static std::map<std::vector<std::string>, TsFixture> made;
    // Held while ffmpeg runs, so two threads asking for the same stream start it once. If it
    // throws, nothing is stored and the next call tries again.
    std::lock_guard<std::mutex> lock(mutex);
    if (const auto it = made.find(args); it != made.end())
        return it->second;
    TsFixture fixture;
    fixture.bytes = std::make_shared<const std::string>(runFfmpeg(args));
    fixture.seconds = seconds;
    // Map nodes do not move on later inserts, so the returned reference stays valid.
    return made.emplace(args, std::move(fixture)).first->second;
}

std::string secondsText(double seconds)
{
    std::ostringstream text;
    text << seconds;
    return text.str();
}

} // namespace

const TsFixture& tsFixture(double seconds, bool withVideo)
{
    const std::string duration = secondsText(seconds);
    std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-nostdin", "-f", "lavfi", "-i",
                                     "sine=frequency=1000:sample_rate=48000:duration=" + duration};
    if (withVideo) {
        // The tone is input 0 and the picture input 1, hence the crossed maps.
        args.insert(args.end(), {"-f", "lavfi", "-i", "testsrc=size=160x90:rate=25:duration=" + duration,
                                 "-map", "1:v", "-map", "0:a", "-c:v", "mpeg2video", "-b:v", "300k"});
    }
    args.insert(args.end(), {"-ac", "2", "-c:a", "mp2", "-b:a", "128k", "-f", "mpegts", "pipe:1"});
    return madeOnce(args, seconds);
}

const TsFixture& h264TsFixture(double seconds)
{
    const std::string duration = secondsText(seconds);
    // A group of 50 frames at 25 frames/s gives the 2 s keyframe spacing; the scene-cut threshold
    // of 0 keeps extra keyframes out.
    return madeOnce({"-hide_banner", "-loglevel", "error", "-nostdin", "-f", "lavfi", "-i",
                     "testsrc=size=160x90:rate=25:duration=" + duration, "-f", "lavfi", "-i",
                     "sine=frequency=1000:sample_rate=48000:duration=" + duration, "-map", "0:v", "-map", "1:a",
                     "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-g", "50", "-sc_threshold",
                     "0", "-c:a", "aac", "-b:a", "96k", "-ac", "2", "-f", "mpegts", "pipe:1"},
                    seconds);
}

} // namespace kit
