// Every compressed format at every engine rate and channel count, at the lowest, the
// default and the highest bit rate of its table: what an outside decoder makes of the
// segment, and the side file beside it.
#include "EncoderChecks.h"
#include "kit/OggChecks.h"
#include "kit/LogCapture.h"
#include "kit/TempDir.h"

#include <gtest/gtest.h>

namespace {

using namespace encchecks;

enum class Level { Low, Default, High };

struct Case {
    Codec codec;
    std::uint32_t rate;
    std::uint16_t channels;
    Level level;
};

std::uint32_t requestedKbps(Codec codec, Level level)
{
    if (level == Level::Default)
        return 0;   // the setting's default, 256
    switch (codec) {
    case Codec::Mp3:
        return level == Level::Low ? 32 : 320;
    case Codec::Mp2:
        return level == Level::Low ? 32 : 384;
    case Codec::Ogg:
        break;
    }
    return level == Level::Low ? 45 : 500;
}

// The rate each format records at, as its encoder allows for the mode and sample rate:
// Layer II stereo starts at 64 and mono ends at 192; Vorbis mono ends at 190 (32 kHz) or
// 240, stereo at 32 kHz at 380.
std::uint32_t expectedKbps(const Case& c)
{
    const std::uint32_t requested = requestedKbps(c.codec, c.level) == 0 ? 256 : requestedKbps(c.codec, c.level);
    const bool mono = c.channels == 1;
    switch (c.codec) {
    case Codec::Mp3:
        return requested;
    case Codec::Mp2:
        return mono ? std::min(requested, 192u) : std::max(requested, 64u);
    case Codec::Ogg:
        break;
    }
    const std::uint32_t highest = mono ? (c.rate == 32000 ? 190 : 240) : (c.rate == 32000 ? 380 : 500);
    return std::min(requested, highest);
}

std::vector<Case> allCases()
{
    std::vector<Case> cases;
    for (Codec codec : allCodecs())
        for (std::uint32_t rate : { 32000u, 44100u, 48000u })
            for (std::uint16_t channels : { 1, 2 })
                for (Level level : { Level::Low, Level::Default, Level::High })
                    cases.push_back({ codec, rate, channels, level });
    return cases;
}

std::string caseName(const ::testing::TestParamInfo<Case>& p)
{
    const char* levels[] = { "low", "default", "high" };
    return std::string(info(p.param.codec).word) + "_" + std::to_string(p.param.rate) + "Hz_" +
           std::to_string(p.param.channels) + "ch_" + levels[static_cast<int>(p.param.level)];
}

class EncoderRoundTripIT : public ::testing::TestWithParam<Case> {};

TEST_P(EncoderRoundTripIT, TheSegmentDecodesToTheInputAndTheSideFileDrawsIt)
{
    const Case c = GetParam();
    const CodecInfo& ci = info(c.codec);
    kit::TempDir dir;
    const std::string path = dir.file(std::string("2026-03-01/10-00-00.") + ci.word);
    const std::size_t frames = 2 * c.rate + 777;   // not a whole number of coded frames

    kit::LogCapture log({ ci.logger });
    auto writer = makeWriter(c.codec);
    ASSERT_TRUE(writer->open(path, c.channels, c.rate, 0, requestedKbps(c.codec, c.level))) << writer->lastError();
    EXPECT_EQ(writer->bitrateKbps(), expectedKbps(c));
    EXPECT_EQ(writer->waveformPath(), path + ".dat");
    const auto input = writeTone(*writer, c.channels, c.rate, 0, frames);
    EXPECT_EQ(writer->samplesWritten(), frames * c.channels);
    writer->close();
    EXPECT_EQ(log.count("", Poco::Message::PRIO_ERROR), 0u);

    // The quietest tone at the lowest rates comes back within a little more.
    const double tolerance = c.level == Level::Low ? 1.5 : 1.0;
    const auto decoded = codec::decodeWithFfmpeg(path);
    expectDecodesToTheTone(decoded, c.codec, c.rate, c.channels, frames, tolerance);
    expectSideFileOf(path, input, c.channels, c.rate);
    if (c.codec == Codec::Ogg) {
        const auto vorbis = oggchecks::decodeWithVorbisfile(path);
        ASSERT_TRUE(vorbis.ok) << vorbis.error;
        EXPECT_EQ(vorbis.channels, c.channels);
        EXPECT_EQ(vorbis.sampleRate, static_cast<long>(c.rate));
        EXPECT_EQ(vorbis.nominalBitrate, static_cast<long>(expectedKbps(c)) * 1000);
        EXPECT_EQ(vorbis.frames(), frames) << "the granule positions count the input exactly";
    } else {
        EXPECT_EQ(decoded.bitRate, static_cast<std::int64_t>(expectedKbps(c)) * 1000) << "a constant bit rate";
    }
}

INSTANTIATE_TEST_SUITE_P(AllFormats, EncoderRoundTripIT, ::testing::ValuesIn(allCases()), caseName);

} // namespace
