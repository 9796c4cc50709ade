// The RtAudio adapter on a real headless PulseAudio server: what it lists, what it delivers,
// and how it behaves when the library or the server would have it record stale or foreign
// audio.
#include "engine/RtAudioBackend.h"
#include "kit/CaptureCollector.h"
#include "kit/EngineTestEnv.h"
#include "kit/Prerequisite.h"
#include "kit/PulseServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace {

using namespace std::chrono_literals;

class RtAudioBackendIT : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Checked before the first module is loaded, since every test here needs a server that
        // answers.
        if (!pulse.ready())
            KIT_MISSING_PREREQUISITE(pulse.whyNot());
        studio = pulse.loadPipeSource("studio", "Studio Feed A");
        // A fatal failure in SetUp keeps the test body from running, so the tests can rely on a
        // valid module index.
        ASSERT_GE(studio, 0);
    }

    // Opens the named device of a new session and starts it.
    std::unique_ptr<RtAudioBackend> capture(const std::string& name, kit::CaptureCollector& into,
                                            const std::string& stream)
    {
        // The API is fixed instead of chosen, so a capture test cannot end up on ALSA. The tests
        // declare their collector before the session they get from here, so the session is
        // destroyed first and the collector outlives it.
        auto session = std::make_unique<RtAudioBackend>(RtAudioBackend::Api::Pulse);
        into.openAndStart(*session, name, stream);
        return session;
    }

    // Must stay declared before the server, whose directory lies inside it: members are built in
    // this order and destroyed in reverse.
    kit::TempDir tmp;
    kit::PulseServer pulse{tmp / "pulse"};
    // Index of the module behind the "studio" source, needed to unload it; negative while none is
    // loaded.
    int studio = -1;
};

TEST_F(RtAudioBackendIT, TheApiIsPulseWhileAServerAnswersAndAlsaWithout)
{
    EXPECT_EQ(RtAudioBackend::chooseApi(), RtAudioBackend::Api::Pulse);
    // Points at a socket path where no server listens, although the fixture's own server is still
    // up.
    kit::ScopedEnv gone("PULSE_SERVER", "unix:" + tmp / "nothing-here");
    EXPECT_EQ(RtAudioBackend::chooseApi(), RtAudioBackend::Api::Alsa);
}

TEST_F(RtAudioBackendIT, TheFedSamplesArriveInOrderFromTheFirstBlockOn)
{
    kit::PipeFeeder feeder(pulse.fifoOf("studio"), 2, 48000, kit::PipeFeeder::counter());
    kit::CaptureCollector got;
    auto session = capture("Studio Feed A", got, "vexmora.logger.order");
    ASSERT_TRUE(EngineTestEnv::waitUntil([&] { return got.blocks() >= 60; }, 10s));
    EXPECT_TRUE(session->isStreamRunning());
    // Asks the server which source the stream of this name reads. It answers with the source's
    // name, not with the description the device was opened by.
    EXPECT_EQ(pulse.sourcesOf("vexmora.logger.order"), std::vector<std::string>{"studio"});
    // Stopped before the samples are fetched, so the block count compared at the end belongs to a
    // finished capture.
    ASSERT_TRUE(session->stopStream().ok());
    const auto samples = got.samples();

    // No block of an unread buffer, no repeat, no gap: one run of counter positions.
    ASSERT_GT(samples.size(), 60u * 1024);
    // The capture may begin anywhere in the counter, so the first sample only sets the starting
    // point; a negative position means that it is no counter value.
    int previous = kit::PipeFeeder::counterPosition(samples[0]);
    ASSERT_GE(previous, 0) << samples[0];
    for (std::size_t i = 1; i < samples.size(); ++i) {
        const int position = kit::PipeFeeder::counterPosition(samples[i]);
        // The counter advances with each interleaved sample, not with each frame, and wraps: after
        // 32767 comes 32768 % 32768 = 0. A repeated block, a lost one or swapped channels all
        // break the sequence.
        ASSERT_EQ(position, (previous + 1) % 32768) << "at sample " << i;
        previous = position;
    }
    // After the stop nothing more arrives.
    const int blocks = got.blocks();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(got.blocks(), blocks);
}

TEST_F(RtAudioBackendIT, AStreamWhoseSourceGoesAwayStopsInsteadOfRecordingTheOneItWasMovedTo)
{
    // The server moves a stream whose source is unloaded to the default source.
    ASSERT_GE(pulse.loadPipeSource("other", "Other Studio"), 0);
    // Set before the unload, so that the server has a known place to move the stream to.
    ASSERT_TRUE(pulse.setDefaultSource("other"));
    // The two levels tell the sources apart, and both are exact in binary floating point, which
    // allows the count by equality further down.
    kit::PipeFeeder mine(pulse.fifoOf("studio"), 2, 48000, kit::PipeFeeder::constant(0.25f));
    kit::PipeFeeder foreign(pulse.fifoOf("other"), 2, 48000, kit::PipeFeeder::constant(0.5f));
    kit::CaptureCollector got;
    auto session = capture("Studio Feed A", got, "vexmora.logger.moved");
    ASSERT_TRUE(EngineTestEnv::waitUntil([&] { return got.blocks() >= 20; }, 10s));

    ASSERT_TRUE(pulse.unloadModule(studio));
    EXPECT_TRUE(EngineTestEnv::waitUntil([&] { return !session->isStreamRunning(); }, 20s));
    // The session's own flag is not enough: the server must also have no stream of this name left
    // reading a source.
    EXPECT_TRUE(EngineTestEnv::waitUntil([&] { return pulse.sourcesOf("vexmora.logger.moved").empty(); }, 20s))
        << "the stream still reads " << pulse.sourcesOf("vexmora.logger.moved")[0];
    const int blocks = got.blocks();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(got.blocks(), blocks);
    const auto samples = got.samples();
    EXPECT_EQ(std::count(samples.begin(), samples.end(), 0.5f), 0) << "audio of the other source was delivered";
    session.reset(); // closes without hanging
}

TEST_F(RtAudioBackendIT, AStreamWhoseReadsFailIsNotFloodedWithItsLastBuffer)
{
    kit::PipeFeeder feeder(pulse.fifoOf("studio"), 2, 48000, kit::PipeFeeder::constant(0.25f));
    kit::CaptureCollector got;
    auto session = capture("Studio Feed A", got, "vexmora.logger.crash");
    ASSERT_TRUE(EngineTestEnv::waitUntil([&] { return got.blocks() >= 20; }, 10s));
    pulse.crash();
    EXPECT_TRUE(EngineTestEnv::waitUntil([&] { return !session->isStreamRunning(); }, 20s));
    const int blocks = got.blocks();
    std::this_thread::sleep_for(500ms);
    // The count was taken after the stream had stopped, so this covers only later blocks. The
    // limit of 200 covers the whole capture, including the time between the crash and the stop,
    // which this difference cannot see.
    EXPECT_LE(got.blocks() - blocks, 0);
    // Library speed would be thousands of repeated blocks within that time.
    EXPECT_LT(got.blocks(), 200);
    // Closing explicitly makes the test also cover a close after the server has crashed.
    session.reset();
}

TEST_F(RtAudioBackendIT, AServerWithoutASinkIsNotListedThroughTheLibrary)
{
    // Only the sink is removed; the server keeps running and still has the "studio" source.
    const int sink = pulse.moduleIndex("module-null-sink");
    ASSERT_GE(sink, 0);
    ASSERT_TRUE(pulse.unloadModule(sink));
    RtAudioBackend session(RtAudioBackend::Api::Pulse);
    // Starts with an id in it, to show that a failed listing empties the caller's list instead of
    // leaving old ids there.
    std::vector<std::uint32_t> ids{7};
    const AudioResult listed = session.deviceIds(ids);
    EXPECT_FALSE(listed.ok());
    EXPECT_TRUE(ids.empty());
    // The text distinguishes this refusal from other failures, such as a server that cannot be
    // reached.
    EXPECT_NE(listed.text.find("has no sink"), std::string::npos) << listed.text;
}

} // namespace
