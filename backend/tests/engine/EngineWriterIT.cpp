// The writer thread on a real archive folder: where a segment goes, what it receives, when
// it closes, and how the capture queues behave when the writer falls behind.
#include "kit/EngineEventLog.h"
#include "kit/LogCapture.h"
#include "kit/EngineTestEnv.h"

#include <Poco/File.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <thread>

using Poco::Message;

namespace {

class EngineWriterIT : public ::testing::Test {
protected:
    void SetUp() override
    {
        env.audio->addDevice({"Microphone (USB Audio CODEC)", 2});
        env.audio->addDevice({"Mono Line", 1});
        env.writeSettingsFile(R"({"channels":[
            {"id":"ch1","deviceName":"usb"},
            {"id":"mp3","deviceName":"mono line","format":"mp3","bitrate":192,"sampleRate":44100},
            {"id":"tv","sourceType":"stream","streamUrl":"udp://239.1.1.1:1234"}]})");
        env.clock->jumpTo(EngineTestClock::utcTicks(2026, 3, 29, 14, 3, 27));
    }

    std::string archive(const std::string& id) const { return env.dataFolder() + "/archive/" + id; }

    std::vector<float> samplesOf(const std::string& path) const
    {
        const std::string bytes = EngineTestEnv::readFile(path);
        std::vector<float> samples(bytes.size() / sizeof(float));
        std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
        return samples;
    }

    EngineTestEnv env;
    kit::LogCapture log{{"AudioEngine"}};
};

TEST_F(EngineWriterIT, ASegmentIsNamedAfterTheLocalStartAndClosesWhenRecordingStops)
{
    auto engine = env.makeEngine();
    engine->applySettings();
    ASSERT_TRUE(engine->startRecording("ch1", "", 2, 48000, 24));
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(env.audio->deliver("vexmora.logger.ch1", 1024, 0.25f));
    ASSERT_TRUE(EngineTestEnv::waitUntil([&] {
        const auto s = env.writers->segments();
        return s.size() == 1 && s[0].samples == 5 * 2048;
    }));
    ASSERT_TRUE(engine->stopRecording("ch1"));
    ASSERT_TRUE(EngineTestEnv::waitUntil([&] { return env.writers->segments()[0].closed; }));

    const auto segment = env.writers->segments()[0];
    const std::string path = archive("ch1") + "/2026-03-29/14-03-27.wav";
    EXPECT_EQ(segment.path, path);
    EXPECT_EQ(segment.channels, 2);
    EXPECT_EQ(segment.sampleRate, 48000);
    EXPECT_EQ(segment.bitsPerSample, 24);
    EXPECT_EQ(segment.bitrateKbps, 256);
    EXPECT_EQ(samplesOf(path), std::vector<float>(5 * 2048, 0.25f));
    EXPECT_EQ(log.countExact(Message::PRIO_INFORMATION,
                        "Started initial segment for channel ch1 at 48000 Hz / 2 ch: " + path),
              1);
    EXPECT_TRUE(log.waitFor("Stopped writing audio files for channel ch1", 1, std::chrono::seconds(2)));

    // Audio after the stop stays out of the archive.
    ASSERT_TRUE(env.audio->deliver("vexmora.logger.ch1", 1024, 0.75f));
    engine.reset();
    EXPECT_EQ(samplesOf(path).size(), 5u * 2048);
    EXPECT_EQ(env.writers->segments().size(), 1u);
}

TEST_F(EngineWriterIT, TheFormatWordChoosesTheExtensionAndTheRunningFormatIsUsed)
{
    auto engine = env.makeEngine();
    ASSERT_TRUE(engine->startRecording("mp3", "", 2, 48000, 24));
    ASSERT_TRUE(env.audio->deliver("vexmora.logger.mp3", 1152, 0.1f));
    ASSERT_TRUE(EngineTestEnv::waitUntil([&] { return env.writers->segments().size() == 1; }));
    const auto segment = env.writers->segments()[0];
    EXPECT_EQ(segment.path, archive("mp3") + "/2026-03-29/14-03-27.mp3");
    EXPECT_EQ(segment.channels, 2); // the channel's count: the device's one input copied to both
    EXPECT_EQ(segment.sampleRate, 44100);
    EXPECT_EQ(segment.bitrateKbps, 192);
}

// The mono card under a stereo channel: each of its samples is both of a frame's, in order,
// and the state names the difference.
TEST_F(EngineWriterIT, AMonoCardIsRecordedInTheChannelsTwoChannels)
{
    auto engine = env.makeEngine();
    ASSERT_TRUE(engine->startRecording("mp3", "", 2, 48000, 24));
    ASSERT_TRUE(env.audio->deliverSamples("vexmora.logger.mp3", {0.1f, 0.2f, 0.3f}));
    ASSERT_TRUE(EngineTestEnv::waitUntil([&] {
        const auto s = env.writers->segments();
        return s.size() == 1 && s[0].samples == 6;
    }));
    EXPECT_EQ(samplesOf(env.writers->segments()[0].path), (std::vector<float>{0.1f, 0.1f, 0.2f, 0.2f, 0.3f, 0.3f}));
    const ChannelStatus status = engine->getStatus().at("mp3");
    EXPECT_EQ(status.channels, 2);
    EXPECT_EQ(status.formatChange, "the card 'Mono Line' has 1 input channel; recorded as 2 channels, the input copied to each");
    EXPECT_EQ(log.countExact(Message::PRIO_WARNING, "Channel mp3: " + status.formatChange), 1);
}

TEST_F(EngineWriterIT, AnExistingFileIsNeverOverwrittenTheNextFreeSecondIsUsed)
{
    Poco::File(archive("ch1") + "/2026-03-29").createDirectories();
    const std::string taken = archive("ch1") + "/2026-03-29/14-03-27.wav";
    std::ofstream(taken) << "earlier recording";
    // Another extension does not take the name.
    std::ofstream(archive("ch1") + "/2026-03-29/14-03-28.mp3") << "other format";
    auto engine = env.makeEngine();
    ASSERT_TRUE(engine->startRecording("ch1", "", 2, 48000, 24));
    ASSERT_TRUE(env.audio->deliver("vexmora.logger.ch1", 480, 0.1f));
    ASSERT_TRUE(EngineTestEnv::waitUntil([&] { return !env.writers->segments().empty(); }, std::chrono::seconds(3)));
    const std::string next = archive("ch1") + "/2026-03-29/14-03-28.wav";
    EXPECT_EQ(EngineTestEnv::readFile(taken), "earlier recording");
    EXPECT_EQ(env.writers->segments()[0].path, next);
    EXPECT_EQ(log.countExact(Message::PRIO_WARNING,
                             "Channel ch1: segment '" + taken
                                 + "' already exists -- the local clock has been here before (the end of daylight "
                                   "saving time, or a clock correction). Recording continues in '"
                                 + next + "' instead of overwriting it."),
              1);
    EXPECT_EQ(log.count("INCOMING AUDIO IS BEING DISCARDED"), 0);
}

TEST_F(EngineWriterIT, ASegmentThatCannotOpenIsRetriedAndRecordingStaysOn)
{
    env.writers->failOpens(true);
    AudioEngine::Seams seams = env.seams();
    seams.timings.segmentOpenInterval = std::chrono::milliseconds(10);
    auto engine = env.makeEngine(seams);
    ASSERT_TRUE(engine->startRecording("ch1", "", 2, 48000, 24));
    env.audio->startPacing(std::chrono::milliseconds(2), 96, 0.1f);
    // The 1st and the 30th failure are logged, the ones between are not.
    ASSERT_TRUE(EngineTestEnv::waitUntil([&] { return log.count("(attempt 30)") == 1; }));
    env.audio->stopPacing();
    EXPECT_EQ(log.count("-- INCOMING AUDIO IS BEING DISCARDED"), 2);
    EXPECT_EQ(log.count("(attempt 1)"), 1);
    EXPECT_TRUE(engine->isRecording("ch1"));

    env.writers->failOpens(false);
    env.audio->startPacing(std::chrono::milliseconds(2), 96, 0.1f);
    EXPECT_TRUE(EngineTestEnv::waitUntil([&] { return env.writers->segments().size() == 1; }));
    env.audio->stopPacing();
}

TEST_F(EngineWriterIT, WhatWasQueuedBeforeTheStopStillReachesTheSegment)
{
    auto engine = env.makeEngine();
    engine->applySettings();
    ASSERT_TRUE(engine->startRecording("ch1", "", 2, 48000, 24));
    env.writers->holdWrites(true);
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(env.audio->deliver("vexmora.logger.ch1", 100, static_cast<float>(i)));
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        env.writers->holdWrites(false);
    });
    env.setChannels(R"([{"id":"ch1","deviceName":"usb","enabled":false}])");
    engine->applySettings(); // stops the channel: the writer drains the queue first
    release.join();
    const auto segments = env.writers->segments();
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_TRUE(segments[0].closed);
    const auto samples = samplesOf(segments[0].path);
    ASSERT_EQ(samples.size(), 10u * 200);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(samples[i * 200], static_cast<float>(i));
    EXPECT_EQ(log.countExact(Message::PRIO_INFORMATION, "Finalized writer thread for channel ch1"), 1);
}

// The writer is stuck in a write of the first block while nine more queue up and recording
// stops: the backlog was captured while recording was on and belongs in the segment, which
// closes after it.
TEST_F(EngineWriterIT, ABacklogQueuedBeforeRecordingStopsStillReachesTheSegment)
{
    auto engine = env.makeEngine();
    engine->applySettings();
    ASSERT_TRUE(engine->startRecording("ch1", "", 2, 48000, 24));
    env.writers->holdWrites(true);
    ASSERT_TRUE(env.audio->deliver("vexmora.logger.ch1", 100, 0.0f));
    ASSERT_TRUE(EngineTestEnv::waitUntil([&] { return env.writers->segments().size() == 1; }));
    for (int i = 1; i < 10; ++i)
        ASSERT_TRUE(env.audio->deliver("vexmora.logger.ch1", 100, static_cast<float>(i)));
    ASSERT_TRUE(engine->stopRecording("ch1"));
    env.writers->holdWrites(false);
    ASSERT_TRUE(EngineTestEnv::waitUntil([&] { return env.writers->segments()[0].closed; }));

    const auto samples = samplesOf(env.writers->segments()[0].path);
    ASSERT_EQ(samples.size(), 10u * 200);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(samples[i * 200], static_cast<float>(i));
    EXPECT_EQ(env.writers->segments().size(), 1u);
}

// A stalled writer: a sound card's queue and a stream's hold thirty seconds (what the writer
// holds counted) and refuse what comes beyond them; droppedSeconds is what did not go in. Once the writer runs again it warns once, and the
// loss is the channel's problem until a second passed without one.
TEST_F(EngineWriterIT, FullQueuesRefuseWhatFindsThemFullAndKeepWhatTheyHold)
{
    constexpr unsigned tenth = 4800; // a block of a tenth of a second
    auto engine = env.makeEngine();
    engine->applySettings();
    EngineEventLog events(env.bus);
    ASSERT_TRUE(engine->startRecording("ch1", "", 2, 48000, 24));
    ASSERT_TRUE(engine->startRecording("tv", "", 2, 48000, 24));
    env.writers->holdWrites(true);
    ASSERT_TRUE(env.audio->deliver("vexmora.logger.ch1", tenth, -1.0f));
    ASSERT_TRUE(env.streams->deliver("tv", tenth, 2, -1.0f));
    // Both writer threads took their first block off the queue and hold it in a held write.
    ASSERT_TRUE(EngineTestEnv::waitUntil([&] { return env.writers->segments().size() == 2; }));
    for (int i = 0; i < 350; ++i) {
        env.audio->deliver("vexmora.logger.ch1", tenth, static_cast<float>(i));
        env.streams->deliver("tv", tenth, 2, static_cast<float>(i));
    }
    // Thirty seconds each, the held block among them; the rest is refused and counted.
    EXPECT_NEAR(engine->getStatus().at("ch1").droppedSeconds, 5.1, 1e-9);
    EXPECT_NEAR(engine->getStatus().at("tv").droppedSeconds, 5.1, 1e-9);
    EXPECT_EQ(log.count("writer cannot keep up"), 0) << "a writer held up tells once it runs again";
    env.writers->holdWrites(false);
    ASSERT_TRUE(EngineTestEnv::waitUntil([&] {
        std::uint64_t total = 0;
        for (const auto& s : env.writers->segments())
            total += s.samples;
        return total == 2 * (1 + 299) * 2 * tenth;
    }));
    const std::string losing = "Audio is being lost: the writer cannot keep up (5.1 s dropped since the channel started)";
    EXPECT_TRUE(EngineTestEnv::waitUntil([&] { return engine->getStatus().at("ch1").error == losing; }))
        << engine->getStatus().at("ch1").error;
    EXPECT_TRUE(EngineTestEnv::waitUntil([&] { return engine->getStatus().at("ch1").error.empty(); }, std::chrono::seconds(3)))
        << engine->getStatus().at("ch1").error;
    const std::vector<std::string> published = events.take();
    EXPECT_EQ(std::count(published.begin(), published.end(),
                         R"({"channelId":"ch1","error":")" + losing + R"(","type":"channelError"})"),
              1)
        << ::testing::PrintToString(published);
    engine.reset();

    // What was queued is kept whole, oldest first: the first 299 blocks after the held one.
    std::map<std::string, std::vector<float>> firstOfBlock;
    for (const auto& s : env.writers->segments()) {
        const auto samples = samplesOf(s.path);
        for (std::size_t i = 0; i < samples.size(); i += 2 * tenth)
            firstOfBlock[s.path.find("/tv/") != std::string::npos ? "tv" : "ch1"].push_back(samples[i]);
    }
    std::vector<float> kept = {-1.0f};
    for (int i = 0; i < 299; ++i)
        kept.push_back(static_cast<float>(i));
    EXPECT_EQ(firstOfBlock["ch1"], kept);
    EXPECT_EQ(firstOfBlock["tv"], kept);
    for (const char* channel : {"ch1", "tv"})
        EXPECT_EQ(log.countExact(Message::PRIO_WARNING,
                                 std::string("Channel ") + channel
                                     + ": writer cannot keep up, dropped 51 audio chunk(s) so far (5.1 s) -- recorded "
                                       "audio has gaps"),
                  1)
            << channel;
    EXPECT_EQ(log.count("writer cannot keep up"), 2);
}

TEST_F(EngineWriterIT, AStreamProblemIsPublishedWhenItChangesAndWhenItClears)
{
    auto engine = env.makeEngine();
    engine->applySettings();
    EngineEventLog events(env.bus);
    env.streams->setProblem("tv", "No data from udp://239.1.1.1:1234");
    const std::string raised = R"({"channelId":"tv","error":"No data from udp://239.1.1.1:1234","type":"channelError"})";
    const std::string cleared = R"({"channelId":"tv","error":"","type":"channelError"})";
    std::vector<std::string> seen;
    ASSERT_TRUE(EngineTestEnv::waitUntil([&] {
        for (auto& e : events.take())
            seen.push_back(e);
        return !seen.empty();
    }));
    env.streams->setProblem("tv", "");
    ASSERT_TRUE(EngineTestEnv::waitUntil([&] {
        for (auto& e : events.take())
            seen.push_back(e);
        return seen.size() >= 2;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (auto& e : events.take())
        seen.push_back(e);
    EXPECT_EQ(seen, (std::vector<std::string>{raised, cleared}));
}

// A problem that comes and goes between two of the writer's polls (a stream's decoding
// watch that finds no audio and probes the address again in a few milliseconds): the source
// tells the channel, the clients hear of it and of its end, and the status never shows a
// problem they were not told.
TEST_F(EngineWriterIT, AProblemTheSourceTellsOfIsPublishedAndShownWithoutWaitingForAPoll)
{
    AudioEngine::Seams seams = env.seams();
    seams.timings.problemPollInterval = std::chrono::hours(1);
    auto engine = env.makeEngine(seams);
    engine->applySettings();
    EngineEventLog events(env.bus);
    const std::string text = "No audio from udp://239.1.1.1:1234: no audio decoded for 2 s";

    env.streams->setProblem("tv", "No data from udp://239.1.1.1:1234"); // untold: waits for the poll
    EXPECT_EQ(engine->getStatus().at("tv").error, "");
    ASSERT_TRUE(env.streams->tellProblem("tv", text));
    EXPECT_EQ(engine->getStatus().at("tv").error, text);
    ASSERT_TRUE(env.streams->tellProblem("tv", text)); // the same text again: nothing new to tell
    ASSERT_TRUE(env.streams->tellProblem("tv", ""));
    EXPECT_EQ(engine->getStatus().at("tv").error, "");
    EXPECT_EQ(events.take(), (std::vector<std::string>{
                                 R"({"channelId":"tv","error":")" + text + R"(","type":"channelError"})",
                                 R"({"channelId":"tv","error":"","type":"channelError"})"}));
}

} // namespace
