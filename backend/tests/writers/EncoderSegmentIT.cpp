// The life of a compressed segment: the empty segment that is deleted, the files that are
// never overwritten, the blocks that are odd, the samples an encoder must not see, the file
// read while it grows, and a reopen that goes on with the same stream.
#include "EncoderChecks.h"
#include "kit/OggChecks.h"
#include "kit/LogCapture.h"
#include "kit/TempDir.h"
#include "writers/WavWriter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

namespace {

namespace fs = std::filesystem;
using namespace encchecks;

std::string segmentIn(const kit::TempDir& dir, const std::string& name, Codec codec)
{
    return dir.file(name + "." + info(codec).word);
}

class EncoderSegmentIT : public ::testing::TestWithParam<Codec> {};

// An encoder writes frames at its end even when it was given nothing: that must not keep a
// segment without audio in the archive. A WAV segment is never deleted.
TEST_P(EncoderSegmentIT, ASegmentThatNeverReceivedASampleIsDeletedAtClose)
{
    const Codec c = GetParam();
    kit::TempDir dir;
    const std::string closed = segmentIn(dir, "closed", c);
    const std::string lessThanAFrame = segmentIn(dir, "less-than-a-frame", c);
    const std::string destroyed = segmentIn(dir, "destroyed", c);
    const std::string kept = segmentIn(dir, "kept", c);
    {
        auto writer = makeWriter(c);
        ASSERT_TRUE(writer->open(closed, 2, 48000, 0, 128)) << writer->lastError();
        EXPECT_TRUE(fs::exists(closed));
        EXPECT_TRUE(fs::exists(closed + ".dat"));
        writer->close();

        ASSERT_TRUE(writer->open(lessThanAFrame, 2, 48000, 0, 128));
        const float one = 0.5f;
        EXPECT_TRUE(writer->write(&one, 1));
        EXPECT_EQ(writer->samplesWritten(), 0u);
        ASSERT_TRUE(writer->open(destroyed, 1, 44100, 0, 128));   // closes the one before
        ASSERT_TRUE(fs::exists(destroyed));
    }
    EXPECT_EQ(dir.list(), std::vector<std::string> {}) << "segments and side files are gone";

    auto writer = makeWriter(c);
    ASSERT_TRUE(writer->open(kept, 1, 32000, 0, 0));
    writeTone(*writer, 1, 32000, 0, 32000);
    writer->close();
    expectDecodesToTheTone(codec::decodeWithFfmpeg(kept), c, 32000, 1, 32000);

    WavWriter wav;
    const std::string wavPath = dir.file("empty.wav");
    ASSERT_TRUE(wav.open(wavPath, 2, 48000, 16, 0));
    wav.close();
    EXPECT_EQ(fs::file_size(wavPath), 44u) << "a WAV segment stays, empty or not";
    EXPECT_EQ(fs::file_size(wavPath + ".dat"), 24u);
}

TEST_P(EncoderSegmentIT, FilesThatExistAreNeverOverwrittenOrDeleted)
{
    const Codec c = GetParam();
    kit::TempDir dir;
    kit::LogCapture log({ info(c).logger });
    const std::string taken = segmentIn(dir, "taken", c);
    { std::ofstream(taken) << "an older recording"; }
    auto writer = makeWriter(c);
    EXPECT_FALSE(writer->open(taken, 2, 48000, 0, 0));
    EXPECT_EQ(writer->lastError(), "Cannot open " + taken + " for writing: the file already exists");
    EXPECT_EQ(log.count("Cannot open " + taken + " for writing", Poco::Message::PRIO_ERROR), 1u);
    writer->close();
    EXPECT_EQ(kit::readFile(taken), "an older recording");
    EXPECT_FALSE(fs::exists(taken + ".dat"));

    // Someone else's side file stays as it is; the segment records without one.
    const std::string path = segmentIn(dir, "mine", c);
    { std::ofstream(path + ".dat") << "someone else's"; }
    ASSERT_TRUE(writer->open(path, 2, 48000, 0, 0));
    EXPECT_EQ(log.count("already exists and is left as it is", Poco::Message::PRIO_WARNING), 1u);
    writer->close();
    EXPECT_EQ(kit::readFile(path + ".dat"), "someone else's");
    EXPECT_FALSE(fs::exists(path)) << "the empty segment itself was its own";
    ASSERT_TRUE(writer->open(path, 2, 48000, 0, 0));
    writeTone(*writer, 2, 48000, 0, 48000);
    writer->close();
    EXPECT_EQ(kit::readFile(path + ".dat"), "someone else's");
    expectDecodesToTheTone(codec::decodeWithFfmpeg(path), c, 48000, 2, 48000);
}

TEST_P(EncoderSegmentIT, BlocksThatAreNotWholeFramesEmptyOrLateAreHandled)
{
    const Codec c = GetParam();
    kit::TempDir dir;
    const std::string path = segmentIn(dir, "a", c);
    auto writer = makeWriter(c);
    const auto block = codec::toneBlock(tones(2), 48000, 0, 4801);
    EXPECT_FALSE(writer->write(block.data(), 2)) << "not open";
    EXPECT_EQ(writer->lastError(), "The segment is not open");
    ASSERT_TRUE(writer->open(path, 2, 48000, 0, 0));
    EXPECT_FALSE(writer->write(nullptr, 2));
    EXPECT_FALSE(writer->write(block.data(), 0));
    EXPECT_EQ(writer->lastError(), "An empty block was given");
    EXPECT_EQ(writer->samplesWritten(), 0u);
    EXPECT_TRUE(writer->write(block.data(), 1)) << "less than a frame is accepted and changes nothing";
    EXPECT_EQ(writer->samplesWritten(), 0u);
    EXPECT_TRUE(writer->write(block.data(), block.size() - 1)) << "the stray sample is left out";
    EXPECT_EQ(writer->samplesWritten(), 4800u * 2);
    EXPECT_EQ(writer->lastError(), "");
    EXPECT_TRUE(writer->finalize());
    EXPECT_TRUE(writer->finalize()) << "a second finalize does nothing";
    EXPECT_FALSE(writer->write(block.data(), 2)) << "the stream has ended";
    EXPECT_EQ(writer->lastError(), "The segment " + path + " is already finalized");
    EXPECT_EQ(writer->samplesWritten(), 4800u * 2);
    writer->close();
    EXPECT_EQ(writer->samplesWritten(), 4800u * 2) << "kept after close";
    EXPECT_EQ(writer->path(), path);
    expectSideFileOf(path, std::vector<float>(block.begin(), block.end() - 2), 2, 48000);
}

// LAME aborts the whole process on a NaN, an infinity or a huge value: every encoder gets
// the samples as a WAV segment would store them, and the side file draws those.
TEST_P(EncoderSegmentIT, SamplesOutsideTheRangeAreClampedBeforeTheEncoderSeesThem)
{
    const Codec c = GetParam();
    kit::TempDir dir;
    const std::string path = segmentIn(dir, "a", c);
    auto input = codec::toneBlock(tones(2), 44100, 0, 44100);
    const float bad[] = { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity(), 1e30f, -5.0f, 1.5f };
    for (std::size_t i = 0; i < 600; ++i)
        input[10000 + i] = bad[i % std::size(bad)];
    auto stored = input;
    for (float& v : stored)
        v = std::isnan(v) ? -1.0f : std::clamp(v, -1.0f, 1.0f);

    auto writer = makeWriter(c);
    ASSERT_TRUE(writer->open(path, 2, 44100, 0, 128));
    for (std::size_t at = 0; at < input.size(); at += 960)
        ASSERT_TRUE(writer->write(input.data() + at, std::min<std::size_t>(960, input.size() - at)));
    writer->close();
    const auto decoded = codec::decodeWithFfmpeg(path);
    ASSERT_TRUE(decoded.ok) << decoded.error;
    EXPECT_EQ(decoded.complaints, "");
    for (float v : decoded.samples)
        ASSERT_TRUE(std::isfinite(v));
    expectSideFileOf(path, stored, 2, 44100);
}

// While a segment is written, what reached the file is a stream a reader can decode, and
// the side file's count (patched once a second) never claims a point that is not there.
TEST_P(EncoderSegmentIT, AGrowingSegmentCanBeReadWhileItIsWritten)
{
    const Codec c = GetParam();
    kit::TempDir dir;
    const std::string path = segmentIn(dir, "a", c);
    auto writer = makeWriter(c);
    ASSERT_TRUE(writer->open(path, 2, 48000, 0, 0));
    writeTone(*writer, 2, 48000, 0, 72000);   // 1.5 s

    auto side = WaveformFile::read(path + ".dat");
    ASSERT_TRUE(side.ok) << side.error;
    EXPECT_GE(side.pointCount, 48000u / 256) << "counted at the flush after 1 s";
    EXPECT_LE(side.pointCount, side.pointsPresent());
    const auto decoded = codec::decodeWithFfmpeg(path);
    ASSERT_TRUE(decoded.ok) << decoded.error;
    EXPECT_GE(decoded.frames(), 48000u) << "the audio of the first second is in the file";
    EXPECT_EQ(decoded.channels, 2);
    writer->close();
}

// Reopening continues the encoder's stream in the same file: the result is the stream an
// uninterrupted recording of the same audio gives.
TEST_P(EncoderSegmentIT, AReopenedSegmentGoesOnWithTheSameStream)
{
    const Codec c = GetParam();
    kit::TempDir dir;
    const std::string reopened = segmentIn(dir, "reopened", c);
    const std::string straight = segmentIn(dir, "straight", c);
    auto writer = makeWriter(c);
    ASSERT_TRUE(writer->open(reopened, 1, 32000, 0, 96));
    auto input = writeTone(*writer, 1, 32000, 0, 40000);
    ASSERT_TRUE(writer->reopen()) << writer->lastError();
    const auto rest = writeTone(*writer, 1, 32000, 40000, 30000);
    input.insert(input.end(), rest.begin(), rest.end());
    writer->close();

    ASSERT_TRUE(writer->open(straight, 1, 32000, 0, 96));
    writeTone(*writer, 1, 32000, 0, 70000);
    writer->close();

    if (c == Codec::Ogg) {
        // Each stream has a serial of its own, so compare what they decode to.
        const auto a = oggchecks::decodeWithVorbisfile(reopened);
        const auto b = oggchecks::decodeWithVorbisfile(straight);
        ASSERT_TRUE(a.ok && b.ok) << a.error << b.error;
        EXPECT_EQ(a.samples, b.samples);
        EXPECT_EQ(a.frames(), 70000u);
    } else {
        EXPECT_EQ(kit::readFile(reopened), kit::readFile(straight));
    }
    expectSideFileOf(reopened, input, 1, 32000);
    expectDecodesToTheTone(codec::decodeWithFfmpeg(reopened), c, 32000, 1, 70000);
}

INSTANTIATE_TEST_SUITE_P(Codecs, EncoderSegmentIT, ::testing::ValuesIn(allCodecs()), codecName);

} // namespace
