// Building a side file from a WAV file that has none, as the web port does.
#include "kit/LogCapture.h"
#include "kit/Prerequisite.h"
#include "kit/TempDir.h"
#include "kit/WavBuilder.h"
#include "kit/WavFile.h"
#include "kit/WavSignal.h"
#include "kit/WavTools.h"
#include "kit/WaveformFile.h"
#include "writers/WaveformGen.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

namespace fs = std::filesystem;

// The reader decodes to double while expectedWaveformValues takes float. A 32-bit integer sample
// has more significant bits than a float holds, so the low ones can be rounded off here.
std::vector<float> asFloats(const std::vector<double>& samples)
{
    return std::vector<float>(samples.begin(), samples.end());
}

// 10 s at 48000 Hz are 480000 frames, and 480000 / 256 is exactly 1875, so no partial point ends
// the file.
TEST(WaveformBuildIT, SoxWavOf10SecondsGives1875Points)
{
    if (!wavtools::haveTool("sox"))
        KIT_MISSING_PREREQUISITE("sox is not installed");
    kit::TempDir dir;
    const std::string wav = dir.file("t.wav");
    ASSERT_EQ(wavtools::run("sox -n -r 48000 -c 2 -b 16 " + wavtools::quote(wav) + " synth 10 sine 440 gain -3").exitCode, 0);

    std::vector<std::uint8_t> out;
    ASSERT_TRUE(WaveformGen::buildFromWav(wav, dir.file("t.wav.dat"), &out));
    // 24 header bytes and a minimum and maximum byte per point make 3774. The assert stops the
    // test before a buffer of another length is parsed.
    ASSERT_EQ(out.size(), 24u + 2 * 1875);
    auto side = WaveformFile::parse(out);
    EXPECT_EQ(side.version, 2);
    EXPECT_EQ(side.flags, 1u);
    EXPECT_EQ(side.sampleRate, 48000);
    EXPECT_EQ(side.framesPerPoint, 256);
    EXPECT_EQ(side.pointCount, 1875u);
    EXPECT_EQ(side.channels, 1);
    auto file = WavFile::read(wav);
    ASSERT_TRUE(file.ok) << file.error;
    // The expected points come from the samples sox really stored, read back from the file, so the
    // test does not depend on how sox computes or rounds its sine.
    EXPECT_EQ(side.values, expectedWaveformValues(asFloats(file.samples), 2));

    EXPECT_EQ(WaveformFile::read(dir.file("t.wav.dat")).raw, out) << "the published file holds the returned bytes";
    EXPECT_EQ(dir.list(), (std::vector<std::string> { "t.wav", "t.wav.dat" })) << "no temporary file is left";
}

// Each format is written by hand from the same signal, and 1000 frames make 4 points, the last
// from the 232 frames left after 3 * 256.
TEST(WaveformBuildIT, EveryStoredSampleFormatIsConverted)
{
    kit::TempDir dir;
    const auto signal = wavSignalBlock(0, 1000, 2, 8000);
    struct Case {
        const char* name;
        std::uint16_t tag;
        std::uint16_t bits;
        double step;   // the format's quantisation
    };
    for (const Case& c : { Case { "8-bit", 1, 8, 1 / 128.0 }, Case { "16-bit", 1, 16, 1 / 32768.0 },
                           Case { "24-bit", 1, 24, 1 / 8388608.0 }, Case { "32-bit integer", 1, 32, 1 / 2147483648.0 },
                           Case { "32-bit float", 3, 32, 0 } }) {
        std::vector<std::uint8_t> body;
        for (float s : signal) {
            const double scaled = s * std::pow(2.0, c.bits - 1);
            // The cast cuts toward zero, so a sample is off by less than one step, which is the
            // tolerance used below. 8-bit WAV samples are unsigned around 128: 0.5 becomes 64 +
            // 128 = 192 and -0.5 becomes 64.
            std::int64_t v = c.bits == 8 ? static_cast<std::int64_t>(scaled) + 128 : static_cast<std::int64_t>(scaled);
            // Float samples are stored as their bit pattern, not scaled. On a little-endian host
            // the copy fills the low four bytes of v, the only ones the loop below emits for 32
            // bits, so the value survives exactly and its step is 0.
            if (c.tag == 3)
                std::memcpy(&v, &s, 4);
            // WAV data is little-endian, so the lowest byte goes first: 16384 in 16 bits is stored
            // as 00 40.
            for (int b = 0; b < c.bits / 8; ++b)
                body.push_back(static_cast<std::uint8_t>(v >> (8 * b)));
        }
        const std::string wav = dir.file(std::string(c.name) + ".wav");
        WavBuilder().fmt(c.tag, 2, 8000, c.bits).data(body).save(wav);
        auto file = WavFile::read(wav);
        ASSERT_TRUE(file.ok) << c.name << ": " << file.error;
        // The fixture is checked against the signal before the build runs, so a wrongly encoded
        // file is not mistaken for a conversion error.
        for (std::size_t i = 0; i < signal.size(); ++i)
            ASSERT_NEAR(file.samples[i], signal[i], c.step) << c.name << " fixture sample " << i;

        std::vector<std::uint8_t> out;
        ASSERT_TRUE(WaveformGen::buildFromWav(wav, "", &out)) << c.name;
        auto side = WaveformFile::parse(out);
        EXPECT_EQ(side.sampleRate, 8000) << c.name;
        EXPECT_EQ(side.pointCount, 4u) << c.name;
        EXPECT_EQ(side.values, expectedWaveformValues(asFloats(file.samples), 2)) << c.name;
    }
    // Every case has its own file name, so the five WAV files are all the folder may hold.
    EXPECT_EQ(dir.list().size(), 5u) << "an empty side-file path publishes nothing";
}

// RIFF chunks start on even offsets, so the 3-byte and 27-byte chunks are each followed by a byte
// their size does not count. A parser that skips only the stated size reads the next chunk id one
// byte early and finds neither fmt nor data.
TEST(WaveformBuildIT, OtherChunksAreSkippedIncludingThePadByteOfAnOddOne)
{
    kit::TempDir dir;
    const auto signal = wavSignalBlock(0, 600, 1, 16000);
    const std::string wav = dir.file("odd.wav");
    WavBuilder()
        .chunk("JUNK", std::vector<std::uint8_t>(3, 0xEE))
        .fmt(1, 1, 16000, 16, 2)
        .chunk("LIST", std::vector<std::uint8_t>(27, 'x'))
        .data(WavBuilder::pcm16(signal))
        .save(wav);
    auto file = WavFile::read(wav);
    ASSERT_TRUE(file.ok) << file.error;

    std::vector<std::uint8_t> out;
    ASSERT_TRUE(WaveformGen::buildFromWav(wav, "", &out));
    auto side = WaveformFile::parse(out);
    // 600 frames are two full points and one from the remaining 88 frames.
    EXPECT_EQ(side.pointCount, 3u);
    EXPECT_EQ(side.values, expectedWaveformValues(asFloats(file.samples), 1));
}

TEST(WaveformBuildIT, ADataChunkLongerThanTheFileGivesThePointsOfTheFramesPresent)
{
    kit::TempDir dir;
    const auto signal = wavSignalBlock(0, 700, 2, 32000);
    auto body = WavBuilder::float32(signal);
    // 700 frames of 8 bytes are 5600 bytes; 5595 remain, which is 699 whole frames and 3 stray
    // bytes. The data header still claims 384000.
    body.resize(body.size() - 5);   // a torn last frame
    const std::string wav = dir.file("short.wav");
    WavBuilder().fmt(3, 2, 32000, 32).data(body, 48000 * 8).save(wav);

    std::vector<std::uint8_t> out;
    ASSERT_TRUE(WaveformGen::buildFromWav(wav, "", &out));
    auto side = WaveformFile::parse(out);
    EXPECT_EQ(side.pointCount, 3u);
    // The torn frame counts for nothing, so both of its channel samples are dropped from the
    // expectation.
    EXPECT_EQ(side.values, expectedWaveformValues(std::vector<float>(signal.begin(), signal.end() - 2), 2));
}

TEST(WaveformBuildIT, FilesThatAreNoUsableWavAreRefusedAndNothingIsMade)
{
    kit::TempDir dir;
    const auto pcm = WavBuilder::pcm16(wavSignalBlock(0, 300, 2, 48000));
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
    };
    auto riffWith = [](const char* form) {
        auto b = WavBuilder().fmt(1, 2, 48000, 16).bytes();
        std::memcpy(b.data() + 8, form, 4);
        return b;
    };
    // Tag 3 is accepted above with 32 bits, so the 16-bit and 64-bit float entries pin that the
    // width is checked together with the tag. The 14-byte fmt chunk ends just before the
    // bits-per-sample field.
    const std::vector<Case> cases = {
        { "data before fmt", WavBuilder().data(pcm).fmt(1, 2, 48000, 16).bytes() },
        { "no fmt chunk", WavBuilder().data(pcm).bytes() },
        { "no data chunk", WavBuilder().fmt(1, 2, 48000, 16).bytes() },
        { "empty data chunk", WavBuilder().fmt(1, 2, 48000, 16).data({}).bytes() },
        { "64-bit float", WavBuilder().fmt(3, 2, 48000, 64).data(pcm).bytes() },
        { "16-bit float", WavBuilder().fmt(3, 2, 48000, 16).data(pcm).bytes() },
        { "0 channels", WavBuilder().fmt(1, 0, 48000, 16).data(pcm).bytes() },
        { "65 channels", WavBuilder().fmt(1, 65, 48000, 16).data(pcm).bytes() },
        { "0 Hz", WavBuilder().fmt(1, 2, 0, 16).data(pcm).bytes() },
        { "768001 Hz", WavBuilder().fmt(1, 2, 768001, 16).data(pcm).bytes() },
        { "12 bits", WavBuilder().fmt(1, 2, 48000, 12).data(pcm).bytes() },
        { "A-law", WavBuilder().fmt(6, 2, 48000, 8).data(pcm).bytes() },
        { "extensible format header", WavBuilder().fmt(0xFFFE, 2, 48000, 16, 24).data(pcm).bytes() },
        { "a fmt chunk of 14 bytes", WavBuilder().chunk("fmt ", std::vector<std::uint8_t>(14, 1)).data(pcm).bytes() },
        { "not RIFF", riffWith("WAVE") },
        { "not WAVE", riffWith("AVI ") },
        { "cut inside the header", std::vector<std::uint8_t> { 'R', 'I', 'F', 'F', 0, 0 } },
        { "empty file", {} },
    };
    for (const auto& c : cases) {
        const std::string wav = dir.file("bad.wav");
        {
            // The same name is reused for each case, so the old content must be truncated, and the
            // inner scope closes the stream so that the bytes are on file before the build reads
            // them.
            std::ofstream f(wav, std::ios::binary | std::ios::trunc);
            f.write(reinterpret_cast<const char*>(c.bytes.data()), static_cast<std::streamsize>(c.bytes.size()));
        }
        // The marker value tells an untouched buffer from one that was cleared on the way to the
        // failure, which an empty vector could not.
        std::vector<std::uint8_t> out { 42 };
        EXPECT_FALSE(WaveformGen::buildFromWav(wav, wav + ".dat", &out)) << c.name;
        EXPECT_EQ(out, std::vector<std::uint8_t> { 42 }) << c.name << ": the buffer is left untouched";
        EXPECT_EQ(dir.list(), std::vector<std::string> { "bad.wav" }) << c.name << ": nothing is written";
    }
    std::vector<std::uint8_t> out;
    EXPECT_FALSE(WaveformGen::buildFromWav(dir.file("missing.wav"), dir.file("missing.wav.dat"), &out));
    EXPECT_TRUE(out.empty());
}

TEST(WaveformBuildIT, AFailedPublishIsLoggedAndTheDataStillReturned)
{
    kit::TempDir dir;
    const std::string wav = dir.file("a.wav");
    WavBuilder().fmt(1, 1, 8000, 16).data(WavBuilder::pcm16(wavSignalBlock(0, 512, 1, 8000))).save(wav);
    fs::create_directory(dir.file("a.wav.dat"));   // a folder in the way: the rename must fail

    kit::LogCapture log({"WaveformGen"});
    std::vector<std::uint8_t> out;
    // The return value reports whether the points could be computed, not whether they were
    // published. 512 frames give 2 points, hence 24 + 4 bytes.
    EXPECT_TRUE(WaveformGen::buildFromWav(wav, dir.file("a.wav.dat"), &out));
    EXPECT_EQ(out.size(), 24u + 4);
    EXPECT_EQ(log.count("Could not publish waveform data to " + dir.file("a.wav.dat") + ": "), 1u);
    EXPECT_EQ(dir.list(), (std::vector<std::string> { "a.wav", "a.wav.dat" })) << "the temporary file is removed";
    EXPECT_TRUE(fs::is_directory(dir.file("a.wav.dat")));
}

// The new file has one point, 26 bytes in all, against 4000 stale ones. Writing over the old file
// without truncating it would leave a tail of 'z', which the comparison of the raw bytes shows.
TEST(WaveformBuildIT, AStaleSideFileIsReplacedWhole)
{
    kit::TempDir dir;
    const std::string wav = dir.file("a.wav");
    WavBuilder().fmt(1, 1, 8000, 16).data(WavBuilder::pcm16(wavSignalBlock(0, 256, 1, 8000))).save(wav);
    {
        std::ofstream stale(dir.file("a.wav.dat"), std::ios::binary);
        stale << std::string(4000, 'z');
    }
    std::vector<std::uint8_t> out;
    ASSERT_TRUE(WaveformGen::buildFromWav(wav, dir.file("a.wav.dat"), &out));
    EXPECT_EQ(WaveformFile::read(dir.file("a.wav.dat")).raw, out);
}

// Web requests for the same missing side file may arrive together.
TEST(WaveformBuildRaceIT, SimultaneousBuildsOfOneTargetLeaveOneValidFile)
{
    kit::TempDir dir;
    const std::string wav = dir.file("a.wav");
    WavBuilder().fmt(3, 2, 48000, 32).data(WavBuilder::float32(wavSignalBlock(0, 48000, 2, 48000))).save(wav);
    std::vector<std::uint8_t> reference;
    // The empty path keeps this build from publishing, so the first round starts without a side
    // file; later rounds replace an existing one.
    ASSERT_TRUE(WaveformGen::buildFromWav(wav, "", &reference));

    for (int round = 0; round < 10; ++round) {
        std::vector<std::thread> threads;
        // The vector has its full size before a thread starts and never grows, so the reference
        // each thread captures to its own element stays valid.
        std::vector<std::vector<std::uint8_t>> results(4);
        for (auto& result : results)
            threads.emplace_back([&] { WaveformGen::buildFromWav(wav, dir.file("a.wav.dat"), &result); });
        // All threads must have ended before the buffers are read. Their return values are not
        // looked at: a failed build leaves its buffer empty and so differs from the reference.
        for (auto& t : threads)
            t.join();
        for (const auto& result : results)
            EXPECT_EQ(result, reference);
        EXPECT_EQ(WaveformFile::read(dir.file("a.wav.dat")).raw, reference);
        // A temporary file left by any of the four builds would show up in this list.
        EXPECT_EQ(dir.list(), (std::vector<std::string> { "a.wav", "a.wav.dat" }));
    }
}

} // namespace
