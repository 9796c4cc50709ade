// The way back from a full volume, with the real writers on a small tmpfs in a private mount
// namespace and the outage limit at 2 s: an outage shorter than the limit is put back as
// silence in the same file, which stays as long as the time it covered; a longer one closes
// the segment while the volume is full, and the audio after it starts a new segment named for
// the moment the volume has room again, with no silence in either file, and recording goes on
// in the room there is. Neither floods the log while the volume is full.
#include "kit/CodecAudio.h"
#include "kit/EngineTestEnv.h"
#include "kit/LogCapture.h"
#include "kit/Prerequisite.h"
#include "kit/TempDir.h"
#include "kit/WavFile.h"
#include "kit/WavTmpfs.h"

#include "engine/SegmentWriterFactory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Steady = std::chrono::steady_clock;

constexpr int rate = 48000;
constexpr auto outageLimit = std::chrono::seconds(2);

struct Format {
    const char* word;
    const char* extension;
    std::uint64_t bytesPerSecond; // of the segment, as a test of the volume's room counts it
};

struct Outage {
    const char* name;
    milliseconds full;       // after the failed write
    double roomSeconds;      // of audio, once freed, beyond the margin a new segment asks
    milliseconds recordFor;  // after the volume was freed
    bool newSegment;
};

const Format formats[] = {{"pcm16", "wav", rate * 2 * 2}, {"mp3", "mp3", 128 * 1000 / 8}};
const Outage outages[] = {
    {"short", milliseconds(800), 60, milliseconds(2500), false},
    {"long", milliseconds(8000), 6, milliseconds(5000), true},
};

using Param = std::tuple<Format, Outage>;

std::string name(const ::testing::TestParamInfo<Param>& info)
{
    return std::string(std::get<1>(info.param).name) + "_" + std::get<0>(info.param).word;
}

// What a segment holds as an outside reader sees it.
struct Heard {
    double seconds = -1;
    double silentSeconds = 0; // WAV only: frames that are all zeros
    double longestSilence = 0;
    std::string error;
};

Heard hear(const std::string& path, bool wav)
{
    Heard heard;
    if (!wav) {
        const codec::Decoded decoded = codec::decodeWithFfmpeg(path);
        if (!decoded.ok)
            heard.error = decoded.error;
        else
            heard.seconds = static_cast<double>(decoded.frames()) / decoded.sampleRate;
        return heard;
    }
    const WavFile file = WavFile::read(path);
    if (!file.ok) {
        heard.error = file.error;
        return heard;
    }
    heard.seconds = static_cast<double>(file.frames()) / file.sampleRate;
    std::uint64_t silent = 0, run = 0, longest = 0;
    for (std::uint64_t frame = 0; frame < file.frames(); ++frame) {
        bool zero = true;
        for (unsigned c = 0; c < file.channels; ++c)
            zero = zero && file.samples[frame * file.channels + c] == 0.0;
        run = zero ? run + 1 : 0;
        silent += zero;
        longest = std::max(longest, run);
    }
    heard.silentSeconds = static_cast<double>(silent) / file.sampleRate;
    heard.longestSilence = static_cast<double>(longest) / file.sampleRate;
    return heard;
}

// Seconds of the day of a segment name HH-MM-SS.ext.
int secondOfDay(const std::string& fileName)
{
    return std::stoi(fileName.substr(0, 2)) * 3600 + std::stoi(fileName.substr(3, 2)) * 60
        + std::stoi(fileName.substr(6, 2));
}

class EngineDiskFullOutageIT : public ::testing::TestWithParam<Param> {};

TEST_P(EngineDiskFullOutageIT, TheAudioAfterTheOutageSitsAtItsTimeAndNeverFillsTheVolumeAgain)
{
    const auto [format, outage] = GetParam();
    const bool wav = format.extension == std::string("wav");
    kit::TempDir mount;
    const std::string archive = mount.path() + "/archive";
    const WavTmpfsResult result = runWithTmpfs(mount.path(), "size=16m", false, [&]() -> std::string {
        std::ostringstream report;
        const std::string filler = mount.path() + "/filler";
        fillVolumeLeaving(filler, mount.path(), 2 * format.bytesPerSecond); // two seconds, then it is full
        EngineTestEnv env;
        // Mid-hour, so no top of the hour splits the segments the test counts.
        env.clock->jumpTo(EngineTestClock::utcTicks(2026, 3, 10, 10, 5, 0));
        kit::LogCapture log{{"AudioEngine"}};
        env.audio->addDevice({"Line In", 2});
        env.writeSettingsFile(R"({"channels":[{"id":"ch1","deviceName":"line","format":")" + std::string(format.word)
                              + R"(","bitrate":128,"recordingPath":")" + archive + R"("}]})");
        AudioEngine::Seams seams = env.seams();
        seams.segmentWriters = createSegmentWriter;
        seams.timings.writeOutageLimit = outageLimit;
        auto engine = env.makeEngine(seams);
        if (!engine->startRecording("ch1", "", 2, rate, 16))
            return "cannot start";
        auto error = [&] { return engine->getStatus().at("ch1").error; };
        const auto started = Steady::now();
        env.audio->startClockedPacing(milliseconds(10), 480, 0.25f); // real time, never zero

        // An encoder holds some audio back: the wait is for the failure, however long it takes.
        const bool failed = log.waitFor("failed (disk full, or the volume went away)", 1, std::chrono::seconds(60));
        const double before = std::chrono::duration<double>(Steady::now() - started).count();
        std::this_thread::sleep_for(outage.full);
        report << "failed=" << failed << " shownWhileFull=" << !error().empty() << "\n";
        const std::size_t paddingWhileFull = log.count("padding") + log.count("audio missing");

        // Taken before the volume has room: nothing can be named or written for a later moment.
        const auto freed = Steady::now();
        const std::int64_t freedTicks = env.clock->nowTicks();
        fillVolumeLeaving(filler, mount.path(), static_cast<std::uint64_t>(outage.roomSeconds * format.bytesPerSecond)
                                              + 256 * 1024);
        const bool cleared = EngineTestEnv::waitUntil([&] { return error().empty(); }, milliseconds(5000));
        std::this_thread::sleep_for(outage.recordFor - (Steady::now() - freed));
        engine->stopRecording("ch1");
        const double recorded = std::chrono::duration<double>(Steady::now() - freed).count();
        log.waitFor("Stopped writing audio files", 1, std::chrono::seconds(10));
        env.audio->stopPacing();
        engine.reset();

        report << "cleared=" << cleared << " paddingWhileFull=" << paddingWhileFull
               << " closed=" << log.count("-- closing it") << " missingLines=" << log.count("s of audio missing")
               << " noRoomLines=" << log.count("no room on the volume") << "\n";
        std::vector<std::string> segments;
        for (const auto& entry : fs::recursive_directory_iterator(archive))
            if (entry.path().extension() == std::string(".") + format.extension)
                segments.push_back(entry.path().string());
        std::sort(segments.begin(), segments.end());
        report << "segments=" << segments.size() << "\n";
        const double freedSecond = static_cast<double>(freedTicks % (86400LL * Clock::ticksPerSecond)) / Clock::ticksPerSecond;
        const double total = std::chrono::duration<double>(Steady::now() - started).count();
        for (std::size_t i = 0; i < segments.size(); ++i) {
            const Heard heard = hear(segments[i], wav);
            report << "segment" << i << ": " << heard.seconds << " s" << heard.error
                   << " silent=" << heard.silentSeconds << " longestSilence=" << heard.longestSilence
                   << " startsAfterFree=" << secondOfDay(fs::path(segments[i]).filename().string()) - freedSecond
                   << "\n";
        }
        report << "beforeFailure=" << before << " recordedAfterFree=" << recorded << " total=" << total << "\n";
        return report.str();
    });
    if (!result.skipReason.empty())
        KIT_MISSING_PREREQUISITE("no private tmpfs here (root is needed): " + result.skipReason);
    ASSERT_FALSE(result.crashed) << result.report;
    const std::string& r = result.report;
    RecordProperty("report", r);
    auto number = [&](const std::string& key, std::size_t from = 0) {
        const auto at = r.find(key, from);
        return at == std::string::npos ? -1e9 : std::stod(r.substr(at + key.size()));
    };
    EXPECT_NE(r.find("failed=1 shownWhileFull=1\n"), std::string::npos) << r;
    EXPECT_NE(r.find("cleared=1 paddingWhileFull=0 "), std::string::npos) << "nothing padded while full: " << r;
    const double before = number("beforeFailure="), after = number("recordedAfterFree="), total = number("total=");

    if (!outage.newSegment) {
        // Put back in the same file: as long as the time it covered, the lost audio as one
        // run of silence as long as the outage (less what the failed write still stored).
        EXPECT_NE(r.find(" closed=0 missingLines=1 "), std::string::npos) << r;
        ASSERT_EQ(number("segments="), 1) << r;
        EXPECT_NEAR(number("segment0: "), total, wav ? 0.25 : 0.4) << r;
        if (wav) {
            EXPECT_GE(number("longestSilence=", r.find("segment0")), outage.full.count() / 1000.0 - 0.1) << r;
            EXPECT_LT(number("longestSilence=", r.find("segment0")), outage.full.count() / 1000.0 + 1.0) << r;
        }
        return;
    }
    // Closed at the limit, reopened once when the volume had room, no silence in either.
    EXPECT_NE(r.find(" closed=1 missingLines=0 noRoomLines=1\n"), std::string::npos) << r;
    ASSERT_EQ(number("segments="), 2) << r;
    EXPECT_LE(number("segment0: "), before + 0.3) << "the first holds the audio up to the failure: " << r;
    const double resumed = number("startsAfterFree=", r.find("segment1"));
    EXPECT_GE(resumed, -1.0) << "the second is named for the moment the volume had room again: " << r;
    EXPECT_LE(resumed, 2.0) << r;
    EXPECT_GE(number("segment1: "), after - 2.0) << "and records on: " << r;
    EXPECT_LE(number("segment1: "), after + 0.3) << r;
    if (wav) {
        EXPECT_EQ(number("silent=", r.find("segment0")), 0) << r;
        EXPECT_EQ(number("silent=", r.find("segment1")), 0) << r;
    }
}

INSTANTIATE_TEST_SUITE_P(Outages, EngineDiskFullOutageIT,
                         ::testing::Combine(::testing::ValuesIn(formats), ::testing::ValuesIn(outages)), name);

} // namespace
