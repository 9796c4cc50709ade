// The built program recording a sound card into a WAV and an MP3 channel on a small tmpfs of
// its own (a private mount namespace), in its own network namespace: the volume is full for a
// minute and then freed with room for about 35 s of both. Each channel closes its segment
// while the volume is full, starts the next one named for the moment it has room again, puts
// no silence for the outage into either file, and records on for the 30 s that follow, with
// its state showing the failure while it lasts and nothing after it.
#include "kit/CodecAudio.h"
#include "kit/LoggerInstance.h"
#include "kit/Prerequisite.h"
#include "kit/SoundCardProgram.h"
#include "kit/Wait.h"
#include "kit/WavFile.h"
#include "kit/WavTmpfs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

constexpr int rate = 48000;
constexpr double outageLimitSeconds = 10;
constexpr std::uint64_t wavBytesPerSecond = rate * 2 * 2; // pcm16 stereo
constexpr std::uint64_t mp3BytesPerSecond = 128 * 1000 / 8;

struct ChannelFormat {
    const char* id;
    const char* extension;
};
const ChannelFormat channels[] = {{"ch1", "wav"}, {"ch2", "mp3"}};

// The local second of the day of an instant, as the program names its segments.
int localSecondOfDay(std::time_t at)
{
    std::tm local {};
    ::localtime_r(&at, &local);
    return local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
}

int secondOfDay(const std::string& fileName)
{
    return std::stoi(fileName.substr(0, 2)) * 3600 + std::stoi(fileName.substr(3, 2)) * 60
        + std::stoi(fileName.substr(6, 2));
}

// A segment as an outside reader hears it: its length and its longest run of silence (all
// frames zero in a WAV file; 20 ms windows below -60 dB once an MP3 file is decoded).
struct Heard {
    double seconds = -1;
    double longestSilence = 0;
    std::string error;
};

Heard hear(const std::string& path)
{
    Heard heard;
    std::vector<float> samples;
    unsigned count = 2;
    unsigned sampleRate = rate;
    if (fs::path(path).extension() == ".wav") {
        const WavFile file = WavFile::read(path);
        if (!file.ok) {
            heard.error = file.error;
            return heard;
        }
        samples.assign(file.samples.begin(), file.samples.end());
        count = file.channels;
        sampleRate = file.sampleRate;
    } else {
        codec::Decoded decoded = codec::decodeWithFfmpeg(path);
        if (!decoded.ok) {
            heard.error = decoded.error;
            return heard;
        }
        samples = std::move(decoded.samples);
        count = static_cast<unsigned>(decoded.channels);
        sampleRate = static_cast<unsigned>(decoded.sampleRate);
    }
    const std::size_t frames = samples.size() / count;
    heard.seconds = static_cast<double>(frames) / sampleRate;
    const std::size_t window = fs::path(path).extension() == ".wav" ? 1 : sampleRate / 50;
    std::size_t run = 0, longest = 0;
    for (std::size_t from = 0; from + window <= frames; from += window) {
        double energy = 0;
        for (std::size_t i = from * count; i < (from + window) * count; ++i)
            energy += static_cast<double>(samples[i]) * samples[i];
        const bool silent = window == 1 ? energy == 0 : 10 * std::log10(energy / (window * count) + 1e-30) < -60;
        run = silent ? run + window : 0;
        longest = std::max(longest, run);
    }
    heard.longestSilence = static_cast<double>(longest) / sampleRate;
    return heard;
}

std::size_t linesWith(const std::string& log, const std::string& channel, const std::string& fragment)
{
    std::size_t n = 0;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line))
        n += line.find("Channel " + channel + ":") != std::string::npos && line.find(fragment) != std::string::npos;
    return n;
}

using DiskOutageE2E = kit::SoundCardProgram;

TEST_F(DiskOutageE2E, AMinuteOfFullVolumeEndsEachSegmentAndTheNextStartsWhenThereIsRoom)
{
    ASSERT_GE(loadStudioSource(), 0);
    kit::PipeFeeder feeder(studioFifo(), 2, rate, kit::PipeFeeder::sine(1000, 0.5f, 2, rate));
    fs::create_directories(archive());
    const std::string settingsJson = R"({"archiveDir": ")" + archive() + R"(", "channels": {
        "ch1": {"sourceType": "soundcard", "deviceName": "Studio Feed A", "format": "pcm16"},
        "ch2": {"sourceType": "soundcard", "deviceName": "Studio Feed A", "format": "mp3", "bitrate": 128}}})";
    fs::create_directories(kit::LoggerInstance::dataFolder(root()));
    kit::writeFile(statePath(), R"({"recording":[)"
                                R"({"channelId":"ch1","deviceName":"Studio Feed A","channels":2,"sampleRate":48000,"bitDepth":16},)"
                                R"({"channelId":"ch2","deviceName":"Studio Feed A","channels":2,"sampleRate":48000,"bitDepth":16}]})");
    // Segments are named by the real clock; no top of the hour may split them.
    kit::waitClearOfHourTop(180s);

    const WavTmpfsResult result = runWithTmpfs(archive(), "size=24m", false, [&]() -> std::string {
        std::ostringstream report;
        const std::string filler = archive() + "/filler";
        fillVolumeLeaving(filler, archive(), 3 * (wavBytesPerSecond + mp3BytesPerSecond));
        kit::LoggerInstance logger(root(), settingsJson, {}, pulse.clientEnv());
        logger.start();
        if (!logger.waitReady())
            return "not ready:\n" + logger.output();
        auto failures = [&] { return linesWith(logger.output(), "ch1", "failed (disk full") > 0
                                         && linesWith(logger.output(), "ch2", "failed (disk full") > 0; };
        if (!kit::waitUntil(failures, 60s))
            return "the volume did not fill:\n" + logger.output();
        const auto fullFrom = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(15s);
        const kit::HttpAnswer whileFull = kit::httpGet(9157, "/api/recording/state");
        std::this_thread::sleep_for(45s);
        const std::string logWhileFull = logger.output();

        // Taken before the volume has room: nothing can be named or written for a later moment.
        const std::time_t freedAt = std::time(nullptr);
        const auto freed = std::chrono::steady_clock::now();
        fillVolumeLeaving(filler, archive(), 35 * (wavBytesPerSecond + mp3BytesPerSecond) + 2 * 256 * 1024);
        report << "fullFor=" << std::chrono::duration<double>(freed - fullFrom).count() << "\n";
        std::this_thread::sleep_for(30s);
        const kit::HttpAnswer after = kit::httpGet(9157, "/api/recording/state");
        logger.process().signal(SIGTERM);
        report << "exit=" << logger.process().wait(30s) << "\n";
        const double recorded = std::chrono::duration<double>(std::chrono::steady_clock::now() - freed).count();
        const std::string log = logger.output();

        report << "errorWhileFull=" << (whileFull.body.find("failed for") != std::string::npos)
               << " errorAfter=" << (after.body.find("failed") != std::string::npos) << "\n";
        for (const ChannelFormat& channel : channels) {
            std::vector<std::string> segments;
            for (const auto& e : fs::recursive_directory_iterator(archive() + "/" + channel.id))
                if (e.path().extension() == std::string(".") + channel.extension)
                    segments.push_back(e.path().string());
            std::sort(segments.begin(), segments.end());
            report << channel.id << ": segments=" << segments.size() << " closed=" << linesWith(log, channel.id, "-- closing it")
                   << " paddingWhileFull="
                   << linesWith(logWhileFull, channel.id, "padding") + linesWith(logWhileFull, channel.id, "audio missing")
                   << "\n";
            for (std::size_t i = 0; i < segments.size(); ++i) {
                const Heard heard = hear(segments[i]);
                report << channel.id << "." << i << ": seconds=" << heard.seconds << heard.error
                       << " longestSilence=" << heard.longestSilence << " startsAfterFree="
                       << secondOfDay(fs::path(segments[i]).filename().string()) - localSecondOfDay(freedAt) << "\n";
            }
        }
        report << "recordedAfterFree=" << recorded << "\n";
        return report.str() + "log:\n" + log;
    });
    if (!result.skipReason.empty())
        KIT_MISSING_PREREQUISITE("no private tmpfs here (root is needed): " + result.skipReason);
    ASSERT_FALSE(result.crashed) << result.report;
    const std::string& r = result.report;
    const std::string summary = r.substr(0, r.find("log:\n"));
    RecordProperty("report", summary);
    auto number = [&](const std::string& key) {
        const auto at = r.find(key);
        return at == std::string::npos ? -1e9 : std::stod(r.substr(at + key.size()));
    };
    ASSERT_NE(r.find("exit=0\n"), std::string::npos) << r;
    EXPECT_GE(number("fullFor="), 60.0) << summary;
    EXPECT_NE(r.find("errorWhileFull=1 errorAfter=0\n"), std::string::npos) << summary;
    const double recorded = number("recordedAfterFree=");
    for (const ChannelFormat& channel : channels) {
        SCOPED_TRACE(channel.id);
        const std::string id = channel.id;
        // One close at the limit, and nothing padded or logged again and again while full.
        EXPECT_NE(r.find(id + ": segments=2 closed=1 paddingWhileFull=0\n"), std::string::npos) << summary;
        EXPECT_GE(number(id + ".1: seconds="), 29.0) << "recording goes on: " << summary;
        EXPECT_LE(number(id + ".1: seconds="), recorded + 0.5) << summary;
        for (const std::string segment : {".0", ".1"}) {
            const auto at = r.find(id + segment + ": ");
            ASSERT_NE(at, std::string::npos) << summary;
            const double silence = std::stod(r.substr(r.find("longestSilence=", at) + 15));
            EXPECT_LT(silence, 0.1) << "no silence for the outage in " << id << segment << ": " << summary;
            EXPECT_LE(silence, outageLimitSeconds) << summary;
        }
        const double resumed = std::stod(r.substr(r.find("startsAfterFree=", r.find(id + ".1: ")) + 16));
        EXPECT_GE(resumed, 0) << "named for the moment the volume had room again: " << summary;
        EXPECT_LE(resumed, 2) << summary;
    }
}

} // namespace
