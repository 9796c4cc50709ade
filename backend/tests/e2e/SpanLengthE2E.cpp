// The built program recording one sound card in every audio format while its clock
// (libfaketime) runs over the top of an hour. Recording starts late in a second, as it does
// after a restart: each first segment is named for that second while its audio begins most
// of a second later. A span export across the hour must still be as long as the time asked,
// with the audio of each instant where that instant lies in it.
#include "kit/CodecAudio.h"
#include "kit/DatagramSender.h"
#include "kit/FakeTime.h"
#include "kit/LoggerInstance.h"
#include "kit/Prerequisite.h"
#include "kit/SoundCardProgram.h"
#include "kit/Wait.h"

#include <Poco/JSON/Parser.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <cmath>
#include <csignal>
#include <memory>
#include <thread>

using namespace std::chrono_literals;
using std::chrono::system_clock;

namespace {

// 2026-03-10 in Berlin (CET, an hour east of UTC); the export runs from 05:59:50 to 06:00:10.
const system_clock::time_point kHourTop = std::chrono::sys_days{std::chrono::year{2026} / 3 / 10} + 5h;
const char* const kFrom = "2026-03-10T05:59:50";
const char* const kTo = "2026-03-10T06:00:10";
constexpr double kAskedSecs = 20;

double realSeconds()
{
    return std::chrono::duration<double>(system_clock::now().time_since_epoch()).count();
}

// A 1 kHz tone during the even seconds of the program's wall clock and silence during the
// odd ones, timed by the real clock when each 10 ms block is made (just before it is fed).
kit::PipeFeeder::Signal wallSecondMarks(double fakeOffset)
{
    struct State {
        double blockWall = 0;
        std::int64_t blockFrame = 0;
    };
    auto state = std::make_shared<State>();
    return [state, fakeOffset](std::int64_t n) {
        const std::int64_t frame = n / 2;
        if (n % 2 == 0 && frame % 480 == 0) {
            state->blockWall = realSeconds() + fakeOffset;
            state->blockFrame = frame;
        }
        const double wall = state->blockWall + static_cast<double>(frame - state->blockFrame) / 48000;
        const bool on = static_cast<std::int64_t>(std::floor(wall)) % 2 == 0;
        return on ? static_cast<float>(0.5 * std::sin(2 * M_PI * 1000 * wall)) : 0.0f;
    };
}

// Where the tone starts or stops near each whole second from 05:59:50, seconds from the start
// of an export that starts `early` seconds before that (NaN where no change lies within a
// quarter second): the even seconds of the wall clock carry the tone.
std::vector<double> markChanges(const codec::Decoded& a, double early)
{
    const int window = a.sampleRate / 200; // 5 ms
    const auto frames = static_cast<int>(a.samples.size() / static_cast<std::size_t>(a.channels));
    std::vector<bool> on;
    for (int w = 0; (w + 1) * window <= frames; ++w)
        on.push_back(codec::rmsDb(a.samples, static_cast<unsigned>(a.channels), 0, static_cast<std::size_t>(w * window),
                                  static_cast<std::size_t>((w + 1) * window))
                     > -20);
    std::vector<double> changes;
    for (int k = 1; k < static_cast<int>(kAskedSecs); ++k) {
        const bool after = k % 2 == 0;
        double found = std::nan("");
        const int at = static_cast<int>(std::lround((k + early) * 200));
        for (int w = std::max(1, at - 50); w < std::min<int>(static_cast<int>(on.size()), at + 50); ++w)
            if (on[static_cast<std::size_t>(w)] == after && on[static_cast<std::size_t>(w - 1)] != after) {
                found = static_cast<double>(w) / 200;
                break;
            }
        changes.push_back(found);
    }
    return changes;
}

class SpanLengthE2E : public kit::SoundCardProgram {
protected:
    SpanLengthE2E()
        : SoundCardProgram(true)
    {
    }
};

TEST_F(SpanLengthE2E, AnExportAcrossTheHourAfterALateStartIsAsLongAsAsked)
{
    KIT_REQUIRE_TOOLS("ffmpeg", "ffprobe");
    ASSERT_GE(loadStudioSource(), 0);
    std::map<std::string, std::string> env = pulse.clientEnv();
    const std::map<std::string, std::string> fake = kit::fakeTimeEnv(kHourTop - 30s, "Europe/Berlin");
    for (const auto& [name, value] : fake)
        env[name] = value;
    // The fake clock runs a whole number of seconds off the real one (and an hour east of UTC).
    const double offset = std::stod(fake.at("FAKETIME"));
    const double hourTop = std::chrono::duration<double>(kHourTop.time_since_epoch()).count();
    kit::PipeFeeder feeder(studioFifo(), 2, 48000, wallSecondMarks(offset));

    const std::vector<std::string> formats = {"wav", "mp3", "mp2", "ogg"};
    const std::vector<std::string> words = {"pcm16", "mp3", "mp2", "ogg"};
    std::string channels;
    for (std::size_t i = 0; i < formats.size(); ++i)
        channels += std::string(i ? ", " : "") + "\"" + formats[i]
            + R"(": {"sourceType": "soundcard", "deviceName": "Studio Feed A", "format": ")" + words[i] + "\"}";
    kit::LoggerInstance logger(root(), R"({"archiveDir": ")" + archive() + R"(", "channels": {)" + channels + "}}", {},
                               env);
    logger.start();
    ASSERT_TRUE(logger.waitReady()) << logger.output();

    // Late in a second, some fifteen seconds before the hour: every channel's first segment
    // opens with the next block, most of a second after the second its name gives.
    ASSERT_TRUE(kit::waitUntil([&] { return realSeconds() + offset >= hourTop - 17; }, 30s, 1ms));
    ASSERT_TRUE(kit::waitUntil(
        [&] {
            const double fraction = realSeconds() - std::floor(realSeconds());
            return fraction >= 0.60 && fraction < 0.68;
        },
        2s, 1ms));
    ASSERT_LT(realSeconds() + offset, hourTop - 12) << "the program took too long to start" << logger.output();
    kit::DatagramSender udp;
    for (const std::string& channel : formats)
        udp.send("127.0.0.1", 9263, "REC " + channel);
    ASSERT_TRUE(kit::waitUntil([&] { return realSeconds() + offset >= hourTop + 13; }, 60s, 50ms));

    for (const std::string& ext : formats) {
        SCOPED_TRACE(ext);
        const std::string query = "?channel=" + ext + "&from=" + kFrom + "&to=" + kTo;
        const kit::HttpAnswer planAnswer = kit::httpGet(9157, "/api/export/span/plan" + query);
        ASSERT_EQ(planAnswer.status, 200) << planAnswer.body;
        const auto plan = Poco::JSON::Parser().parse(planAnswer.body).extract<Poco::JSON::Object::Ptr>();
        ASSERT_TRUE(plan->getValue<bool>("ok")) << planAnswer.body;
        EXPECT_EQ(plan->getArray("gaps")->size(), 0u) << planAnswer.body;
        // It says why the first segment's audio lies later than its name.
        std::map<std::string, double> notes;
        for (const auto& note : *plan->getArray("notes")) {
            const auto n = note.extract<Poco::JSON::Object::Ptr>();
            notes[n->getValue<std::string>("code")] = n->getValue<double>("secs");
        }
        EXPECT_TRUE(notes.count("lateStart") && notes["lateStart"] > 0.3 && notes["lateStart"] < 1) << planAnswer.body;
        EXPECT_EQ(notes.count("oggPages"), ext == "ogg" ? 1u : 0u) << planAnswer.body;
        const kit::HttpAnswer download = kit::httpGet(9157, "/api/export/span" + query);
        ASSERT_EQ(download.status, 200) << download.body << logger.output();
        const std::string path = tmp / ("export." + ext);
        kit::writeFile(path, download.body);

        const codec::Decoded audio = codec::decodeIndependently(path);
        ASSERT_TRUE(audio.ok) << audio.error;
        const double seconds = static_cast<double>(audio.frames()) / audio.sampleRate;
        // Within a frame: a WAV frame, an MPEG frame of 1152 samples, a long Vorbis block. Ogg
        // is cut at its pages, which reach further, and its plan says how far.
        const double planned = plan->getValue<double>("durationSecs");
        const double frame = (ext == "wav" ? 1.5 : ext == "ogg" ? 2048 : 1152) / static_cast<double>(audio.sampleRate);
        EXPECT_NEAR(seconds, planned, frame) << planAnswer.body;
        if (ext != "ogg") {
            EXPECT_NEAR(seconds, kAskedSecs, frame) << planAnswer.body;
        }

        // Each whole second of the wall clock lies where it belongs in the export, on both
        // sides of the hour: as late as the way from the feeder into the channel (each
        // channel has its own), give or take the edges of MPEG frames. A busy machine can
        // hold that way up now and then, so a few seconds may come late; a misplaced part
        // of the export moves half of them or more.
        const std::string from = plan->getValue<std::string>("from");
        const double early = 50 - std::stod(from.substr(from.rfind(':') + 1));
        std::vector<double> late;
        for (const double change : markChanges(audio, early))
            late.push_back(change - early - static_cast<double>(late.size() + 1));
        std::vector<double> sorted;
        std::copy_if(late.begin(), late.end(), std::back_inserter(sorted), [](double t) { return std::isfinite(t); });
        ASSERT_FALSE(sorted.empty()) << "the tone changes nowhere near the seconds" << planAnswer.body;
        std::sort(sorted.begin(), sorted.end());
        const double typical = sorted[sorted.size() / 2];
        EXPECT_TRUE(typical > -0.05 && typical < 0.4) << "the feed arrives " << typical << " s late";
        std::string misplaced;
        std::size_t placed = 0;
        for (std::size_t i = 0; i < late.size(); ++i) {
            if (std::abs(late[i] - typical) < 0.1)
                ++placed;
            else
                misplaced += " " + std::to_string(i + 1) + " s by " + std::to_string(late[i]) + ";";
        }
        EXPECT_GE(placed, late.size() * 3 / 4) << "where the tone changes:" << misplaced << planAnswer.body;
    }
    logger.process().signal(SIGTERM);
    EXPECT_EQ(logger.process().wait(20s), 0) << logger.output();
    const std::vector<std::string> waves = segments("wav");
    ASSERT_EQ(waves.size(), 2u) << ::testing::PrintToString(waves);
    EXPECT_EQ(waves[1].substr(waves[1].size() - 12), "06-00-00.wav");
}

} // namespace
