// How the encoding writers take the channel's format: the bit rate each one records at
// (and says so when it differs from the request), and the formats they refuse without
// creating anything.
#include "EncoderChecks.h"
#include "kit/OggChecks.h"
#include "kit/LogCapture.h"
#include "kit/TempDir.h"

#include <gtest/gtest.h>

namespace {

using namespace encchecks;

// Drives the encoding writers through two tables of formats, one they accept and one they refuse.
// An accepted case opens a segment, compares the chosen bit rate and the captured warning, writes
// a short tone and then reads the rate back from the closed file. A refused case must leave its
// exact reason in lastError() and nothing on disk. The log capture is set up before open(), since
// the warnings and errors are issued there. The small text builders spell out the expected
// messages, so a change of wording in a writer has to be made here too.
struct BitrateCase {
    Codec codec;
    std::uint16_t channels;
    std::uint32_t rate;
    std::uint32_t requested;
    std::uint32_t chosen;
    std::string warning;   // empty: none
};

// The remark about 384 is a fixed part of the text, so it is expected for a request of 36 as well.
std::string mp3Warning(std::uint32_t requested, std::uint32_t chosen)
{
    return "Requested " + std::to_string(requested) +
           " kbps is not an MPEG-1 Layer III rate (the table ends at 320 -- 384 is Layer II, i.e. the .mp2 format); recording at " +
           std::to_string(chosen) + " kbps instead";
}

// The version follows the sample rate: the cases pass 1 for 32000 Hz and above and 2 for 22050 Hz.
// The channel count is named because it decides the outcome: 80 is kept in mono but becomes 96 in
// stereo.
std::string mp2Warning(int version, std::uint32_t requested, unsigned channels, std::uint32_t chosen)
{
    return "Requested " + std::to_string(requested) + " kbps is not an MPEG-" + std::to_string(version) +
           " Layer II rate for " + std::to_string(channels) + " channel(s); recording at " + std::to_string(chosen) + " kbps instead";
}

// Both channels and sample rate are named because the limit depends on both: 256 in mono becomes
// 240 at 48000 Hz but 190 at 32000 Hz.
std::string oggWarning(std::uint32_t requested, unsigned channels, std::uint32_t rate, std::uint32_t chosen)
{
    return "Requested " + std::to_string(requested) + " kbps is outside what the Vorbis encoder takes for " +
           std::to_string(channels) + " channel(s) at " + std::to_string(rate) + " Hz; recording at " + std::to_string(chosen) +
           " kbps instead";
}

TEST(EncoderSettingsIT, EachFormatRecordsAtABitRateItsEncoderTakesAndSaysWhenItDiffers)
{
    // A request of 0 means the default of 256, and a warning quotes that 256, not the 0. Requests
    // between two MP3 or MP2 rates take the higher one here, such as 36 to 40 or 300 to 320. Ogg
    // requests of 32 and 640 become 45 and 500 without a warning, while a limit set by the
    // channels or sample rate, such as 500 to 380, is reported.
    const BitrateCase cases[] = {
        { Codec::Mp3, 2, 48000, 0, 256, "" },
        { Codec::Mp3, 2, 48000, 128, 128, "" },
        { Codec::Mp3, 1, 44100, 128, 128, "" },
        { Codec::Mp3, 2, 48000, 36, 40, mp3Warning(36, 40) },
        { Codec::Mp3, 2, 32000, 300, 320, mp3Warning(300, 320) },
        { Codec::Mp3, 1, 48000, 384, 320, mp3Warning(384, 320) },
        { Codec::Mp2, 1, 48000, 256, 192, mp2Warning(1, 256, 1, 192) },
        { Codec::Mp2, 2, 48000, 384, 384, "" },
        { Codec::Mp2, 2, 44100, 0, 256, "" },
        { Codec::Mp2, 1, 44100, 0, 192, mp2Warning(1, 256, 1, 192) },
        { Codec::Mp2, 2, 48000, 300, 320, mp2Warning(1, 300, 2, 320) },
        // Layer II has no stereo at 32, 48, 56 or 80 kbit/s; TwoLAME refuses them.
        { Codec::Mp2, 2, 44100, 40, 64, mp2Warning(1, 40, 2, 64) },
        { Codec::Mp2, 2, 32000, 48, 64, mp2Warning(1, 48, 2, 64) },
        { Codec::Mp2, 2, 48000, 80, 96, mp2Warning(1, 80, 2, 96) },
        { Codec::Mp2, 1, 48000, 40, 48, mp2Warning(1, 40, 1, 48) },
        { Codec::Mp2, 1, 48000, 80, 80, "" },
        // The MPEG-2 rates end at 160.
        { Codec::Mp2, 2, 22050, 0, 160, mp2Warning(2, 256, 2, 160) },
        { Codec::Mp2, 1, 16000, 144, 144, "" },
        { Codec::Ogg, 2, 48000, 0, 256, "" },
        { Codec::Ogg, 2, 48000, 32, 45, "" },
        { Codec::Ogg, 2, 44100, 640, 500, "" },
        // libvorbis takes less in mono, and less at lower sample rates.
        { Codec::Ogg, 1, 48000, 256, 240, oggWarning(256, 1, 48000, 240) },
        { Codec::Ogg, 1, 44100, 0, 240, oggWarning(256, 1, 44100, 240) },
        { Codec::Ogg, 1, 32000, 256, 190, oggWarning(256, 1, 32000, 190) },
        { Codec::Ogg, 2, 32000, 500, 380, oggWarning(500, 2, 32000, 380) },
        { Codec::Ogg, 2, 22050, 0, 180, oggWarning(256, 2, 22050, 180) },
        { Codec::Ogg, 1, 32000, 45, 45, "" },
    };
    for (const auto& c : cases) {
        const CodecInfo& ci = info(c.codec);
        SCOPED_TRACE(std::string(ci.word) + " " + std::to_string(c.channels) + " ch " + std::to_string(c.rate) + " Hz " +
                     std::to_string(c.requested) + " kbps");
        kit::TempDir dir;
        kit::LogCapture log({ ci.logger });
        const std::string path = dir.file(std::string("a.") + ci.word);
        auto writer = makeWriter(c.codec);
        ASSERT_TRUE(writer->open(path, c.channels, c.rate, 0, c.requested)) << writer->lastError();
        EXPECT_EQ(writer->bitrateKbps(), c.chosen);
        if (c.warning.empty()) {
            // The empty text matches any line, so no warning of any kind may appear.
            EXPECT_EQ(log.count("", Poco::Message::PRIO_WARNING), 0u);
        } else {
            // The text must appear exactly once. The last captured line is printed on failure,
            // with a guard because back() on an empty list is undefined.
            EXPECT_EQ(log.count(c.warning, Poco::Message::PRIO_WARNING), 1u) << (log.lines().empty() ? "" : log.lines().back().text);
        }
        // Half a second of audio at any sample rate, for example 24000 frames at 48000 Hz. Without
        // samples the segment would be deleted at close and there would be nothing to decode.
        writeTone(*writer, c.channels, c.rate, 0, c.rate / 2);
        writer->close();
        // The stream really is at that rate.
        if (c.codec == Codec::Ogg) {
            // The decoders report bits per second, so 45 kbps is expected as 45000.
            EXPECT_EQ(oggchecks::decodeWithVorbisfile(path).nominalBitrate, static_cast<long>(c.chosen) * 1000);
        } else {
            EXPECT_EQ(codec::decodeWithFfmpeg(path).bitRate, static_cast<std::int64_t>(c.chosen) * 1000);
        }
    }
}

// Cases with logged set to false are wrong arguments that get the same answer from each codec; the
// others are limits of one format and also reach the error log.
struct Refusal {
    Codec codec;
    std::string path;   // relative to the test folder; "" for none
    std::uint16_t channels;
    std::uint32_t rate;
    std::string error;   // "<path>" stands for the segment's path
    bool logged;
};

TEST(EncoderSettingsIT, AFormatThatCannotBeRecordedFailsWithTheReasonAndCreatesNothing)
{
    // Both texts start after the number, so each case puts its own rate in front. The MP2 list
    // lacks 8000, 11025 and 12000, which is why 8000 and 11025 are refused there although MP3
    // lists them.
    const std::string mp3Rate = " Hz is not an MPEG audio sample rate (8000/11025/12000/16000/22050/24000/32000/44100/48000); cannot encode <path>";
    const std::string mp2Rate = " Hz is not an MPEG-1/2 Layer II sample rate (16000/22050/24000/32000/44100/48000); cannot encode <path>";
    // The Ogg text names 256 kbps because open() is called below with a bit rate of 0, the
    // default.
    std::vector<Refusal> cases = {
        { Codec::Mp3, "d/a.mp3", 2, 96000, "96000" + mp3Rate, true },
        { Codec::Mp2, "d/a.mp2", 2, 8000, "8000" + mp2Rate, true },
        { Codec::Mp2, "d/a.mp2", 1, 11025, "11025" + mp2Rate, true },
        { Codec::Ogg, "d/a.ogg", 2, 1000, "vorbis_encode_init rejected 1000 Hz / 2 ch / 256 kbps for <path> (code -130)", true },
    };
    for (Codec codec : allCodecs()) {
        const std::string file = std::string("d/a.") + info(codec).word;
        // 0 and 3 are the nearest counts on either side of the permitted 1 and 2.
        cases.push_back({ codec, file, 0, 48000, "Cannot record <path>: 0 channels asked, a segment holds 1 or 2", false });
        cases.push_back({ codec, file, 3, 48000, "Cannot record <path>: 3 channels asked, a segment holds 1 or 2", false });
        cases.push_back({ codec, file, 2, 0, "Cannot record <path>: no sample rate given", false });
        cases.push_back({ codec, "", 2, 48000, "No segment path given", false });
    }
    for (const auto& c : cases) {
        kit::TempDir dir;
        // An empty path is handed on unchanged; joined to the folder it would no longer test a
        // missing path.
        const std::string path = c.path.empty() ? "" : dir.file(c.path);
        SCOPED_TRACE(std::string(info(c.codec).word) + ": " + c.error);
        kit::LogCapture log({ info(c.codec).logger });
        auto writer = makeWriter(c.codec);
        EXPECT_FALSE(writer->open(path, c.channels, c.rate, 0, 0));
        std::string expected = c.error;
        // The temporary folder is known only now, so the 6 characters of the placeholder are
        // replaced here. A text without it stays as it is.
        if (auto at = expected.find("<path>"); at != std::string::npos)
            expected.replace(at, 6, path);
        EXPECT_EQ(writer->lastError(), expected);
        // Unlogged refusals must be absent from the error log, not merely optional there.
        EXPECT_EQ(log.count(expected, Poco::Message::PRIO_ERROR), c.logged ? 1u : 0u);
        EXPECT_FALSE(writer->isOpen());
        // Closing after a failed open is part of the test: the folder is listed afterwards, so
        // close() must not create anything either.
        writer->close();
        EXPECT_TRUE(dir.list().empty()) << "nothing was created, not even the folder";
    }
}

} // namespace
