// Sound-card channels end to end through the engine with both audio back ends that talk to
// a PulseAudio server (the native client and the RtAudio adapter, on a headless server of the
// test's own) and the real segment writers: the device list, the segments and what they hold,
// an unplugged and replugged source, a suspended source, names that fit more than one source,
// and many channels on one server.
#include "engine/PulseAudioBackend.h"
#include "engine/RtAudioBackend.h"
#include "engine/SegmentWriterFactory.h"
#include "kit/EngineTestEnv.h"
#include "kit/LogCapture.h"
#include "kit/Prerequisite.h"
#include "kit/PulseServer.h"
#include "kit/Wait.h"
#include "kit/WavFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <regex>
#include <set>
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

double zeroCrossingHz(const std::vector<double>& samples, int channels, int rate)
{
    int crossings = 0;
    for (std::size_t i = channels; i < samples.size(); i += channels)
        if ((samples[i - channels] < 0) != (samples[i] < 0))
            ++crossings;
    return crossings / 2.0 / (static_cast<double>(samples.size() / channels) / rate);
}

struct Backend {
    const char* name;
    AudioBackendFactory make;
    bool seesSuspension; // tells a suspended source from one whose audio is late
};

const Backend nativeClient{"Native", [] { return std::make_unique<PulseAudioBackend>(); }, true};
const Backend rtAudio{"RtAudio", [] { return std::make_unique<RtAudioBackend>(RtAudioBackend::Api::Pulse); }, false};

class SoundCardFixture : public ::testing::Test {
protected:
    explicit SoundCardFixture(const Backend& b)
        : backend(b)
    {
    }

    void SetUp() override
    {
        if (!pulse.ready())
            KIT_MISSING_PREREQUISITE(pulse.whyNot());
    }

    std::unique_ptr<AudioEngine> makeEngine()
    {
        AudioEngine::Seams seams = env.seams();
        seams.audioBackend = backend.make;
        seams.segmentWriters = createSegmentWriter;
        seams.clock = Clock::system();
        // The real clock names the segments: no test here may see its audio split at an hour.
        kit::waitClearOfHourTop(std::chrono::seconds(40));
        return env.makeEngine(seams);
    }

    std::string archive(const std::string& id) { return env.dataFolder() + "/archive/" + id; }
    // The bytes of a channel's WAV segments so far.
    std::uintmax_t wavBytes(const std::string& id)
    {
        std::uintmax_t bytes = 0;
        for (const std::string& name : filesBelow(archive(id)))
            if (name.size() > 4 && name.substr(name.size() - 4) == ".wav") {
                std::error_code gone;
                const std::uintmax_t size = std::filesystem::file_size(archive(id) + "/" + name, gone);
                bytes += gone ? 0 : size;
            }
        return bytes;
    }

    // The samples of every segment of a channel fed 0.25 by its own source and 0.5 by the
    // other one.
    struct Tally {
        std::size_t fed = 0, silent = 0, foreign = 0, other = 0;
    };
    Tally tally(const std::string& id)
    {
        Tally t;
        for (const std::string& name : filesBelow(archive(id))) {
            if (name.size() < 4 || name.substr(name.size() - 4) != ".wav")
                continue;
            const WavFile wav = WavFile::read(archive(id) + "/" + name);
            EXPECT_TRUE(wav.ok) << name << ": " << wav.error;
            for (const double v : wav.samples) {
                if (std::abs(v - 0.25) < 1e-4)
                    ++t.fed;
                else if (v == 0.0)
                    ++t.silent;
                else if (std::abs(v - 0.5) < 1e-4)
                    ++t.foreign;
                else
                    ++t.other;
            }
        }
        return t;
    }

    const Backend& backend;
    kit::TempDir tmp;
    kit::PulseServer pulse{tmp / "pulse"};
    EngineTestEnv env;
    kit::LogCapture log{{"AudioEngine"}};
};

class SoundCardIT : public SoundCardFixture, public ::testing::WithParamInterface<Backend> {
protected:
    SoundCardIT()
        : SoundCardFixture(GetParam())
    {
    }
};

INSTANTIATE_TEST_SUITE_P(Backends, SoundCardIT, ::testing::Values(nativeClient, rtAudio),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(SoundCardIT, TheDeviceListShowsEverySourceWithItsChannelsAndPreferredRate)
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

class SoundCardRecordIT : public SoundCardFixture,
                          public ::testing::WithParamInterface<std::tuple<Backend, RecordCase>> {
protected:
    SoundCardRecordIT()
        : SoundCardFixture(std::get<0>(GetParam()))
    {
    }
};

TEST_P(SoundCardRecordIT, AChannelRecordsWhatItsSourceIsFedIntoADatedSegmentWithItsSideFile)
{
    const RecordCase c = std::get<1>(GetParam());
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
    const auto recordingFrom = std::chrono::steady_clock::now();
    ASSERT_TRUE(engine->startRecording("ch1", "", 2, 48000, c.wavBits));
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(pulse.sourcesOf("vexmora.logger.ch1"), std::vector<std::string>{"studio"});
    const auto status = engine->getStatus().at("ch1");
    EXPECT_TRUE(status.recording);
    EXPECT_EQ(status.error, "");
    // A mono source on the stereo channel is recorded in stereo, and the state says so.
    EXPECT_EQ(status.channels, 2);
    EXPECT_EQ(status.formatChange.empty(), c.sourceChannels == 2) << status.formatChange;
    ASSERT_TRUE(engine->stopRecording("ch1"));
    // A loaded machine oversleeps: the segment may hold as much as the wall clock let pass.
    const double recordedFor = std::chrono::duration<double>(std::chrono::steady_clock::now() - recordingFrom).count();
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
    EXPECT_EQ(wav.channels, 2);
    EXPECT_EQ(wav.sampleRate, 48000u);
    if (c.sourceChannels == 1) {
        std::size_t unequal = 0;
        for (std::size_t i = 0; i + 1 < wav.samples.size(); i += 2)
            unequal += wav.samples[i] != wav.samples[i + 1];
        EXPECT_EQ(unequal, 0u) << "the mono input is not in both channels";
    }
    EXPECT_EQ(wav.bitsPerSample, c.wavBits);
    EXPECT_GE(wav.frames(), 2u * 48000);
    EXPECT_LE(wav.frames(), (recordedFor + 1.0) * 48000);
    if (c.sine) {
        EXPECT_NEAR(zeroCrossingHz(wav.samples, wav.channels, 48000), 440.0, 3.0);
    } else {
        EXPECT_EQ(kit::PipeFeeder::breaksInCounterRun(wav.samples), 0)
            << "the segment is not one gapless run of the fed samples:"
            << kit::PipeFeeder::describeCounterBreaks(wav.samples, wav.channels, 48000) << "\n"
            << feeder.whoLostFrames();
    }
}

INSTANTIATE_TEST_SUITE_P(Sources, SoundCardRecordIT,
                         ::testing::Combine(::testing::Values(nativeClient, rtAudio),
                                            ::testing::Values(RecordCase{"StereoCounter", 2, 48000, false, "pcm24", 24},
                                                              RecordCase{"MonoSineAt44100", 1, 44100, true, "pcm16", 16})),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
                         });

// The server would move the stream to its default source, "Other Studio", when the channel's
// own source is unloaded: the channel must go down instead, pad, and come back on its source.
TEST_P(SoundCardIT, AnUnpluggedSourcePadsWithSilenceIsReopenedWhenBackAndNoOtherSourceIsRecorded)
{
    int studio = pulse.loadPipeSource("studio", "Studio Feed A");
    ASSERT_GE(studio, 0);
    ASSERT_GE(pulse.loadPipeSource("other", "Other Studio"), 0);
    ASSERT_TRUE(pulse.setDefaultSource("other"));
    kit::PipeFeeder mine(pulse.fifoOf("studio"), 2, 48000, kit::PipeFeeder::constant(0.25f));
    kit::PipeFeeder foreign(pulse.fifoOf("other"), 2, 48000, kit::PipeFeeder::constant(0.5f));
    env.writeSettingsFile(R"({"channels":[{"id":"ch1","deviceName":"Studio Feed A","format":"pcm24"}]})");
    auto engine = makeEngine();
    engine->applySettings();
    ASSERT_TRUE(engine->startRecording("ch1", "", 2, 48000, 24));

    // A stream seen on another source in two polls running stayed there: a fault. One poll
    // may catch the server's move in the moment before the stream is ended.
    std::atomic<bool> watching{true};
    std::vector<std::string> strays;
    std::thread watcher([&] {
        std::set<int> seenOnce;
        while (watching) {
            std::set<int> now;
            for (const auto& output : pulse.sourceOutputs())
                if (output.application == "vexmora.logger.ch1" && output.source != "studio") {
                    now.insert(output.index);
                    if (seenOnce.count(output.index))
                        strays.push_back(output.source);
                }
            seenOnce = now;
            std::this_thread::sleep_for(30ms);
        }
    });
    const std::string gone = "Input device 'Studio Feed A' is no longer present; channel is down until it returns.";
    std::this_thread::sleep_for(2s);
    ASSERT_TRUE(pulse.unloadModule(studio));
    EXPECT_TRUE(EngineTestEnv::waitUntil([&] { return engine->getStatus().at("ch1").error == gone; }, 10s))
        << engine->getStatus().at("ch1").error;
    EXPECT_TRUE(engine->getStatus().at("ch1").recording);
    std::this_thread::sleep_for(2s);

    studio = pulse.loadPipeSource("studio", "Studio Feed A");
    ASSERT_GE(studio, 0);
    EXPECT_TRUE(EngineTestEnv::waitUntil([&] { return engine->getStatus().at("ch1").error.empty(); }, 10s));
    EXPECT_TRUE(EngineTestEnv::waitUntil(
        [&] { return pulse.sourcesOf("vexmora.logger.ch1") == std::vector<std::string>{"studio"}; }, 5s));
    EXPECT_TRUE(log.waitFor("Channel ch1: RtAudio soundcard stream successfully recovered and restarted.", 1, 5s));
    std::this_thread::sleep_for(2s);
    watching = false;
    watcher.join();
    ASSERT_TRUE(engine->stopRecording("ch1"));
    engine.reset();
    EXPECT_TRUE(strays.empty()) << "the channel's stream stayed on " << strays.front();

    const Tally t = tally("ch1");
    EXPECT_EQ(t.foreign, 0u) << "audio of another source was recorded";
    EXPECT_EQ(t.other, 0u);
    EXPECT_GE(t.fed, 2u * 2 * 48000 * 3 / 2) << "before the unplug and after the replug";
    EXPECT_GE(t.silent, 2u * 48000) << "the time the source was away is padded with silence";
    EXPECT_TRUE(log.contains("Channel ch1: soundcard "));
}

// A suspended source sends nothing: the time is padded (where the back end can tell a
// suspension from late audio; RtAudio cannot, and records what comes), and the channel
// records its own source again once it resumes, never the default one.
TEST_P(SoundCardIT, ASuspendedSourceIsPaddedWithSilenceAndRecordedAgainWhenItResumes)
{
    ASSERT_GE(pulse.loadPipeSource("studio", "Studio Feed A"), 0);
    ASSERT_GE(pulse.loadPipeSource("other", "Other Studio"), 0);
    ASSERT_TRUE(pulse.setDefaultSource("other"));
    kit::PipeFeeder mine(pulse.fifoOf("studio"), 2, 48000, kit::PipeFeeder::constant(0.25f));
    kit::PipeFeeder foreign(pulse.fifoOf("other"), 2, 48000, kit::PipeFeeder::constant(0.5f));
    env.writeSettingsFile(R"({"channels":[{"id":"ch1","deviceName":"Studio Feed A","format":"pcm24"}]})");
    auto engine = makeEngine();
    engine->applySettings();
    ASSERT_TRUE(engine->startRecording("ch1", "", 2, 48000, 24));
    std::this_thread::sleep_for(2s);
    pulse.pactl({"suspend-source", "studio", "1"});
    std::this_thread::sleep_for(3s);
    pulse.pactl({"suspend-source", "studio", "0"});
    EXPECT_TRUE(EngineTestEnv::waitUntil(
        [&] { return pulse.sourcesOf("vexmora.logger.ch1") == std::vector<std::string>{"studio"}; }, 5s));
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(engine->getStatus().at("ch1").error, "");
    ASSERT_TRUE(engine->stopRecording("ch1"));
    engine.reset();

    const Tally t = tally("ch1");
    EXPECT_EQ(t.foreign, 0u) << "audio of another source was recorded";
    EXPECT_EQ(t.other, 0u);
    EXPECT_GE(t.fed, 2u * 48000 * 3) << "before the suspension and after it";
    if (backend.seesSuspension) {
        EXPECT_GE(t.silent, 2u * 2 * 48000) << "the suspension is padded with silence";
    } else {
        EXPECT_EQ(t.silent, 0u) << "what the source delivered, and nothing put in";
    }
}

// Two sources fit the configured name: the channel records neither.
TEST_P(SoundCardIT, ANameThatFitsTwoSourcesIsAnAmbiguousDeviceNameAndNothingIsRecorded)
{
    ASSERT_GE(pulse.loadPipeSource("a", "Studio Feed A"), 0);
    ASSERT_GE(pulse.loadPipeSource("b", "Studio Feed B"), 0);
    kit::PipeFeeder a(pulse.fifoOf("a"), 2, 48000, kit::PipeFeeder::constant(0.25f));
    kit::PipeFeeder b(pulse.fifoOf("b"), 2, 48000, kit::PipeFeeder::constant(0.5f));
    env.writeSettingsFile(R"({"channels":[{"id":"ch1","deviceName":"studio feed"}]})");
    auto engine = makeEngine();
    engine->applySettings();
    EXPECT_NE(engine->getStatus().at("ch1").error.find("ambiguous device name"), std::string::npos)
        << engine->getStatus().at("ch1").error;
    EXPECT_FALSE(engine->startRecording("ch1", "", 2, 48000, 24));
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(pulse.sourcesOf("vexmora.logger.ch1").empty());
    engine.reset();
    EXPECT_TRUE(filesBelow(archive("ch1")).empty()) << ::testing::PrintToString(filesBelow(archive("ch1")));
}

// Every channel's stream is one on the native client's single connection, so one server
// carries more channels than the 64 clients it takes.
class SoundCardManyIT : public SoundCardFixture {
protected:
    SoundCardManyIT()
        : SoundCardFixture(nativeClient)
    {
    }
};

TEST_F(SoundCardManyIT, SeventyChannelsOnOneServerEachRecordTheirSource)
{
    constexpr int count = 70;
    ASSERT_GE(pulse.loadPipeSource("studio", "Studio Feed A"), 0);
    kit::PipeFeeder mine(pulse.fifoOf("studio"), 2, 48000, kit::PipeFeeder::constant(0.25f));
    std::string channels;
    for (int i = 0; i < count; ++i)
        channels += std::string(i ? "," : "") + R"({"id":"ch)" + std::to_string(i)
            + R"(","deviceName":"Studio Feed A","format":"pcm16"})";
    env.writeSettingsFile(R"({"channels":[)" + channels + "]}");
    auto engine = makeEngine();
    engine->applySettings();
    for (int i = 0; i < count; ++i)
        ASSERT_TRUE(engine->startRecording("ch" + std::to_string(i), "", 2, 48000, 16)) << i;
    // A loaded machine opens seventy streams slowly; each must then record for a while: two
    // seconds in every file, however long the machine takes (the tally below tells the fed
    // samples from padding).
    EXPECT_TRUE(EngineTestEnv::waitUntil([&] { return pulse.sourceOutputs().size() == std::size_t(count); }, 20s));
    const std::uintmax_t twoSeconds = 44 + 2u * 48000 * 2 * 2;
    EXPECT_TRUE(EngineTestEnv::waitUntil(
        [&] {
            for (int i = 0; i < count; ++i)
                if (wavBytes("ch" + std::to_string(i)) < twoSeconds)
                    return false;
            return true;
        },
        60s));
    const auto status = engine->getStatus();
    for (int i = 0; i < count; ++i)
        EXPECT_EQ(status.at("ch" + std::to_string(i)).error, "") << i;
    EXPECT_EQ(pulse.sourceOutputs().size(), static_cast<std::size_t>(count));
    engine.reset();
    for (int i = 0; i < count; ++i) {
        const Tally t = tally("ch" + std::to_string(i));
        EXPECT_GE(t.fed, 2u * 48000 * 2) << i << ": " << t.silent << " samples of silence beside them\n"
                                         << mine.whoLostFrames();
        EXPECT_EQ(t.other + t.foreign, 0u) << i;
    }
}

} // namespace
