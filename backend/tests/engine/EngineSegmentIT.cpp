// Segments across clock hours and across sound-card gaps, on a real archive folder: where
// each segment starts, that every fed sample lands in exactly one of them, and that a gap in
// which the card delivered nothing is filled with silence up to the wall clock while late
// audio is not.
#include "kit/ArchiveTimeZone.h"
#include "kit/EngineTestEnv.h"
#include "kit/LogCapture.h"
#include "kit/Prerequisite.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <thread>

using Poco::Message;

namespace {

const std::string stream = "vexmora.logger.ch1";
constexpr unsigned blockFrames = 480;

std::vector<float> samplesOf(const std::string& path)
{
    return EngineFakeWriter::samplesOf(path);
}

// A gap's segment: a block of 0.25 before the gap and one of 0.75 after it, each `block`
// samples; what lies between them, or nothing when they are not where they belong.
std::optional<std::vector<float>> betweenTheBlocks(const std::vector<float>& samples, std::size_t block)
{
    if (samples.size() < 2 * block) {
        ADD_FAILURE() << "the segment holds " << samples.size() << " samples, less than the two blocks";
        return std::nullopt;
    }
    const std::vector<float> first(samples.begin(), samples.begin() + block);
    const std::vector<float> last(samples.end() - block, samples.end());
    if (first != std::vector<float>(block, 0.25f) || last != std::vector<float>(block, 0.75f)) {
        ADD_FAILURE() << "the blocks before and after the gap are not at the segment's ends";
        return std::nullopt;
    }
    return std::vector<float>(samples.begin() + block, samples.end() - block);
}

// Feeds numbered blocks (every sample of block n is n, counted in `fed`) until `done` holds,
// at a card's own pace (a block of 480 frames at 48 kHz every 10 ms: a faster feed fills the
// card's queue while a busy machine holds the writer up, and the queue refuses the rest by
// design); false on time-out.
bool feedUntil(FakeAudio& audio, unsigned& fed, const std::function<bool()>& done)
{
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        if (!audio.deliver(stream, blockFrames, static_cast<float>(fed)))
            return false;
        ++fed;
        std::this_thread::sleep_until(start + std::chrono::milliseconds(10) * fed);
    }
    return true;
}

class EngineSegmentIT : public ::testing::Test {
protected:
    void SetUp() override
    {
        env.audio->addDevice({"Line In", 2});
        env.writeSettingsFile(R"({"channels":[{"id":"ch1","deviceName":"line"},
            {"id":"tv","sourceType":"stream","streamUrl":"udp://239.1.1.1:1234"}]})");
        seams = env.seams();
        // No restart gets in the way: the card is only ever quiet in these tests.
        seams.timings.soundcardRestartInterval = std::chrono::hours(1);
        seams.timings.noAudioAfter = std::chrono::milliseconds(200);
    }

    EngineTestEnv env;
    kit::LogCapture log{{"AudioEngine"}};
    AudioEngine::Seams seams;
};

// Local times in Berlin: a plain hour, and the nights daylight saving time starts (01:59:59
// CET is followed by 03:00 CEST) and ends (02:00 comes twice; a segment that started within
// the first 02:xx ends when the second begins).
TEST(EngineRolloverIT, RolloverNamesTheHourAndNeitherLosesNorRepeatsASample)
{
    if (!kit::ScopedTimeZone::available("Europe/Berlin"))
        KIT_MISSING_PREREQUISITE("the time zone data of Europe/Berlin is not installed");
    struct Case {
        const char* what;
        std::vector<std::int64_t> jumps; // the clock is set to each in turn, then one more segment is awaited
        std::vector<std::string> names;  // every segment, in order
        std::vector<std::string> hours;  // the rollover lines' "<h>:00"
        bool collision;
    };
    const std::int64_t late = Clock::ticksPerSecond * 7 / 10; // 0.7 s into the last second
    const std::vector<Case> cases = {
        {"a summer hour", {EngineTestClock::utcTicks(2026, 6, 1, 12, 59, 59) + late},
         {"2026-06-01/14-59-59.wav", "2026-06-01/15-00-00.wav"}, {"15:00"}, false},
        {"daylight saving time starts", {EngineTestClock::utcTicks(2026, 3, 29, 0, 59, 59) + late},
         {"2026-03-29/01-59-59.wav", "2026-03-29/03-00-00.wav"}, {"3:00"}, false},
        {"daylight saving time ends",
         {EngineTestClock::utcTicks(2026, 10, 24, 23, 59, 59) + late, EngineTestClock::utcTicks(2026, 10, 25, 0, 59, 59) + late},
         {"2026-10-25/01-59-59.wav", "2026-10-25/02-00-00.wav", "2026-10-25/02-00-01.wav"}, {"2:00", "2:00"}, true},
        {"a segment started within summer time's 02:xx ends at the change",
         {EngineTestClock::utcTicks(2026, 10, 25, 0, 59, 59) + late},
         {"2026-10-25/02-59-59.wav", "2026-10-25/02-00-00.wav"}, {"2:00"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        kit::ScopedTimeZone zone("Europe/Berlin");
        EngineTestEnv env;
        kit::LogCapture log{{"AudioEngine"}};
        env.audio->addDevice({"Line In", 2});
        env.writeSettingsFile(R"({"channels":[{"id":"ch1","deviceName":"line"}]})");
        auto clock = EngineTestClock::inProcessZone();
        AudioEngine::Seams s = env.seams();
        s.clock = clock;
        // The clock's jumps must not look like a quiet card.
        s.timings.noAudioAfter = std::chrono::hours(3);
        s.timings.soundcardRestartInterval = std::chrono::hours(3);
        // Held until the first segment is open, so that it opens in the hour's last second
        // however long a busy machine takes to get there.
        clock->hold(c.jumps[0]);
        auto engine = env.makeEngine(s);
        ASSERT_TRUE(engine->startRecording("ch1", "", 2, 48000, 24));
        unsigned fed = 0;
        ASSERT_TRUE(feedUntil(*env.audio, fed, [&] { return env.writers->segments().size() == 1; }));
        for (std::size_t i = 0; i < c.jumps.size(); ++i) {
            clock->jumpTo(c.jumps[i]);
            ASSERT_TRUE(feedUntil(*env.audio, fed, [&] { return env.writers->segments().size() == i + 2; }));
        }
        ASSERT_TRUE(feedUntil(*env.audio, fed, [&] { return env.writers->segments().back().samples >= 10 * 2 * blockFrames; }));
        ASSERT_TRUE(engine->stopRecording("ch1"));
        ASSERT_TRUE(EngineTestEnv::waitUntil([&] { return env.writers->segments().back().closed; }));

        const std::string root = env.dataFolder() + "/archive/ch1/";
        std::vector<std::string> names;
        std::vector<float> all;
        for (const auto& segment : env.writers->segments()) {
            names.push_back(segment.path.substr(root.size()));
            const auto samples = samplesOf(segment.path);
            all.insert(all.end(), samples.begin(), samples.end());
        }
        EXPECT_EQ(names, c.names);
        // Block n holds n everywhere: the segments together are the fed blocks in order.
        ASSERT_EQ(all.size(), std::size_t(fed) * 2 * blockFrames);
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < all.size(); ++i)
            wrong += all[i] != static_cast<float>(i / (2 * blockFrames));
        EXPECT_EQ(wrong, 0u);
        for (std::size_t i = 0; i < c.hours.size(); ++i)
            EXPECT_EQ(log.countExact(Message::PRIO_INFORMATION, "Rolled over segment (clock hour " + c.hours[i]
                                                                    + ") for channel ch1: " + root + c.names[i + 1]),
                      1u);
        EXPECT_EQ(log.count("already exists -- the local clock has been here before"), c.collision ? 1u : 0u);
        engine.reset();
    }
}

// A card's audio that stays away: where the card is known to have delivered nothing (its
// device suspended, or its stream stopped until a reopen), the file follows the wall clock
// with zeros and the audio after the gap sits at its wall time; where the audio was only
// late, it is written when it comes, without a single zero. Either way the channel shows
// while it lasts that it has no audio, and the first block clears that.
TEST_F(EngineSegmentIT, ACardGapIsPaddedOnlyWhereTheCardDeliveredNothing)
{
    struct Case {
        const char* what;
        std::function<void(FakeAudio&)> begin, end;
        bool padded;
        std::string problem; // shown while the gap lasts
        int opens;
    };
    constexpr unsigned late = 130; // blocks: 1.3 s
    const std::vector<Case> cases = {
        {"the device is suspended", [](FakeAudio& a) { a.suspend("Line In", true); },
         [](FakeAudio& a) { a.suspend("Line In", false); }, true,
         "No audio from Line In: the sound server suspended it", 1},
        {"the stream stops until the device is back", [](FakeAudio& a) { a.removeDevice("Line In"); },
         [](FakeAudio& a) {
             a.addDevice({"Line In", 2});
             a.waitForRunning(stream, std::chrono::seconds(5));
         },
         true, "No audio from Line In: its capture stream is not running; reopening it", 2},
        {"the audio is late", [](FakeAudio&) {},
         [](FakeAudio& a) {
             for (unsigned i = 0; i < late; ++i)
                 a.deliver(stream, blockFrames, 0.5f);
         },
         false, "No audio from Line In: nothing delivered for over a second", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EngineTestEnv env;
        env.audio->addDevice({"Line In", 2});
        env.writeSettingsFile(R"({"channels":[{"id":"ch1","deviceName":"line"}]})");
        kit::LogCapture log{{"AudioEngine"}};
        AudioEngine::Seams s = env.seams();
        s.timings.noAudioAfter = std::chrono::milliseconds(200);
        s.timings.soundcardRestartInterval = std::chrono::milliseconds(100);
        auto engine = env.makeEngine(s);
        ASSERT_TRUE(engine->startRecording("ch1", "", 2, 48000, 24));
        ASSERT_TRUE(env.audio->deliver(stream, blockFrames, 0.25f));
        ASSERT_TRUE(EngineTestEnv::waitUntil([&] { return !env.writers->segments().empty(); }));
        const auto opened = std::chrono::steady_clock::now();
        c.begin(*env.audio);
        EXPECT_TRUE(EngineTestEnv::waitUntil([&] { return engine->getStatus().at("ch1").error == c.problem; }))
            << engine->getStatus().at("ch1").error;
        std::this_thread::sleep_for(std::chrono::milliseconds(1300) - (std::chrono::steady_clock::now() - opened));
        c.end(*env.audio);
        const auto back = std::chrono::steady_clock::now();
        ASSERT_TRUE(env.audio->deliver(stream, blockFrames, 0.75f));
        EXPECT_TRUE(EngineTestEnv::waitUntil([&] { return engine->getStatus().at("ch1").error.empty(); }))
            << engine->getStatus().at("ch1").error;
        ASSERT_TRUE(engine->stopRecording("ch1"));
        ASSERT_TRUE(EngineTestEnv::waitUntil([&] { return env.writers->segments().at(0).closed; }));
        const double paddedSeconds = engine->getStatus().at("ch1").paddedSeconds;
        engine.reset();

        const auto segment = env.writers->segments().at(0);
        const auto samples = samplesOf(segment.path);
        const std::size_t block = 2 * blockFrames;
        const std::optional<std::vector<float>> gap = betweenTheBlocks(samples, block);
        ASSERT_TRUE(gap);
        const std::vector<float>& between = *gap;
        EXPECT_EQ(env.audio->opens(stream), c.opens);
        if (!c.padded) {
            EXPECT_EQ(between, std::vector<float>(late * block, 0.5f)) << "the late audio, and nothing else";
            EXPECT_EQ(paddedSeconds, 0.0);
            EXPECT_EQ(log.count("padding"), 0u);
            continue;
        }
        EXPECT_EQ(std::count(between.begin(), between.end(), 0.0f), static_cast<long>(between.size()));
        const double second = static_cast<double>((samples.size() - block) / 2) / 48000.0; // where the last block sits
        EXPECT_NEAR(second, std::chrono::duration<double>(back - opened).count(), 0.15);
        EXPECT_NEAR(paddedSeconds, static_cast<double>(between.size() / 2) / 48000.0, 1e-3);
        EXPECT_EQ(log.countExact(Message::PRIO_WARNING, "Channel ch1: no audio from the soundcard -- padding '"
                                                            + segment.path
                                                            + "' with silence so the recording stays aligned with the "
                                                              "wall clock"),
                  1u);
        EXPECT_EQ(log.countExact(Message::PRIO_INFORMATION, "Channel ch1: audio is back, silence padding stopped"), 1u);
    }
}

// A card's gap is timed by when its audio came, not by when a held-up writer thread saw it:
// the writer stuck in a write while the last block before a suspension queues takes that
// block late, and the audio after the gap still sits at its wall time.
TEST_F(EngineSegmentIT, ACardGapCountsFromWhenTheAudioCameNotFromWhenTheWriterTookIt)
{
    auto engine = env.makeEngine(seams);
    ASSERT_TRUE(engine->startRecording("ch1", "", 2, 48000, 24));
    ASSERT_TRUE(env.audio->deliver(stream, blockFrames, 0.25f));
    ASSERT_TRUE(EngineTestEnv::waitUntil([&] { return !env.writers->segments().empty(); }));
    env.writers->holdWrites(true);
    ASSERT_TRUE(env.audio->deliver(stream, blockFrames, 0.25f)); // the writer takes it and waits in its write
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ASSERT_TRUE(env.audio->deliver(stream, blockFrames, 0.25f)); // the last before the gap, queued
    const auto last = std::chrono::steady_clock::now();
    env.audio->suspend("Line In", true);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    env.writers->holdWrites(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(1300) - (std::chrono::steady_clock::now() - last));
    env.audio->suspend("Line In", false);
    const auto back = std::chrono::steady_clock::now();
    ASSERT_TRUE(env.audio->deliver(stream, blockFrames, 0.75f));
    ASSERT_TRUE(EngineTestEnv::waitUntil([&] { return engine->getStatus().at("ch1").error.empty(); }));
    ASSERT_TRUE(engine->stopRecording("ch1"));
    ASSERT_TRUE(EngineTestEnv::waitUntil([&] { return env.writers->segments().at(0).closed; }));
    engine.reset();

    const auto samples = samplesOf(env.writers->segments().at(0).path);
    const std::size_t block = 2 * blockFrames;
    ASSERT_GE(samples.size(), 4 * block);
    EXPECT_EQ(std::vector<float>(samples.begin(), samples.begin() + 3 * block), std::vector<float>(3 * block, 0.25f));
    EXPECT_EQ(std::vector<float>(samples.end() - block, samples.end()), std::vector<float>(block, 0.75f));
    EXPECT_EQ(std::count(samples.begin() + 3 * block, samples.end() - block, 0.0f),
              static_cast<long>(samples.size() - 4 * block));
    const double gap = static_cast<double>((samples.size() - 4 * block) / 2) / 48000.0;
    EXPECT_NEAR(gap, std::chrono::duration<double>(back - last).count(), 0.1)
        << "the gap was timed from when the writer took the audio before it";
}

// A stream's gap is filled like a card's: while it lasts past the no-audio time, or at once
// when the audio comes back before it; either way the audio after the gap sits at its wall
// time. A quiet spell shorter than both is left alone.
TEST_F(EngineSegmentIT, AStreamGapIsPaddedSoTheAudioAfterItSitsAtItsWallTime)
{
    struct Case {
        const char* what;
        std::chrono::milliseconds noAudioAfter;
        std::chrono::milliseconds gap;
        const char* line; // the padding's log line; none for a gap too short to pad
    };
    const std::vector<Case> cases = {
        {"quiet past the no-audio time", std::chrono::milliseconds(200), std::chrono::milliseconds(1200),
         "Channel tv: no audio from the stream -- padding '"},
        {"back before the no-audio time", std::chrono::seconds(5), std::chrono::milliseconds(1800),
         " s of audio missing in '"},
        {"a spell too short to pad", std::chrono::seconds(5), std::chrono::milliseconds(300), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EngineTestEnv env;
        env.writeSettingsFile(R"({"channels":[{"id":"tv","sourceType":"stream","streamUrl":"udp://239.1.1.1:1234"}]})");
        kit::LogCapture log{{"AudioEngine"}};
        AudioEngine::Seams s = env.seams();
        s.timings.noAudioAfter = c.noAudioAfter;
        auto engine = env.makeEngine(s);
        ASSERT_TRUE(engine->startRecording("tv", "", 2, 48000, 24));
        ASSERT_TRUE(env.streams->deliver("tv", blockFrames, 2, 0.25f));
        ASSERT_TRUE(EngineTestEnv::waitUntil([&] { return !env.writers->segments().empty(); }));
        const auto opened = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(c.gap);
        const auto back = std::chrono::steady_clock::now();
        ASSERT_TRUE(env.streams->deliver("tv", blockFrames, 2, 0.75f));
        ASSERT_TRUE(EngineTestEnv::waitUntil([&] { return env.writers->segments().at(0).samples > 2 * blockFrames; }));
        ASSERT_TRUE(engine->stopRecording("tv"));
        ASSERT_TRUE(EngineTestEnv::waitUntil([&] { return env.writers->segments().at(0).closed; }));

        const auto segment = env.writers->segments().at(0);
        const auto samples = samplesOf(segment.path);
        const std::size_t block = 2 * blockFrames;
        ASSERT_TRUE(betweenTheBlocks(samples, block));
        const double second = static_cast<double>((samples.size() - block) / 2) / 48000.0; // where the second block sits
        if (!c.line) {
            EXPECT_EQ(samples.size(), 2 * block);
            EXPECT_EQ(log.count("padding"), 0u);
            continue;
        }
        std::size_t nonZero = 0;
        for (std::size_t i = block; i < samples.size() - block; ++i)
            nonZero += samples[i] != 0.0f;
        EXPECT_EQ(nonZero, 0u);
        EXPECT_NEAR(second, std::chrono::duration<double>(back - opened).count(), 0.15);
        EXPECT_EQ(log.count(c.line), 1u);
    }
}

TEST_F(EngineSegmentIT, AFailedRolloverDiscardsAudioUntilANewSegmentOpens)
{
    env.clock->jumpTo(EngineTestClock::utcTicks(2026, 3, 29, 14, 59, 0));
    seams.timings.segmentOpenInterval = std::chrono::milliseconds(300);
    auto engine = env.makeEngine(seams);
    ASSERT_TRUE(engine->startRecording("ch1", "", 2, 48000, 24));
    unsigned fed = 0;
    ASSERT_TRUE(feedUntil(*env.audio, fed, [&] { return !env.writers->segments().empty(); }));
    env.writers->failOpens(true);
    // Half a second before the hour once the first segment is open, however long a busy
    // machine took to open it.
    env.clock->jumpTo(EngineTestClock::utcTicks(2026, 3, 29, 14, 59, 59) + Clock::ticksPerSecond / 2);
    ASSERT_TRUE(feedUntil(*env.audio, fed, [&] { return log.count("hour rollover could not open") == 1; }));
    env.writers->failOpens(false);
    ASSERT_TRUE(feedUntil(*env.audio, fed, [&] { return env.writers->segments().size() == 2; }));
    ASSERT_TRUE(engine->stopRecording("ch1"));
    ASSERT_TRUE(EngineTestEnv::waitUntil([&] { return env.writers->segments().back().closed; }));

    const std::string root = env.dataFolder() + "/archive/ch1/2026-03-29/";
    EXPECT_EQ(log.countExact(Message::PRIO_ERROR, "Channel ch1: hour rollover could not open '" + root
                                                      + "15-00-00.wav' -- retrying, audio is being discarded meanwhile"),
              1u);
    // The next try is a first-segment open, a whole open interval later, under its own time.
    const auto segments = env.writers->segments();
    EXPECT_TRUE(log.contains("Started initial segment for channel ch1 at 48000 Hz / 2 ch: " + segments[1].path));
    EXPECT_EQ(segments[1].path.rfind(root + "15-00-0", 0), 0u) << segments[1].path;
    // What came meanwhile is missing from the archive, nothing else.
    const std::uint64_t written = segments[0].samples + segments[1].samples;
    EXPECT_LT(written, std::uint64_t(fed) * 2 * blockFrames);
    EXPECT_GE(std::int64_t(written), (std::int64_t(fed) * 2 - 2 * 200) * std::int64_t(blockFrames));
}

} // namespace
