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
    errReader.join();
    const int rc = ph.wait();
    if (rc != 0 || bytes.empty())
        throw std::runtime_error("ffmpeg failed (exit " + std::to_string(rc) + "): " + complaint);
    return bytes;
}

} // namespace

bool haveFfmpeg()
{
    return !ffmpegPath().empty();
}

const TsFixture& tsFixture(double seconds, bool withVideo)
{
    static std::mutex mutex;
    static std::map<std::pair<double, bool>, TsFixture> made;
    std::lock_guard<std::mutex> lock(mutex);
    const auto key = std::make_pair(seconds, withVideo);
    if (const auto it = made.find(key); it != made.end())
        return it->second;

    std::ostringstream duration;
    duration << seconds;
    std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-nostdin", "-f", "lavfi", "-i",
                                     "sine=frequency=1000:sample_rate=48000:duration=" + duration.str()};
    if (withVideo) {
        args.insert(args.end(), {"-f", "lavfi", "-i", "testsrc=size=160x90:rate=25:duration=" + duration.str(),
                                 "-map", "1:v", "-map", "0:a", "-c:v", "mpeg2video", "-b:v", "300k"});
    }
    args.insert(args.end(), {"-ac", "2", "-c:a", "mp2", "-b:a", "128k", "-f", "mpegts", "pipe:1"});
    TsFixture fixture;
    fixture.bytes = std::make_shared<const std::string>(runFfmpeg(args));
    fixture.seconds = seconds;
    return made.emplace(key, std::move(fixture)).first->second;
}

} // namespace kit
