// The small pieces behind the engine's seams: the real clock's local time, the settings'
// normalised format and the sound system's error texts.
#include "engine/AudioBackend.h"
#include "engine/CaptureFormat.h"
#include "engine/Clock.h"
#include "engine/SegmentWriterFactory.h"
#include "kit/EngineTestClock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {

// The end of daylight saving time in Berlin: the local hour 02 comes twice.
TEST(EngineSeamsTest, TheSystemClockFollowsTheZoneRules)
{
    // The value is copied because setenv may invalidate the pointer getenv returned. Afterwards
    // the pointer is only tested for null, which tells an unset TZ from an empty one when it is
    // restored.
    const char* old = std::getenv("TZ");
    const std::string saved = old ? old : "";
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
    struct Case {
        std::int64_t ticks;
        int hour, minute, offset;
    };
    const auto at = [](int h, int m) { return EngineTestClock::utcTicks(2026, 10, 25, h, m, 0); };
    // The change comes at 01:00 UTC: 00:30 plus 7200 s and 01:30 plus 3600 s both read 02:30, so
    // only the offset tells them apart.
    for (const Case& c : {Case{at(0, 30), 2, 30, 7200}, Case{at(1, 30), 2, 30, 3600}, Case{at(2, 0), 3, 0, 3600}}) {
        // A tick is 100 ns, so 1234567 ticks are 0.1234567 s; the expected 123456 microseconds
        // show that the last digit is cut off, not rounded.
        const LocalDateTime t = Clock::system()->toLocal(c.ticks + 1234567);
        EXPECT_EQ(t.year, 2026);
        EXPECT_EQ(t.month, 10);
        EXPECT_EQ(t.day, 25);
        EXPECT_EQ(t.hour, c.hour);
        EXPECT_EQ(t.minute, c.minute);
        EXPECT_EQ(t.second, 0);
        EXPECT_EQ(t.microsecond, 123456);
        EXPECT_EQ(t.utcOffsetSeconds, c.offset);
    }
    // Before 1970 the fraction still counts forward from the whole second.
    const LocalDateTime early = Clock::system()->toLocal(-1);
    // Plain integer division would turn -1 tick into second 0 with a negative fraction; the result
    // has to be rounded down to the second before.
    EXPECT_EQ(early.year, 1970);
    EXPECT_EQ(early.hour, 0); // 23:59:59.9999999 UTC is 00:59:59 in Berlin
    EXPECT_EQ(early.second, 59);
    EXPECT_EQ(early.microsecond, 999999);
    if (old)
        ::setenv("TZ", saved.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();

    const std::int64_t now = Clock::system()->nowTicks();
    // The two clocks are read one after the other, so a second may turn between them.
    EXPECT_LE(std::abs(now / Clock::ticksPerSecond - static_cast<std::int64_t>(std::time(nullptr))), 1);
}

// Values that cannot be used are replaced one by one, and the rest of the entry is kept.
TEST(EngineSeamsTest, TheSettingsFormatIsNormalised)
{
    struct Case {
        int channels, sampleRate;
        std::string format;
        int bitrate;
        CaptureFormat expected;
    };
    // Channel counts 0 and 6 become 2, rates 96000 and 22050 become 48000, an empty format becomes
    // pcm24, and bitrates 0 and -5 become 256. The sample size follows the exact format name:
    // "pcm16" gives 16 bits, while "PCM16" keeps its spelling but gets 24.
    const std::vector<Case> cases = {
        {2, 48000, "pcm24", 256, {2, 48000, 24, "pcm24", 256}},
        {1, 44100, "pcm16", 128, {1, 44100, 16, "pcm16", 128}},
        {0, 32000, "", 0, {2, 32000, 24, "pcm24", 256}},
        {6, 96000, "mp3", -5, {2, 48000, 24, "mp3", 256}},
        {1, 22050, "PCM16", 64, {1, 48000, 24, "PCM16", 64}},
    };
    for (const auto& c : cases) {
        ChannelEntry e;
        e.channels = c.channels;
        e.sampleRate = c.sampleRate;
        e.format = c.format;
        e.bitrate = c.bitrate;
        EXPECT_EQ(CaptureFormat::fromSettings(e), c.expected) << c.format << " " << c.sampleRate;
    }
}

TEST(EngineSeamsTest, ErrorTextsAndExtensions)
{
    // The detail is appended after " -- " only when there is one. Codes without a text of their
    // own, here 12 and -1, share the fallback.
    EXPECT_EQ(audioErrorText({5, "unplugged"}), "device disconnected -- unplugged");
    EXPECT_EQ(audioErrorText({5, ""}), "device disconnected");
    EXPECT_EQ(audioErrorText({0, ""}), "no error");
    EXPECT_EQ(audioErrorText({11, ""}), "thread error");
    EXPECT_EQ(audioErrorText({12, "x"}), "unspecified error -- x");
    EXPECT_EQ(audioErrorText({-1, ""}), "unspecified error");

    // Format names are matched by case, so "MP3" gets wav like the PCM and empty formats.
    for (const auto& [format, ext] : std::vector<std::pair<std::string, std::string>>{
             {"mp3", "mp3"}, {"ogg", "ogg"}, {"mp2", "mp2"}, {"pcm16", "wav"}, {"MP3", "wav"}, {"", "wav"}})
        EXPECT_EQ(createSegmentWriter(format).extension, ext) << format;
}

} // namespace
