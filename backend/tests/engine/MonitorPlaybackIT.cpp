// The monitor playback on a real headless PulseAudio server: a channel fed with a 1 kHz sine
// plays on a null sink named like a USB device, and parec records the sink's monitor.
#include "engine/MonitorPlayback.h"
#include "engine/PulseAudioBackend.h"
#include "kit/EngineTestEnv.h"
#include "kit/Prerequisite.h"
#include "kit/Priority.h"
#include "kit/Process.h"
#include "kit/PulseServer.h"
#include "kit/Wait.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace {

using namespace std::chrono_literals;

struct SinkCase {
    const char* name;
    int rate;
    int channels;
};

class MonitorPlaybackIT : public ::testing::TestWithParam<SinkCase> {
protected:
    void SetUp() override
    {
        KIT_REQUIRE_TOOLS("parec", "pactl");
        if (!pulse.ready())
            KIT_MISSING_PREREQUISITE(pulse.whyNot());
        ASSERT_GE(pulse.loadPipeSource("studio", "Studio Feed A", 2, 48000), 0);
        ASSERT_GE(pulse.loadNullSink("usb", "Speakers (USB Audio)", GetParam().channels, GetParam().rate), 0);
        ASSERT_NE(pulse.pactl({"list", "sinks"}).find("Description: Speakers (USB Audio)"), std::string::npos);
        feeder = std::make_unique<kit::PipeFeeder>(pulse.fifoOf("studio"), 2, 48000,
                                                   kit::PipeFeeder::sine(1000.0, 0.5f, 2, 48000));
        env.writeSettingsFile(R"({"playbackDevice":"speakers","channels":[
            {"id":"ch1","deviceName":"Studio Feed A"},{"id":"ch2","deviceName":"Studio Feed A","channels":1}]})");
        AudioEngine::Seams seams = env.seams();
        seams.audioBackend = [] { return std::make_unique<PulseAudioBackend>(); };
        engine = env.makeEngine(seams);
        engine->applySettings();
    }

    // What the sink plays for `seconds` of its clock, as int16 frames of the sink's format.
    // parec hands its data on in large pieces and loses what it holds when stopped, so it
    // runs with a short latency until the file holds that much.
    std::vector<std::int16_t> recordSink(double seconds)
    {
        const std::string raw = tmp / "sink.raw";
        std::filesystem::remove(raw);
        const auto wanted = static_cast<std::uintmax_t>(seconds * GetParam().rate) * 2u
            * static_cast<std::uintmax_t>(GetParam().channels);
        {
            const kit::ThreadsAboveTheProgram raised; // the listener is the outside world too
            kit::Process parec(kit::findProgram("parec"),
                               {"-d", "usb.monitor", "--format=s16le", "--rate=" + std::to_string(GetParam().rate),
                                "--channels=" + std::to_string(GetParam().channels), "--latency-msec=20", "--raw",
                                raw},
                               pulse.clientEnv(), tmp / "parec.log");
            kit::waitUntil([&] {
                std::error_code missing;
                const std::uintmax_t size = std::filesystem::file_size(raw, missing);
                return !missing && size >= wanted + 4096u;
            }, std::chrono::milliseconds(static_cast<int>(seconds * 4000)));
        }
        std::ifstream in(raw, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<std::int16_t> samples(std::min<std::size_t>(bytes.size(), wanted) / 2);
        std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
        return samples;
    }

    std::string sinkInputs() const { return pulse.pactl({"list", "sink-inputs"}); }

    kit::TempDir tmp;
    kit::PulseServer pulse{tmp / "pulse"};
    std::unique_ptr<kit::PipeFeeder> feeder;
    EngineTestEnv env;
    std::unique_ptr<AudioEngine> engine;
};

// The first channel's frequency from its rising zero crossings, and the longest run of
// near-silence (a gap) in frames, from the first sound on (before it the output gathers its
// cushion); `heard` is how many frames that leaves.
void analyse(const std::vector<std::int16_t>& samples, int channels, int rate, double& hz, int& longestQuiet,
             std::size_t& heard)
{
    const std::size_t frames = samples.size() / static_cast<std::size_t>(channels);
    std::size_t skip = 0;
    while (skip < frames && std::abs(samples[skip * channels]) < 300)
        ++skip;
    heard = frames - skip;
    int rising = 0, quiet = 0;
    longestQuiet = 0;
    std::size_t first = 0, last = 0;
    for (std::size_t f = skip + 1; f < frames; ++f) {
        const int x = samples[f * channels], before = samples[(f - 1) * channels];
        if (before < 0 && x >= 0) {
            if (rising++ == 0)
                first = f;
            last = f;
        }
        quiet = std::abs(x) < 300 ? quiet + 1 : 0;
        longestQuiet = std::max(longestQuiet, quiet);
    }
    hz = rising > 1 ? static_cast<double>(rising - 1) * rate / static_cast<double>(last - first) : 0.0;
}

TEST_P(MonitorPlaybackIT, TheSinkPlaysTheChannelAtItsPitchWithoutGaps)
{
    ASSERT_TRUE(engine->setMonitoring("ch1", true));
    ASSERT_TRUE(EngineTestEnv::waitUntil([&] { return sinkInputs().find(MonitorPlayback::streamName) != std::string::npos; }));
    const std::string listing = sinkInputs();
    EXPECT_NE(listing.find("Sink: "), std::string::npos) << listing;

    for (const char* channel : {"ch1", "ch2"}) {
        SCOPED_TRACE(channel);
        ASSERT_TRUE(engine->setMonitoring(channel, true)); // a new channel moves the output
        const auto samples = recordSink(2.0);
        double hz = 0;
        int quiet = 0;
        std::size_t heard = 0;
        analyse(samples, GetParam().channels, GetParam().rate, hz, quiet, heard);
        ASSERT_GE(heard, static_cast<std::size_t>(GetParam().rate)) << "less than a second played";
        EXPECT_NEAR(hz, 1000.0, 10.0);
        EXPECT_LE(quiet, 3) << "a gap of " << quiet << " frames; " << feeder->whoLostFrames();
    }

    ASSERT_TRUE(engine->setMonitoring("ch2", false));
    EXPECT_TRUE(EngineTestEnv::waitUntil([&] { return sinkInputs().find(MonitorPlayback::streamName) == std::string::npos; }));
}

INSTANTIATE_TEST_SUITE_P(Sinks, MonitorPlaybackIT,
                         ::testing::Values(SinkCase{"Stereo48k", 48000, 2}, SinkCase{"Mono48k", 48000, 1},
                                           SinkCase{"Stereo44k", 44100, 2}, SinkCase{"Mono44k", 44100, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
