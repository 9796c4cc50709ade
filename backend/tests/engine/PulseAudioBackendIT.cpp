// The native PulseAudio back end on a real headless server (shared memory on, as on a
// desktop): what it lists, what it delivers and how often, and what it does when a source
// goes away, is moved, is suspended, or the server dies; and that many channels share one
// connection, past the server's limit of 64 clients.
#include "engine/AudioBackendChoice.h"
#include "engine/PulseAudioBackend.h"
#include "kit/CaptureCollector.h"
#include "kit/EngineTestEnv.h"
#include "kit/Prerequisite.h"
#include "kit/PulseServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Runs the capture back end against a private headless server that is started for each test. SetUp
// loads one pipe source; a test writes known samples into that source's fifo through a feeder,
// opens a session with capture(), and judges the result from the collector's counts and samples
// and from what the server itself lists. The tests declare the collector ahead of the session, so
// the session goes first and cannot deliver into a destroyed collector. Waits with a deadline
// cover what happens asynchronously, and fixed sleeps cover checks that nothing more happens.
class PulseAudioBackendIT : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!pulse.ready())
            KIT_MISSING_PREREQUISITE(pulse.whyNot());
        studio = pulse.loadPipeSource("studio", "Studio Feed A");
        // A negative index means the module did not load; a fatal failure in SetUp keeps the test
        // body from running without its source.
        ASSERT_GE(studio, 0);
    }

    // The collector is taken by reference and the session is handed to the caller, who decides
    // when the stream closes.
    std::unique_ptr<PulseAudioBackend> capture(kit::CaptureCollector& into, const std::string& stream,
                                               const std::string& device = "Studio Feed A")
    {
        auto session = std::make_unique<PulseAudioBackend>();
        into.openAndStart(*session, device, stream);
        return session;
    }

    // Declared before the server because the server's directory is built from it; destruction runs
    // in reverse, so the directory outlives the server.
    kit::TempDir tmp;
    kit::PulseServer pulse{tmp / "pulse"};
    // The module index of the source, which the unplug case needs to unload it.
    int studio = -1;
};

TEST_F(PulseAudioBackendIT, TheListHasEverySourceAndSinkWithItsFormatAndTheServersDefaultSourceWithoutNeedingASink)
{
    // Differs from the fixture's source in both channels and rate, so a format reported for the
    // wrong device shows up.
    ASSERT_GE(pulse.loadPipeSource("line", "Mono Line", 1, 44100), 0);
    ASSERT_TRUE(pulse.setDefaultSource("line"));
    struct Want {
        const char* name;
        int inputs, outputs, rate;
    };
    auto listed = [](PulseAudioBackend& session) {
        std::vector<std::uint32_t> ids;
        const AudioResult result = session.deviceIds(ids);
        // EXPECT rather than ASSERT, since a fatal assertion returns void and this lambda returns
        // a value.
        EXPECT_TRUE(result.ok()) << audioErrorText(result);
        std::vector<AudioDeviceInfo> devices;
        for (const std::uint32_t id : ids) {
            AudioDeviceInfo info;
            EXPECT_TRUE(session.deviceInfo(id, info).ok());
            devices.push_back(info);
        }
        return devices;
    };
    // Looks devices up by name, so the server's order does not matter. With the sizes equal and
    // the wanted names distinct, finding each one also rules out extra entries.
    auto check = [](const std::vector<AudioDeviceInfo>& devices, const std::vector<Want>& wanted) {
        ASSERT_EQ(devices.size(), wanted.size());
        for (const Want& w : wanted) {
            const auto found = std::find_if(devices.begin(), devices.end(), [&](const AudioDeviceInfo& d) { return d.name == w.name; });
            ASSERT_NE(found, devices.end()) << w.name;
            EXPECT_EQ(found->inputChannels, w.inputs) << w.name;
            EXPECT_EQ(found->outputChannels, w.outputs) << w.name;
            EXPECT_EQ(found->preferredSampleRate, w.rate) << w.name;
        }
    };

    PulseAudioBackend session;
    const auto devices = listed(session);
    // The null sink accounts for two entries: itself with outputs only, and its monitor as an
    // input.
    check(devices, {{"Studio Feed A", 2, 0, 48000},
                    {"Mono Line", 1, 0, 44100},
                    {"Monitor of Null Output", 2, 0, 48000},
                    {"Null Output", 0, 2, 48000}});
    AudioDeviceInfo chosen;
    ASSERT_TRUE(session.deviceInfo(session.defaultInputDevice(), chosen).ok());
    EXPECT_EQ(chosen.name, "Mono Line");

    // Unloading the sink takes its monitor with it, so the four entries shrink to the two pipe
    // sources.
    ASSERT_TRUE(pulse.unloadModule(pulse.moduleIndex("module-null-sink")));
    PulseAudioBackend sinkless;
    check(listed(sinkless), {{"Studio Feed A", 2, 0, 48000}, {"Mono Line", 1, 0, 44100}});
}

TEST_F(PulseAudioBackendIT, TheFedSamplesArriveGaplessFromTheFirstBlockOnInAboutTenBlocksASecond)
{
    kit::PipeFeeder feeder(pulse.fifoOf("studio"), 2, 48000, kit::PipeFeeder::counter());
    kit::CaptureCollector got;
    auto session = capture(got, "vexmora.logger.order");
    ASSERT_TRUE(EngineTestEnv::waitUntil([&] { return got.blocks() >= 1; }, 5s));
    // Counting starts after the first block has arrived, which keeps the start-up time out of the
    // three seconds.
    const int first = got.handOvers();
    std::this_thread::sleep_for(3s);
    const int inThreeSeconds = got.handOvers() - first;
    EXPECT_TRUE(session->isStreamRunning());
    EXPECT_EQ(pulse.sourcesOf("vexmora.logger.order"), std::vector<std::string>{"studio"});
    // The stream is stopped before the samples are read, so the copy is the complete recording.
    ASSERT_TRUE(session->stopStream().ok());
    const auto samples = got.samples();

    // The source posts every 10 ms; the session hands on about a fragment at a time, which
    // is what keeps the writer's wake-ups low, and still several times a second.
    EXPECT_GE(inThreeSeconds, 3 * 5);
    // Together with the lower bound this allows 15 to 45 hand-overs in three seconds, a wide band
    // around the expected 30 that tolerates a busy machine.
    EXPECT_LE(inThreeSeconds, 3 * 15);
    // No call hands on more than a fragment: the engine's pooled buffers are made for that.
    EXPECT_LE(got.largestBlock(), 48000u * PulseAudioBackend::fragment.count() / 1000);
    // Two channels at 48000 frames for three seconds make at least 288000 samples.
    EXPECT_GE(samples.size(), 2u * 48000 * 3);
    // A negative position marks a value that is not from the counter; checking the first sample
    // anchors the chain that the loop follows.
    ASSERT_GE(kit::PipeFeeder::counterPosition(samples[0]), 0) << samples[0];
    // Each sample must be one position past the one before, with 32767 followed by 0, so a lost,
    // repeated or swapped sample breaks the chain at its index.
    for (std::size_t i = 1; i < samples.size(); ++i)
        ASSERT_EQ(kit::PipeFeeder::counterPosition(samples[i]), (kit::PipeFeeder::counterPosition(samples[i - 1]) + 1) % 32768)
            << "at sample " << i;
    // After the stop nothing more arrives.
    const int blocks = got.blocks();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(got.blocks(), blocks);
}

// What the server would do with a stream when another source becomes the stream's: after
// an unplug it rescues the stream to its default source, and a user may move it by hand.
struct ForeignCase {
    const char* name;
    bool unplug; // else a move by hand to the other source
    bool keepsRunning;
};

// WithParamInterface adds only the parameter to the existing fixture; TestWithParam would bring in
// a second Test base.
class PulseAudioForeignSourceIT : public PulseAudioBackendIT, public ::testing::WithParamInterface<ForeignCase> {};

TEST_P(PulseAudioForeignSourceIT, NoAudioOfAnotherSourceIsEverDelivered)
{
    const ForeignCase c = GetParam();
    ASSERT_GE(pulse.loadPipeSource("other", "Other Studio"), 0);
    // Makes the other source the place a rescued stream would land, so the unplug case really
    // offers the server a wrong source to move to.
    ASSERT_TRUE(pulse.setDefaultSource("other"));
    // The two sources carry different constants, both exact as floats, so a plain equality count
    // tells whose audio arrived.
    kit::PipeFeeder mine(pulse.fifoOf("studio"), 2, 48000, kit::PipeFeeder::constant(0.25f));
    kit::PipeFeeder foreign(pulse.fifoOf("other"), 2, 48000, kit::PipeFeeder::constant(0.5f));
    kit::CaptureCollector got;
    auto session = capture(got, "vexmora.logger.foreign");
    ASSERT_TRUE(EngineTestEnv::waitUntil([&] { return got.blocks() >= 5; }, 5s));

    if (c.unplug) {
        ASSERT_TRUE(pulse.unloadModule(studio));
    } else {
        const auto outputs = pulse.sourceOutputs();
        // Exactly one output exists, so index 0 below is the stream under test.
        ASSERT_EQ(outputs.size(), 1u);
        int status = 0;
        pulse.pactl({"move-source-output", std::to_string(outputs[0].index), "other"}, &status);
        EXPECT_NE(status, 0) << "the server let the stream be moved";
    }
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(session->isStreamRunning(), c.keepsRunning);
    EXPECT_EQ(pulse.sourcesOf("vexmora.logger.foreign"),
              c.keepsRunning ? std::vector<std::string>{"studio"} : std::vector<std::string>{});
    // The running flag alone could be stale, so the block count must also move, or stand still,
    // over half a second.
    const int blocks = got.blocks();
    std::this_thread::sleep_for(500ms);
    if (c.keepsRunning)
        EXPECT_GT(got.blocks(), blocks);
    else
        EXPECT_EQ(got.blocks(), blocks);
    const auto samples = got.samples();
    EXPECT_EQ(std::count(samples.begin(), samples.end(), 0.5f), 0) << "audio of the other source was delivered";
    // Stricter than the check above: silence or a blend of both sources would fail here too.
    EXPECT_EQ(std::count(samples.begin(), samples.end(), 0.25f), static_cast<long>(samples.size()));
    session.reset(); // closes without hanging
}

INSTANTIATE_TEST_SUITE_P(Moves, PulseAudioForeignSourceIT,
                         ::testing::Values(ForeignCase{"UnpluggedSourceEndsTheStream", true, false},
                                           ForeignCase{"AMoveByHandIsRefused", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PulseAudioBackendIT, ASuspendedSourcePausesTheStreamAndItGoesOnWhenTheSourceResumes)
{
    kit::PipeFeeder feeder(pulse.fifoOf("studio"), 2, 48000, kit::PipeFeeder::constant(0.25f));
    kit::CaptureCollector got;
    auto session = capture(got, "vexmora.logger.suspend");
    ASSERT_TRUE(EngineTestEnv::waitUntil([&] { return got.blocks() >= 5; }, 5s));

    pulse.pactl({"suspend-source", "studio", "1"});
    // Lets blocks already under way arrive before the count that must then stand still is taken.
    std::this_thread::sleep_for(500ms);
    const int whileSuspended = got.blocks();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(got.blocks(), whileSuspended) << "a suspended source delivered";
    EXPECT_TRUE(session->isStreamRunning());

    pulse.pactl({"suspend-source", "studio", "0"});
    EXPECT_TRUE(EngineTestEnv::waitUntil([&] { return got.blocks() >= whileSuspended + 5; }, 20s));
    EXPECT_EQ(pulse.sourcesOf("vexmora.logger.suspend"), std::vector<std::string>{"studio"});
    // Covers both sides of the pause, so silence filled in for the suspended time would fail the
    // count.
    const auto samples = got.samples();
    EXPECT_EQ(std::count(samples.begin(), samples.end(), 0.25f), static_cast<long>(samples.size()));
}

TEST_F(PulseAudioBackendIT, AServerThatDiesEndsItsStreamsAndTheNextSessionFindsTheNewServer)
{
    kit::PipeFeeder feeder(pulse.fifoOf("studio"), 2, 48000, kit::PipeFeeder::constant(0.25f));
    kit::CaptureCollector got;
    auto session = capture(got, "vexmora.logger.crash");
    ASSERT_TRUE(EngineTestEnv::waitUntil([&] { return got.blocks() >= 5; }, 5s));
    pulse.crash();
    EXPECT_TRUE(EngineTestEnv::waitUntil([&] { return !session->isStreamRunning(); }, 20s));
    const int blocks = got.blocks();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(got.blocks(), blocks);
    // A session whose server died does not come back to life; recovery goes through a new session.
    EXPECT_FALSE(session->startStream().ok());
    // Released before the next session opens, so that one starts with no session of the dead
    // server left.
    session.reset();

    kit::PulseServer again{tmp / "pulse-again"};
    ASSERT_TRUE(again.ready()) << again.whyNot();
    // A device name the first server never had, so opening it proves that the new server was
    // reached.
    ASSERT_GE(again.loadPipeSource("back", "Studio Feed B"), 0);
    kit::PipeFeeder back(again.fifoOf("back"), 2, 48000, kit::PipeFeeder::constant(0.25f));
    EXPECT_EQ(AudioBackendChoice::current(), AudioBackendChoice::Kind::Pulse);
    kit::CaptureCollector more;
    auto next = capture(more, "vexmora.logger.again", "Studio Feed B");
    EXPECT_TRUE(EngineTestEnv::waitUntil([&] { return more.blocks() >= 5; }, 5s));
}

TEST_F(PulseAudioBackendIT, SeventyChannelsRecordThroughOneConnectionToTheServer)
{
    kit::PipeFeeder feeder(pulse.fifoOf("studio"), 2, 48000, kit::PipeFeeder::constant(0.25f));
    constexpr int channels = 70; // past the 64 clients a server takes
    // Held by pointer so that each collector keeps its address while the vector grows; the
    // sessions were given references to them.
    std::vector<std::unique_ptr<kit::CaptureCollector>> got;
    std::vector<std::unique_ptr<PulseAudioBackend>> sessions;
    for (int i = 0; i < channels; ++i) {
        got.push_back(std::make_unique<kit::CaptureCollector>());
        sessions.push_back(capture(*got.back(), "vexmora.logger.ch" + std::to_string(i)));
    }
    EXPECT_TRUE(EngineTestEnv::waitUntil(
        [&] { return std::all_of(got.begin(), got.end(), [](const auto& g) { return g->blocks() >= 5; }); }, 5s));
    for (int i = 0; i < channels; ++i)
        EXPECT_TRUE(sessions[i]->isStreamRunning()) << i;
    // One client but seventy source outputs: the sessions have their own streams and share the
    // connection.
    EXPECT_EQ(pulse.clientsNamed("vexmora.logger"), 1);
    EXPECT_EQ(pulse.sourceOutputs().size(), static_cast<std::size_t>(channels));
    // Ends all the sessions at once; the server notices the disconnect a little later, hence the
    // wait.
    sessions.clear();
    EXPECT_TRUE(EngineTestEnv::waitUntil([&] { return pulse.clientsNamed("vexmora.logger") == 0; }, 20s))
        << "the connection outlived its last session";
}

TEST_F(PulseAudioBackendIT, TheChoiceIsTheNativeClientWhileAServerAnswersAndRtAudioOnAlsaWithout)
{
    struct Case {
        const char* server; // null: the kit's
        const char* asked;  // VEXMORA_AUDIO_BACKEND, null: unset
        AudioBackendChoice::Kind kind;
    };
    // The requested back end makes a difference only while a server answers: rows one and two
    // differ, while the last two give the same result.
    const std::vector<Case> cases{
        {nullptr, nullptr, AudioBackendChoice::Kind::Pulse},
        {nullptr, "rtaudio", AudioBackendChoice::Kind::RtAudioPulse},
        {"nothing-here", nullptr, AudioBackendChoice::Kind::RtAudioAlsa},
        {"nothing-here", "rtaudio", AudioBackendChoice::Kind::RtAudioAlsa},
    };
    for (const Case& c : cases) {
        // Left null when a case sets nothing, and destroyed at the end of each round so that no
        // override object outlives its case.
        std::unique_ptr<kit::ScopedEnv> server, asked;
        if (c.server)
            server = std::make_unique<kit::ScopedEnv>("PULSE_SERVER", "unix:" + tmp / c.server);
        if (c.asked)
            asked = std::make_unique<kit::ScopedEnv>("VEXMORA_AUDIO_BACKEND", c.asked);
        EXPECT_EQ(AudioBackendChoice::current(), c.kind) << (c.server ? c.server : "kit") << " " << (c.asked ? c.asked : "");
    }
}

} // namespace
