// Every recording format on a real volume that fills up and empties again (a small tmpfs in
// a private mount namespace): the channel shows the failed write at once and clears when a
// write succeeds again, no file is made that nothing could fill, and every segment left has
// its side file after an orderly stop; a WAV segment that lived through the failure is as long
// as the wall time it covered.
#include "kit/EngineEventLog.h"
#include "kit/EngineTestEnv.h"
#include "kit/LogCapture.h"
#include "kit/Prerequisite.h"
#include "kit/TempDir.h"
#include "kit/WavFile.h"
#include "kit/WavTmpfs.h"

#include "engine/SegmentWriterFactory.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

struct Format {
    const char* word;
    const char* extension;
    std::size_t freeBytes; // what the filler leaves: a second or two of this format
};

std::string name(const ::testing::TestParamInfo<Format>& info) { return info.param.word; }

int channelErrorsWith(const std::vector<std::string>& events, const std::string& text)
{
    int n = 0;
    for (const std::string& e : events)
        if (e.find(R"("type":"channelError")") != std::string::npos && e.find(text) != std::string::npos)
            ++n;
    return n;
}

class EngineDiskFullFormatsIT : public ::testing::TestWithParam<Format> {};

TEST_P(EngineDiskFullFormatsIT, TheFailedWriteShowsAtOnceClearsWithTheFirstGoodOneAndLeavesNoEmptyFile)
{
    const Format format = GetParam();
    kit::TempDir mount;
    const std::string archive = mount.path() + "/archive";
    // Room enough once the filler goes for the silence that stands in for the lost audio,
    // with as much again left for the live audio.
    const WavTmpfsResult result = runWithTmpfs(mount.path(), "size=4m", false, [&]() -> std::string {
        std::ostringstream report;
        const std::string filler = mount.path() + "/filler";
        std::ofstream(filler) << std::string(4 * 1024 * 1024 - format.freeBytes, 'x');
        EngineTestEnv env;
        // Mid-hour, so no top of the hour splits the segments the test counts.
        env.clock->jumpTo(EngineTestClock::utcTicks(2026, 3, 10, 10, 5, 0));
        kit::LogCapture log{{"AudioEngine"}};
        EngineEventLog events(env.bus);
        env.audio->addDevice({"Line In", 2});
        env.writeSettingsFile(R"({"channels":[{"id":"ch1","deviceName":"line","format":")" + std::string(format.word)
                              + R"(","recordingPath":")" + archive + R"("}]})");
        AudioEngine::Seams seams = env.seams();
        seams.segmentWriters = createSegmentWriter;
        seams.timings.reopenInterval = milliseconds(100);
        seams.timings.segmentOpenInterval = milliseconds(50); // many chances to make empty files
        auto engine = env.makeEngine(seams);
        if (!engine->startRecording("ch1", "", 2, 48000, 16))
            return "cannot start";
        auto error = [&] { return engine->getStatus().at("ch1").error; };
        const auto pacedFrom = Clock::now();
        env.audio->startClockedPacing(milliseconds(10), 480, 0.25f); // real time

        // The free bytes take a second or two of WAV, and many more of an encoder given a steady
        // level: the wait is for the failure, however long the encoded audio takes to fill them.
        const bool failed = log.waitFor("failed (disk full, or the volume went away)", 1, std::chrono::seconds(90));
        const auto failedAt = Clock::now();
        report << "full after " << std::chrono::duration<double>(failedAt - pacedFrom).count() << " s\n";
        const bool shown = EngineTestEnv::waitUntil([&] { return !error().empty(); }, milliseconds(3000));
        report << "failed=" << failed << " shownWithin3s=" << (shown && Clock::now() - failedAt < milliseconds(3000))
               << "\nerror=" << error() << "\n";
        // Full for a while: long enough for the segment to be given up and many opens to be due.
        std::this_thread::sleep_for(milliseconds(1500));
        report << "stillShown=" << !error().empty() << "\n";

        fs::remove(filler);
        const auto freedAt = Clock::now();
        const bool cleared = EngineTestEnv::waitUntil([&] { return error().empty(); }, milliseconds(3000));
        report << "clearedWithin3s=" << (cleared && Clock::now() - freedAt < milliseconds(3000)) << "\n";
        std::this_thread::sleep_for(milliseconds(1200));
        engine->stopRecording("ch1");
        const auto stoppedAt = Clock::now();
        log.waitFor("Stopped writing audio files", 1, std::chrono::seconds(5));
        env.audio->stopPacing();
        engine.reset();

        // The audio after the gap sits at its wall time: a WAV segment that lived through the
        // whole failure is as long as the time it was open.
        const auto opened = log.matching("Started initial segment for channel ch1");
        if (format.extension == std::string("wav") && opened.size() == 1) {
            const WavFile wav = WavFile::read(opened[0].text.substr(opened[0].text.find(": /") + 2));
            const double wall = std::chrono::duration<double>(stoppedAt - opened[0].at).count();
            report << "durationWithinASecond="
                   << (wav.ok && std::abs(static_cast<double>(wav.frames()) / 48000.0 - wall) < 1.0) << " ("
                   << (wav.ok ? std::to_string(static_cast<double>(wav.frames()) / 48000.0) : wav.error) << " s of "
                   << wall << " s)\n";
        }

        const auto raised = events.take();
        report << "raised=" << channelErrorsWith(raised, "failed (disk full, or the volume went away)")
               << " clearedEvents=" << channelErrorsWith(raised, R"("error":"")") << "\n";
        int segments = 0, empty = 0, withoutSide = 0;
        for (const auto& entry : fs::recursive_directory_iterator(archive)) {
            if (entry.path().extension() != std::string(".") + format.extension)
                continue;
            ++segments;
            empty += entry.file_size() == 0;
            withoutSide += !fs::exists(entry.path().string() + ".dat");
        }
        report << "segments=" << segments << " empty=" << empty << " withoutSide=" << withoutSide << "\n";
        return report.str();
    });
    if (!result.skipReason.empty())
        KIT_MISSING_PREREQUISITE("no private tmpfs here (root is needed): " + result.skipReason);
    ASSERT_FALSE(result.crashed) << result.report;
    const std::string& r = result.report;
    EXPECT_NE(r.find("failed=1 shownWithin3s=1\n"), std::string::npos) << r;
    EXPECT_NE(r.find("error=Write to '" + archive + "/"), std::string::npos) << r;
    EXPECT_NE(r.find("' failed (disk full, or the volume went away) -- trying to reopen the file and append to it\n"),
              std::string::npos) << r;
    EXPECT_NE(r.find("stillShown=1\n"), std::string::npos) << r;
    EXPECT_NE(r.find("clearedWithin3s=1\n"), std::string::npos) << r;
    EXPECT_EQ(r.find("raised=0"), std::string::npos) << "the clients are told: " << r;
    EXPECT_EQ(r.find("clearedEvents=0"), std::string::npos) << "and told when it cleared: " << r;
    EXPECT_NE(r.find(" empty=0 withoutSide=0\n"), std::string::npos) << r;
    if (format.extension == std::string("wav")) {
        EXPECT_NE(r.find("durationWithinASecond=1"), std::string::npos) << r;
    }
    // The segment of the failure, and at most one more opened once there was room.
    EXPECT_NE(r.find("segments="), std::string::npos) << r;
    const int segments = std::stoi(r.substr(r.find("segments=") + 9));
    EXPECT_GE(segments, 1) << r;
    EXPECT_LE(segments, 2) << r;
}

INSTANTIATE_TEST_SUITE_P(Formats, EngineDiskFullFormatsIT,
                         ::testing::Values(Format{"pcm16", "wav", 300 * 1024}, Format{"mp3", "mp3", 96 * 1024},
                                           Format{"mp2", "mp2", 96 * 1024}, Format{"ogg", "ogg", 96 * 1024}),
                         name);

} // namespace
