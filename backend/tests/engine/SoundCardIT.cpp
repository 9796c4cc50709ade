// Sound-card channels end to end through the engine with the production audio back end
// (RtAudio on a headless PulseAudio server of the test's own) and the real segment writers:
// the device list, the segments and what they hold, an unplugged and replugged source, and
// names that fit more than one source.
#include "engine/RtAudioBackend.h"
#include "engine/SegmentWriterFactory.h"
#include "kit/EngineTestEnv.h"
#include "kit/LogCapture.h"
#include "kit/PulseServer.h"
#include "kit/WavFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <regex>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Every file below the folder, as paths relative to it, sorted.
std::vector<std::string> filesBelow(const std::string& folder)
{
    std::vector<std::string> names;
    if (std::filesystem::is_directory(folder))
        for (const auto& e : std::filesystem::recursive_directory_iterator(folder))
            if (e.is_regular_file())
                names.push_back(std::filesystem::relative(e.path(), folder).string());
    std::sort(names.begin(), names.end());
    return names;
}

// Counter positions that do not follow on from the one before.
int breaksInCounterRun(const std::vector<double>& samples)
{
    int breaks = 0;
    for (std::size_t i = 1; i < samples.size(); ++i)
        if (kit::PipeFeeder::counterPosition(samples[i]) != (kit::PipeFeeder::counterPosition(samples[i - 1]) + 1) % 32768)
            ++breaks;
    return breaks;
}

double zeroCrossingHz(const std::vector<double>& samples, int channels, int rate)
{
    int crossings = 0;
    for (std::size_t i = channels; i < samples.size(); i += channels)
        if ((samples[i - channels] < 0) != (samples[i] < 0))
            ++crossings;
    return crossings / 2.0 / (static_cast<double>(samples.size() / channels) / rate);
}

class SoundCardIT : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!pulse.ready())
            GTEST_SKIP() << pulse.whyNot();
    }

    std::unique_ptr<AudioEngine> makeEngine()
    {
        AudioEngine::Seams seams = env.seams();
        seams.audioBackend = RtAudioBackend::factory();
        seams.segmentWriters = createSegmentWriter;
        seams.clock = Clock::system();
        return env.makeEngine(seams);
    }

    std::string archive(const std::string& id) { return env.dataFolder() + "/archive/" + id; }

    kit::TempDir tmp;
    kit::PulseServer pulse{tmp / "pulse"};
    EngineTestEnv env;
    kit::LogCapture log{{"AudioEngine"}};
};

TEST_F(SoundCardIT, TheDeviceListShowsEverySourceWithItsChannelsAndPreferredRate)
{
    ASSERT_GE(pulse.loadPipeSource("studio", "Studio Feed A", 2, 48000), 0);
    ASSERT_GE(pulse.loadPipeSource("line", "Mono Line", 1, 44100), 0);
    auto engine = makeEngine();

    struct Want {
        std::string name;
        int inputs;
        int rate;
    };
    const std::vector<Want> wanted{{"Studio Feed A", 2, 48000}, {"Mono Line", 1, 44100}, {"Monitor of Null Output", 2, 48000}};
    const auto inputs = engine->listInputDevices();
    for (const Want& w : wanted) {
        const auto found = std::find_if(inputs.begin(), inputs.end(), [&](const AudioDeviceInfo& d) { return d.name == w.name; });
        ASSERT_NE(found, inputs.end()) << w.name;
        EXPECT_EQ(found->inputChannels, w.inputs) << w.name;
        EXPECT_EQ(found->outputChannels, 0) << w.name;
        EXPECT_EQ(found->preferredSampleRate, w.rate) << w.name;
    }
    EXPECT_EQ(inputs.size(), wanted.size());
    const auto outputs = engine->listOutputDevices();
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs[0].name, "Null Output");
    EXPECT_EQ(outputs[0].outputChannels, 2);
}

struct RecordCase {
    const char* name;
    int sourceChannels;
    int sourceRate;
    bool sine; // a 440 Hz sine, else the counter
    const char* format;
    int wavBits;
};

class SoundCardRecordIT : public SoundCardIT, public ::testing::WithParamInterface<RecordCase> {};

TEST_P(SoundCardRecordIT, AChannelRecordsWhatItsSourceIsFedIntoADatedSegmentWithItsSideFile)
{
    const RecordCase c = GetParam();
    ASSERT_GE(pulse.loadPipeSource("studio", "Studio Feed A", c.sourceChannels, c.sourceRate), 0);
    ASSERT_GE(pulse.loadPipeSource("other", "Other Studio"), 0);
    kit::PipeFeeder feeder(pulse.fifoOf("studio"), c.sourceChannels, c.sourceRate,
                           c.sine ? kit::PipeFeeder::sine(440, 0.5f, c.sourceChannels, c.sourceRate)
                                  : kit::PipeFeeder::counter());
    env.writeSettingsFile(std::string(R"({"channels":[{"id":"ch1","deviceName":"studio feed a","format":")") + c.format
                          + R"("}]})");
    auto engine = makeEngine();
    engine->applySettings();
    const std::time_t startedAt = std::time(nullptr);
    ASSERT_TRUE(engine->startRecording("ch1", "", 2, 48000, c.wavBits));
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(pulse.sourcesOf("vexmora.logger.ch1"), std::vector<std::string>{"studio"});
    const auto status = engine->getStatus().at("ch1");
    EXPECT_TRUE(status.recording);
    EXPECT_EQ(status.error, "");
    EXPECT_EQ(status.channels, c.sourceChannels);
    ASSERT_TRUE(engine->stopRecording("ch1"));
    engine.reset();

    const auto files = filesBelow(archive("ch1"));
    ASSERT_EQ(files.size(), 2u) << ::testing::PrintToString(files);
    EXPECT_EQ(files[1], files[0] + ".dat");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(files[0], m, std::regex(R"((\d{4})-(\d\d)-(\d\d)/(\d\d)-(\d\d)-(\d\d)\.wav)"))) << files[0];
    std::tm local{};
    localtime_r(&startedAt, &local);
    char expectedDay[16];
    std::strftime(expectedDay, sizeof expectedDay, "%Y-%m-%d", &local);
    EXPECT_EQ(files[0].substr(0, 10), expectedDay);
    std::tm named = local;
    named.tm_hour = std::stoi(m[4]);
    named.tm_min = std::stoi(m[5]);
    named.tm_sec = std::stoi(m[6]);
    EXPECT_LE(std::abs(std::difftime(std::mktime(&named), startedAt)), 3.0) << files[0];

    const WavFile wav = WavFile::read(archive("ch1") + "/" + files[0]);
    ASSERT_TRUE(wav.ok) << wav.error;
    EXPECT_EQ(wav.channels, c.sourceChannels);
    EXPECT_EQ(wav.sampleRate, 48000u);
    EXPECT_EQ(wav.bitsPerSample, c.wavBits);
    EXPECT_GE(wav.frames(), 2u * 48000);
    EXPECT_LE(wav.frames(), 4u * 48000);
    if (c.sine) {
        EXPECT_NEAR(zeroCrossingHz(wav.samples, wav.channels, 48000), 440.0, 3.0);
    } else {
        EXPECT_EQ(breaksInCounterRun(wav.samples), 0) << "the segment is not one gapless run of the fed samples";
    }
}

INSTANTIATE_TEST_SUITE_P(Sources, SoundCardRecordIT,
                         ::testing::Values(RecordCase{"StereoCounter", 2, 48000, false, "pcm24", 24},
                                           RecordCase{"MonoSineAt44100", 1, 44100, true, "pcm16", 16}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
