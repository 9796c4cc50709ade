// The built program killed outright again and again while it records a sound card, in each
// format: early in a segment and just after an hour's rollover (the clock moved there with
// libfaketime). After the last restart every segment opens in ffprobe, every WAV's header
// counts exactly the whole frames on disk, and every side file matches its audio.
#include "kit/FakeTime.h"
#include "kit/LoggerInstance.h"
#include "kit/OggChecks.h"
#include "kit/Prerequisite.h"
#include "kit/SoundCardProgram.h"
#include "kit/Wait.h"
#include "kit/WavTools.h"
#include "kit/WaveformFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

struct KillFormat {
    const char* format; // as the settings name it
    const char* ext;
};

// What a segment held when its run was killed, read before the next start could repair it.
enum class Left { Audio, NoAudio, Unknown };

// An Ogg segment holds audio once a page ends audio (a granule position above 0, as libogg
// reads the pages); an MP3 or MP2 one holds a whole frame once it is longer than any first
// frame of these encoders can be (1440 bytes: 320 kbit/s at 32 kHz), none when empty, and
// below that it is not told here. A WAV segment is kept whatever it holds (its header is set).
Left leftByKill(const std::string& path, const std::string& ext)
{
    if (ext == "wav")
        return Left::Audio;
    if (ext == "ogg") {
        const oggchecks::Stream stream = oggchecks::readPages(path);
        const bool audio = std::any_of(stream.pages.begin(), stream.pages.end(),
                                       [](const oggchecks::Page& page) { return page.granule > 0; });
        return audio ? Left::Audio : Left::NoAudio;
    }
    const std::uintmax_t size = fs::file_size(path);
    return size > 1440 ? Left::Audio : size == 0 ? Left::NoAudio : Left::Unknown;
}

std::uint32_t le32At(const std::string& path, std::uint64_t offset)
{
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    unsigned char b[4] = {};
    in.read(reinterpret_cast<char*>(b), 4);
    return b[0] | b[1] << 8 | b[2] << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

class KilledRecordingSlow : public kit::SoundCardProgram, public ::testing::WithParamInterface<KillFormat> {
protected:
    KilledRecordingSlow()
        : SoundCardProgram(true)
    {
    }
    void SetUp() override
    {
        kit::SoundCardProgram::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        KIT_REQUIRE_TOOLS("ffprobe");
    }

    // Whether a segment is there that `before` did not hold; with `top`, one whose name says
    // it starts in the first seconds of an hour. (A start may also remove one a kill left.)
    bool newSegment(const std::vector<std::string>& before, bool top) const
    {
        for (const std::string& path : segments(GetParam().ext))
            if (std::find(before.begin(), before.end(), path) == before.end()
                && (!top || fs::path(path).filename().string().substr(2, 5) == "-00-0"))
                return true;
        return false;
    }

    // A run whose clock (UTC) stands `lead` before the top of the hour `hour` hours after the
    // next real one, so every run records under names of its own.
    kit::LoggerInstance runAt(int hour, std::chrono::milliseconds lead, const std::string& settingsJson)
    {
        using namespace std::chrono;
        const auto top = ceil<hours>(system_clock::now()) + hours(hour);
        std::map<std::string, std::string> env = pulse.clientEnv();
        for (const auto& [name, value] : kit::fakeTimeEnv(top - lead, "UTC"))
            env[name] = value;
        return kit::LoggerInstance(root(), settingsJson, {}, env);
    }
};

TEST_P(KilledRecordingSlow, EverySegmentIsWholeAfterTheRestart)
{
    const KillFormat f = GetParam();
    ASSERT_GE(loadStudioSource(), 0);
    kit::PipeFeeder feeder(studioFifo(), 2, 48000, kit::PipeFeeder::sine(1000, 0.5f, 2, 48000));
    writeRecordingState();

    constexpr int kKills = 10;
    std::map<std::string, Left> killed; // each killed run's new segment, as the kill left it
    std::string output;                 // of every run: the starts say what they repaired
    for (int i = 0; i < kKills; ++i) {
        // Even runs die within the first second of the segment they open, odd ones within a
        // second after their clock crosses the top of an hour.
        const bool afterRollover = i % 2 == 1;
        kit::LoggerInstance logger = runAt(i, afterRollover ? 2500ms : -30min, i == 0 ? settings(f.format) : "");
        // Counted before the start: a resumed recording opens its segment before the web port.
        const std::vector<std::string> before = segments(f.ext);
        logger.start();
        ASSERT_TRUE(logger.waitReady()) << logger.output();
        ASSERT_TRUE(kit::waitUntil([&] { return newSegment(before, afterRollover); }, 15s))
            << "run " << i << " recorded no new segment\n" << logger.output();
        std::this_thread::sleep_for(std::chrono::milliseconds(100 + 80 * i));
        logger.process().signal(SIGKILL);
        ASSERT_EQ(logger.process().wait(10s), 128 + SIGKILL);
        output += logger.output();
        for (const std::string& path : segments(f.ext))
            if (std::find(before.begin(), before.end(), path) == before.end())
                killed[path] = leftByKill(path, f.ext);
    }
    // The last start finishes what the last kill left; an orderly stop closes its own.
    kit::LoggerInstance last = runAt(kKills, -30min, "");
    const std::vector<std::string> beforeLast = segments(f.ext);
    last.start();
    ASSERT_TRUE(last.waitReady()) << last.output();
    ASSERT_TRUE(kit::waitUntil([&] { return newSegment(beforeLast, false); }, 15s)) << last.output();
    std::this_thread::sleep_for(1500ms);
    last.process().signal(SIGTERM);
    ASSERT_EQ(last.process().wait(20s), 0) << last.output();
    output += last.output();

    // How many kills land before a segment's first audio is the machine's doing; what the
    // program does with each is not: a segment the kill left with audio stays, and one
    // without is removed at the next start, which says so.
    const std::vector<std::string> all = segments(f.ext);
    ASSERT_GE(killed.size(), static_cast<std::size_t>(kKills));
    for (const auto& [path, left] : killed) {
        const bool kept = std::find(all.begin(), all.end(), path) != all.end();
        if (left == Left::Audio) {
            EXPECT_TRUE(kept) << path << " held audio when its run was killed, and was removed";
        } else if (left == Left::NoAudio) {
            EXPECT_FALSE(kept) << path << " held no audio when its run was killed, and was kept";
        }
        if (!kept) {
            EXPECT_NE(output.find("Repaired " + path + ": removed it (and its side file), it held no "),
                      std::string::npos)
                << path << " went without the start saying so";
        }
    }
    EXPECT_TRUE(newSegment(beforeLast, false)) << "the orderly run's own segment is missing";
    for (const std::string& path : all) {
        SCOPED_TRACE(path);
        const wavtools::Probe probe = wavtools::ffprobe(path);
        EXPECT_TRUE(probe.ok) << probe.error;
        const WaveformFile side = WaveformFile::read(path + ".dat");
        ASSERT_TRUE(side.ok) << side.error;
        EXPECT_EQ(side.pointCount, side.pointsPresent()) << "the side file's count is not its points";
        if (std::string(f.ext) == "wav") {
            const std::uint64_t frames = (fs::file_size(path) - 44) / 6;
            EXPECT_EQ(fs::file_size(path), 44 + frames * 6) << "a torn frame is left at the end";
            EXPECT_EQ(le32At(path, 40), frames * 6) << "the header does not count the frames on disk";
            EXPECT_EQ(le32At(path, 4), 36 + frames * 6);
            EXPECT_EQ(side.pointsPresent(), (frames + 255) / 256) << "the side file does not match its audio";
        } else {
            // An encoder's delay and last frame's padding make its audio a little longer.
            const double drawn = static_cast<double>(side.pointsPresent()) * 256 / side.sampleRate;
            EXPECT_NEAR(drawn, probe.duration, 0.1) << "the side file does not match its audio";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, KilledRecordingSlow,
                         ::testing::Values(KillFormat{"pcm24", "wav"}, KillFormat{"ogg", "ogg"},
                                           KillFormat{"mp3", "mp3"}, KillFormat{"mp2", "mp2"}),
                         [](const ::testing::TestParamInfo<KillFormat>& info) { return std::string(info.param.ext); });

} // namespace
