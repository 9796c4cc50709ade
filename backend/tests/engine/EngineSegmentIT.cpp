// Segments across clock hours and across sound-card gaps, on a real archive folder: where
// each segment starts, that every fed sample lands in exactly one of them, and that a gap of
// the card is filled with silence up to the wall clock.
#include "kit/ArchiveTimeZone.h"
#include "kit/EngineTestEnv.h"
#include "kit/LogCapture.h"
#include "kit/Prerequisite.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

using Poco::Message;

namespace {

const std::string stream = "vexmora.logger.ch1";
constexpr unsigned blockFrames = 480;

std::vector<float> samplesOf(const std::string& path)
{
    const std::string bytes = EngineTestEnv::readFile(path);
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
}

// Feeds numbered blocks (every sample of block n is n, counted in `fed`) until `done` holds;
// false on time-out.
bool feedUntil(FakeAudio& audio, unsigned& fed, const std::function<bool()>& done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        if (!audio.deliver(stream, blockFrames, static_cast<float>(fed)))
            return false;
        ++fed;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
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

TEST_F(EngineSegmentIT, AQuietCardIsPaddedWithSilenceUpToTheWallClock)
{
    auto engine = env.makeEngine(seams);
    ASSERT_TRUE(engine->startRecording("ch1", "", 2, 48000, 24));
    const auto opened = std::chrono::steady_clock::now();
    ASSERT_TRUE(env.audio->deliver(stream, blockFrames, 0.25f));
    ASSERT_TRUE(log.waitFor("no audio from the soundcard -- padding", 1, std::chrono::seconds(3)));
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    const auto back = std::chrono::steady_clock::now();
    ASSERT_TRUE(env.audio->deliver(stream, blockFrames, 0.75f));
    ASSERT_TRUE(log.waitFor("audio is back", 1, std::chrono::seconds(2)));
    ASSERT_TRUE(engine->stopRecording("ch1"));
    ASSERT_TRUE(EngineTestEnv::waitUntil([&] { return env.writers->segments().at(0).closed; }));

    const auto segment = env.writers->segments().at(0);
    const auto samples = samplesOf(segment.path);
    const std::size_t block = 2 * blockFrames;
    ASSERT_GT(samples.size(), 2 * block);
    EXPECT_EQ(std::vector<float>(samples.begin(), samples.begin() + block), std::vector<float>(block, 0.25f));
    EXPECT_EQ(std::vector<float>(samples.end() - block, samples.end()), std::vector<float>(block, 0.75f));
    std::size_t nonZero = 0;
    for (std::size_t i = block; i < samples.size() - block; ++i)
        nonZero += samples[i] != 0.0f;
    EXPECT_EQ(nonZero, 0u);
    // The file's length followed the wall clock until the audio came back.
    const double seconds = static_cast<double>(samples.size() / 2 - blockFrames) / 48000.0;
    const double wall = std::chrono::duration<double>(back - opened).count();
    EXPECT_NEAR(seconds, wall, 0.1);
    EXPECT_EQ(log.countExact(Message::PRIO_WARNING, "Channel ch1: no audio from the soundcard -- padding '"
                                                        + segment.path
                                                        + "' with silence so the recording stays aligned with the "
                                                          "wall clock"),
              1u);
    EXPECT_EQ(log.countExact(Message::PRIO_INFORMATION, "Channel ch1: audio is back, silence padding stopped"), 1u);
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
         "Channel tv: 2 s of audio missing in '"},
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
        ASSERT_GE(samples.size(), 2 * block);
        EXPECT_EQ(std::vector<float>(samples.begin(), samples.begin() + block), std::vector<float>(block, 0.25f));
        EXPECT_EQ(std::vector<float>(samples.end() - block, samples.end()), std::vector<float>(block, 0.75f));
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
    env.clock->jumpTo(EngineTestClock::utcTicks(2026, 3, 29, 14, 59, 59) + Clock::ticksPerSecond / 2);
    seams.timings.segmentOpenInterval = std::chrono::milliseconds(300);
    auto engine = env.makeEngine(seams);
    ASSERT_TRUE(engine->startRecording("ch1", "", 2, 48000, 24));
    unsigned fed = 0;
    ASSERT_TRUE(feedUntil(*env.audio, fed, [&] { return !env.writers->segments().empty(); }));
    env.writers->failOpens(true);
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
