// The built program records stream sources that fail to deliver, in the private network
// namespace: a multicast transport stream from ffmpeg whose datagrams nftables drops on their
// way in (an ffmpeg receiving the same group is the control: the recording loses at most 1.5
// times its loss, plus 0.5 s, and the channel counts the lost packets), and a server that
// sends half of real time (named within 15 s, cleared once it keeps up); and the program
// itself held up while a stream goes on (the late audio written, no silence put in).
#include "kit/CodecAudio.h"
#include "kit/HttpTestClient.h"
#include "kit/HttpTestServer.h"
#include "kit/LoggerInstance.h"
#include "kit/MediaFixture.h"
#include "kit/Prerequisite.h"
#include "kit/Priority.h"
#include "kit/TempDir.h"
#include "kit/TsFixture.h"
#include "kit/Wait.h"
#include "kit/WavTools.h"

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>

using namespace std::chrono_literals;

namespace {

constexpr int kTone = 700;
constexpr double kSentSeconds = 15.0;
const char* const kGroup = "239.1.1.1";
const char* const kPort = "5004";

// Seconds of a decoded file in which the tone sounds, in windows of 10 ms.
double soundingSeconds(const codec::Decoded& audio)
{
    const std::size_t window = static_cast<std::size_t>(audio.sampleRate) / 100;
    std::size_t sounding = 0;
    for (std::size_t from = 0; from + window <= audio.frames(); from += window)
        if (codec::rmsDb(audio.samples, static_cast<unsigned>(audio.channels), 0, from, from + window) > -30)
            ++sounding;
    return static_cast<double>(sounding) / 100;
}

class StreamLossE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!kit::inPrivateNetwork())
            KIT_MISSING_PREREQUISITE("needs a private network namespace: " + kit::privateNetworkFailure());
        if (!kit::haveFfmpeg())
            KIT_MISSING_PREREQUISITE("ffmpeg is not installed; the sources are made with it");
    }

    void TearDown() override
    {
        if (dropping)
            wavtools::run("nft delete table ip streamloss 2>&1");
    }

    // Datagrams to the port are dropped on their way in, `percent` of them at random.
    void dropOnTheWayIn(int percent)
    {
        const std::string nft = kit::findProgram("nft");
        ASSERT_FALSE(nft.empty());
        for (const std::string& command :
             {nft + " add table ip streamloss",
              nft + " 'add chain ip streamloss in { type filter hook prerouting priority -300 ; }'",
              nft + " add rule ip streamloss in udp dport " + kPort + " numgen random mod 100 '<' "
                  + std::to_string(percent) + " drop"}) {
            const auto result = wavtools::run(command + " 2>&1");
            ASSERT_EQ(result.exitCode, 0) << command << ": " << result.output;
        }
        dropping = true;
    }

    // One channel recording `url` as 16-bit WAV at 48 kHz stereo.
    void startLogger(const std::string& url)
    {
        logger = std::make_unique<kit::LoggerInstance>(
            tmp.path(), R"({"archiveDir": ")" + archive() + R"(", "channels": [{"id": "ch", "sourceType": "stream",)"
                            + R"( "streamUrl": ")" + url + R"(", "format": "pcm16", "sampleRate": 48000, "channels": 2}]})");
        logger->start();
        ASSERT_TRUE(logger->waitReady()) << logger->output();
        HttpTestClient client(9157);
        ASSERT_EQ(client.post("/api/recording/start", R"({"channelId":"ch"})").status, 200);
    }

    void stopLogger()
    {
        HttpTestClient client(9157);
        EXPECT_EQ(client.post("/api/recording/stop", R"({"channelId":"ch"})").status, 200);
        logger->process().signal(SIGTERM);
        EXPECT_EQ(logger->process().wait(30s), 0) << logger->output();
    }

    // The channel's problem as the state gives it.
    std::string problem() const
    {
        try {
            Poco::JSON::Parser parser;
            const auto state =
                parser.parse(kit::httpGet(9157, "/api/recording/state").body).extract<Poco::JSON::Object::Ptr>();
            if (state->has("ch"))
                return state->getObject("ch")->optValue<std::string>("error", "");
        } catch (const std::exception&) {
        }
        return {};
    }

    // The channel's one WAV segment; empty while there is none.
    std::string segment() const
    {
        std::vector<std::string> found;
        const std::string folder = archive() + "/ch";
        if (std::filesystem::exists(folder))
            for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
                if (entry.is_regular_file() && entry.path().extension() == ".wav")
                    found.push_back(entry.path());
        return found.size() == 1 ? found[0] : std::string();
    }

    std::string archive() const { return tmp.path() + "/archive"; }

    kit::TempDir tmp;
    std::unique_ptr<kit::LoggerInstance> logger;
    bool dropping = false;
};

class MulticastLossE2E : public StreamLossE2E, public ::testing::WithParamInterface<int> {};

TEST_P(MulticastLossE2E, TheRecordingLosesNoMoreThanAPlainDecoderAndCountsTheLoss)
{
    KIT_REQUIRE_TOOLS("nft");
    const int percent = GetParam();
    dropOnTheWayIn(percent);
    const std::string group = std::string(kGroup) + ":" + kPort;
    startLogger("udp://@" + group);
    ASSERT_TRUE(logger->process().waitForOutput("StreamReader started for channel: ch", 10s)) << logger->output();

    // The control: ffmpeg decoding the same datagrams, until none came for 3 s.
    const std::string controlWav = tmp.path() + "/control.wav";
    auto control = kit::spawnAboveTheProgram(
        kit::findProgram("ffmpeg"),
        {"-hide_banner", "-loglevel", "error", "-nostdin", "-i",
         "udp://" + group + "?timeout=3000000&fifo_size=1000000&overrun_nonfatal=1", "-c:a", "pcm_s16le", "-y",
         controlWav},
        {}, tmp.path() + "/control.log");
    std::this_thread::sleep_for(1s); // both have joined the group
    // MP2 at 384 kbit/s in seven transport packets a datagram: about 40 datagrams a second.
    auto sender = kit::spawnAboveTheProgram(
        kit::findProgram("ffmpeg"),
        {"-hide_banner", "-loglevel", "error", "-nostdin", "-re", "-f", "lavfi", "-i",
         "sine=frequency=" + std::to_string(kTone) + ":sample_rate=48000:duration=" + std::to_string(kSentSeconds),
         "-ac", "2", "-c:a", "mp2", "-b:a", "384k", "-f", "mpegts",
         "udp://" + group + "?pkt_size=1316&ttl=1"},
        {}, tmp.path() + "/sender.log");
    std::string shown;
    const auto sendEnd = std::chrono::steady_clock::now() + std::chrono::seconds(static_cast<int>(kSentSeconds) + 5);
    while (std::chrono::steady_clock::now() < sendEnd && sender->running()) {
        if (const std::string now = problem(); now.find("packets lost in the last minute") != std::string::npos)
            shown = now;
        std::this_thread::sleep_for(250ms);
    }
    ASSERT_EQ(sender->wait(10s), 0) << sender->output();
    std::this_thread::sleep_for(1s);
    if (shown.empty())
        shown = problem();
    EXPECT_EQ(control->wait(10s), 0) << control->output();
    stopLogger();

    const codec::Decoded recorded = codec::decodeWithFfmpeg(segment());
    ASSERT_TRUE(recorded.ok) << recorded.error;
    const codec::Decoded controlled = codec::decodeWithFfmpeg(controlWav);
    ASSERT_TRUE(controlled.ok) << controlled.error;
    const double lostByControl = kSentSeconds - soundingSeconds(controlled);
    const double lost = kSentSeconds - soundingSeconds(recorded);
    std::printf("%d %% loss: the recording lost %.2f s of %.0f s, ffmpeg %.2f s\n", percent, lost, kSentSeconds,
                lostByControl);
    RecordProperty("lostSeconds", std::to_string(lost));
    RecordProperty("lostByFfmpegSeconds", std::to_string(lostByControl));
    EXPECT_LE(lost, 1.5 * lostByControl + 0.5) << "ffmpeg lost " << lostByControl << " s";
    // The loss was shown while it lasted, with the address.
    if (lostByControl > 0) {
        EXPECT_NE(shown.find(" packets lost in the last minute on udp://@" + group), std::string::npos)
            << "problem: '" << shown << "'\n" << logger->output();
    }
}

INSTANTIATE_TEST_SUITE_P(Losses, MulticastLossE2E, ::testing::Values(1, 10),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::to_string(info.param) + "Percent";
                         });

TEST_F(StreamLossE2E, ASourceAtHalfOfRealTimeIsNamedWithin15SecondsAndClearedWhenItKeepsUp)
{
    const kit::MediaFixture& mp3 = kit::toneFixture("mp3", 7.0, 48000, 2, kTone);
    kit::HttpTestServer radio;
    kit::HttpTestReply trickle = kit::HttpTestReply::stream(mp3.bytes, mp3.bytesPerSecond() / 2);
    trickle.contentType = mp3.contentType;
    radio.route("/radio.mp3", trickle);
    const std::string url = radio.url("/radio.mp3");
    startLogger(url);
    const auto started = std::chrono::steady_clock::now();
    const std::string named = url + ": the source delivers ";
    ASSERT_TRUE(kit::waitUntil([&] { return problem().find(named) != std::string::npos; }, 15s, 100ms))
        << "problem: '" << problem() << "'\n" << logger->output();
    const std::string shown = problem();
    std::printf("named %.1f s after the channel started: %s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), shown.c_str());
    const int percent = std::atoi(shown.c_str() + named.size());
    EXPECT_GE(percent, 45) << shown;
    EXPECT_LE(percent, 52) << shown;
    EXPECT_NE(shown.find(" % of real time"), std::string::npos) << shown;

    // When this answer ends, the next one comes at the real rate.
    radio.route("/radio.mp3", kit::endlessBroadcast(mp3));
    ASSERT_TRUE(kit::waitUntil([&] { return problem().empty(); }, 16s, 100ms)) << "problem: '" << problem() << "'";
    stopLogger();
}

// The program stopped (SIGSTOP) for five seconds while a continuous MP3 stream goes on: what
// the stream sent meanwhile waits in the socket and is written when the program runs again,
// late but whole. No silence goes in, and the file holds the stream's time, not the clock's.
TEST_F(StreamLossE2E, AProgramHeldUpForFiveSecondsWritesTheLateAudioAndPutsInNoSilence)
{
    const kit::MediaFixture& mp3 = kit::toneFixture("mp3", 7.0, 48000, 2, kTone);
    kit::HttpTestServer radio;
    radio.route("/radio.mp3", kit::endlessBroadcast(mp3));
    startLogger(radio.url("/radio.mp3"));
    ASSERT_TRUE(kit::waitUntil([&] { return !segment().empty() && std::filesystem::file_size(segment()) > 600000; },
                               20s, 100ms))
        << logger->output();
    logger->process().signal(SIGSTOP);
    std::this_thread::sleep_for(5s);
    logger->process().signal(SIGCONT);
    std::this_thread::sleep_for(6s);
    const std::string problemAfter = problem();
    stopLogger();

    const codec::Decoded recorded = codec::decodeWithFfmpeg(segment());
    ASSERT_TRUE(recorded.ok) << recorded.error;
    // From the first sounding window to the last: every 10 ms of it sounds.
    const std::size_t window = static_cast<std::size_t>(recorded.sampleRate) / 100;
    const auto sounds = [&](std::size_t from) {
        return codec::rmsDb(recorded.samples, static_cast<unsigned>(recorded.channels), 0, from, from + window) > -30;
    };
    std::size_t first = 0, last = 0, silent = 0;
    while (first + window <= recorded.frames() && !sounds(first))
        first += window;
    for (std::size_t from = first; from + window <= recorded.frames(); from += window) {
        if (sounds(from))
            last = from;
        else
            ++silent;
    }
    silent -= (recorded.frames() - last) / window - 1; // the windows after the last sounding one
    const double span = static_cast<double>(last - first) / recorded.sampleRate;
    std::printf("held up 5 s: %.2f s of the %.1f s recorded are silent\n", static_cast<double>(silent) / 100, span);
    EXPECT_GT(span, 10.0);
    // The stream's own joins (its loop restarts the encoder) are a frame or two at most.
    EXPECT_LE(silent, 20) << "windows of 10 ms silent\n" << logger->output();
    EXPECT_EQ(problemAfter.find("Audio is being lost"), std::string::npos) << problemAfter;
}

} // namespace
