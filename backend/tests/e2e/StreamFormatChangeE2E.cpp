// The built program records radios whose format changes under one connection, from real
// servers in the private network namespace: icecast2 moving its listeners from a live mount
// at 48 kHz to a fallback mount at 44.1 kHz and back (fallback-override), and local servers
// whose one answer goes from 48 kHz stereo to 22.05 kHz mono (a transport stream) or to
// 44.1 kHz mono (AAC in ADTS frames, with no gap at the switch). The WAV and MP3 segments
// keep the 500 Hz tone within 1 % throughout, and each channel's state names the change,
// which the log gives once. A run across the top of an hour is read across its segments.
#include "kit/CodecAudio.h"
#include "kit/HttpTestClient.h"
#include "kit/HttpTestServer.h"
#include "kit/LoggerInstance.h"
#include "kit/MediaFixture.h"
#include "kit/Prerequisite.h"
#include "kit/Priority.h"
#include "kit/TempDir.h"
#include "kit/TsFixture.h"
#include "kit/VlcPcmSink.h"
#include "kit/Wait.h"

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

using namespace std::chrono_literals;

namespace {

constexpr int kTone = 500;
const char* const kChannelIds[] = {"wav", "mp3"};

// A tone sent to icecast2 as MP3, as a playout's encoder sends it.
std::unique_ptr<kit::Process> mp3Source(const std::string& log, int sampleRate, const std::string& mount)
{
    return kit::spawnAboveTheProgram(
        kit::findProgram("ffmpeg"),
        std::vector<std::string>{"-hide_banner", "-loglevel", "error", "-nostdin", "-re", "-f", "lavfi", "-i",
                                 "sine=frequency=" + std::to_string(kTone) + ":sample_rate=" + std::to_string(sampleRate),
                                 "-ac", "2", "-c:a", "libmp3lame", "-b:a", "128k", "-content_type", "audio/mpeg", "-f",
                                 "mp3", "icecast://source:e2e@127.0.0.1:8000" + mount},
        {}, log);
}

class StreamFormatChangeE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!kit::inPrivateNetwork())
            KIT_MISSING_PREREQUISITE("needs a private network namespace: " + kit::privateNetworkFailure());
        if (!kit::haveFfmpeg())
            KIT_MISSING_PREREQUISITE("ffmpeg is not installed; the sources are made with it");
    }

    // Both channels record `url` at 48 kHz stereo, one as WAV and one as MP3.
    void startLogger(const std::string& url)
    {
        std::string channels;
        for (const char* id : kChannelIds)
            channels += std::string(channels.empty() ? "" : ",") + R"({"id": ")" + id
                + R"(", "sourceType": "stream", "streamUrl": ")" + url + R"(", "format": ")"
                + (std::string(id) == "wav" ? "pcm16" : "mp3") + R"(", "bitrate": 128, "sampleRate": 48000,)"
                + R"( "channels": 2})";
        logger = std::make_unique<kit::LoggerInstance>(
            tmp.path(), R"({"archiveDir": ")" + archive() + R"(", "channels": [)" + channels + "]}");
        logger->start();
        ASSERT_TRUE(logger->waitReady()) << logger->output();
        HttpTestClient client(9157);
        for (const char* id : kChannelIds)
            ASSERT_EQ(client.post("/api/recording/start", std::string(R"({"channelId":")") + id + "\"}").status, 200);
        ASSERT_TRUE(kit::waitUntil([&] { return recordsAudio(); }, 20s, 100ms)) << logger->output();
    }

    // A member of each channel's state.
    std::map<std::string, std::string> stateOf(const std::string& member) const
    {
        std::map<std::string, std::string> values;
        try {
            Poco::JSON::Parser parser;
            const auto state = parser.parse(kit::httpGet(9157, "/api/recording/state").body)
                                   .extract<Poco::JSON::Object::Ptr>();
            for (const char* id : kChannelIds)
                if (state->has(id))
                    values[id] = state->getObject(id)->optValue<std::string>(member, "");
        } catch (const std::exception&) {
        }
        return values;
    }

    // Every channel names this last change of the format.
    bool showsChange(const std::string& change) const
    {
        const auto shown = stateOf("formatChange");
        for (const char* id : kChannelIds)
            if (!shown.count(id) || shown.at(id) != change)
                return false;
        return true;
    }

    // Every channel's segment holds audio, and no channel reports a problem.
    bool recordsAudio() const
    {
        const auto errors = stateOf("error");
        for (const char* id : kChannelIds)
        {
            std::uintmax_t bytes = 0;
            for (const std::string& path : segments(id))
                bytes += std::filesystem::file_size(path);
            if (!errors.count(id) || !errors.at(id).empty() || bytes < 32 * 1024)
                return false;
        }
        return true;
    }

    void stopLogger()
    {
        HttpTestClient client(9157);
        for (const char* id : kChannelIds)
            EXPECT_EQ(client.post("/api/recording/stop", std::string(R"({"channelId":")") + id + "\"}").status, 200);
        logger->process().signal(SIGTERM);
        EXPECT_EQ(logger->process().wait(30s), 0) << logger->output();
    }

    std::string archive() const { return tmp.path() + "/archive"; }

    // The channel's segments in the order they were recorded: one, or two where the run
    // crossed the top of an hour (their date folders and names sort by time).
    std::vector<std::string> segments(const std::string& id) const
    {
        std::vector<std::string> found;
        const std::string folder = archive() + "/" + id;
        if (std::filesystem::exists(folder))
            for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
                if (entry.is_regular_file() && entry.path().extension() == (id == "wav" ? ".wav" : ".mp3"))
                    found.push_back(entry.path());
        std::sort(found.begin(), found.end());
        return found;
    }

    // The channel's recording: its segments decoded by ffmpeg one after the other.
    codec::Decoded recording(const std::string& id) const
    {
        codec::Decoded whole;
        for (const std::string& path : segments(id)) {
            codec::Decoded part = codec::decodeWithFfmpeg(path);
            if (!part.ok || (whole.ok && (part.sampleRate != whole.sampleRate || part.channels != whole.channels))) {
                whole.ok = false;
                whole.error = path + ": " + (part.ok ? "another format than the segment before" : part.error);
                return whole;
            }
            whole.ok = true;
            whole.sampleRate = part.sampleRate;
            whole.channels = part.channels;
            whole.samples.insert(whole.samples.end(), part.samples.begin(), part.samples.end());
        }
        if (!whole.ok && whole.error.empty())
            whole.error = "no segment of " + id;
        return whole;
    }

    // The recording read by ffmpeg, in half seconds: wherever the tone sounds (the moves
    // between mounts leave a few quiet or spliced moments), it sounds at 500 Hz within 1 % in
    // both channels, and it sounds in most of the recording.
    void expectTheToneThroughout(const std::string& id, double lastingAtLeast)
    {
        SCOPED_TRACE(id);
        const codec::Decoded audio = recording(id);
        ASSERT_TRUE(audio.ok) << audio.error << "\n" << logger->output();
        ASSERT_EQ(audio.sampleRate, 48000);
        ASSERT_EQ(audio.channels, 2);
        const std::size_t window = 24000;
        std::size_t sounding = 0;
        for (std::size_t from = 0; from + window <= audio.frames(); from += window) {
            if (codec::rmsDb(audio.samples, 2, 0, from, from + window) < -30)
                continue;
            ++sounding;
            const std::vector<float> part(audio.samples.begin() + static_cast<std::ptrdiff_t>(from * 2),
                                          audio.samples.begin() + static_cast<std::ptrdiff_t>((from + window) * 2));
            for (unsigned ch = 0; ch < 2; ++ch)
                EXPECT_NEAR(kit::toneFrequency(part, 2, ch, 48000), kTone, kTone * 0.01)
                    << "at " << static_cast<double>(from) / 48000 << " s, channel " << ch;
        }
        EXPECT_GE(static_cast<double>(sounding) / 2, lastingAtLeast) << "seconds of the tone in " << id;
    }

    // Between the first and the last moment the tone sounds in the channel's recording, it is
    // quiet for at most `quietSeconds` in all (counted in windows of 10 ms).
    void expectNoGap(const std::string& id, double quietSeconds)
    {
        SCOPED_TRACE(id);
        const codec::Decoded audio = recording(id);
        ASSERT_TRUE(audio.ok) << audio.error;
        const std::size_t window = static_cast<std::size_t>(audio.sampleRate) / 100;
        std::vector<bool> sounds;
        for (std::size_t from = 0; from + window <= audio.frames(); from += window)
            sounds.push_back(codec::rmsDb(audio.samples, 2, 0, from, from + window) > -30);
        const auto first = std::find(sounds.begin(), sounds.end(), true);
        const auto last = std::find(sounds.rbegin(), sounds.rend(), true).base();
        ASSERT_LT(first, last);
        const auto quiet = std::count(first, last, false);
        EXPECT_LE(static_cast<double>(quiet) / 100, quietSeconds) << "quiet in the middle of " << id;
    }

    // Records `more`, then stops: each change was logged once for each channel, and the
    // tone sounds for at least `toneSeconds` of each segment, at its pitch.
    void recordOnAndCheck(std::chrono::seconds more, const std::vector<std::string>& changes, double toneSeconds)
    {
        std::this_thread::sleep_for(more);
        EXPECT_TRUE(recordsAudio()) << "wav: '" << stateOf("error")["wav"] << "', mp3: '" << stateOf("error")["mp3"]
                                    << "'";
        stopLogger();
        for (const std::string& change : changes)
            EXPECT_EQ(logged(change), std::size(kChannelIds)) << change;
        for (const char* id : kChannelIds)
            expectTheToneThroughout(id, toneSeconds);
    }

    // How often the log gives the line.
    std::size_t logged(const std::string& line) const
    {
        const std::string output = logger->output();
        std::size_t count = 0;
        for (std::size_t at = output.find(line); at != std::string::npos; at = output.find(line, at + 1))
            ++count;
        return count;
    }

    kit::TempDir tmp;
    std::unique_ptr<kit::LoggerInstance> logger;
};

TEST_F(StreamFormatChangeE2E, AnIcecastFallbackAt44kAndBackKeepsThePitch)
{
    KIT_REQUIRE_TOOLS("icecast2");
    // icecast2 refuses to run as root, and drops to nobody: its log folder is open to all.
    const std::string logs = tmp.path() + "/icecast-log";
    std::filesystem::create_directories(logs);
    std::filesystem::permissions(logs, std::filesystem::perms::all);
    std::filesystem::permissions(tmp.path(), std::filesystem::perms::others_exec, std::filesystem::perm_options::add);
    std::ofstream(tmp.path() + "/icecast.xml")
        << "<icecast><limits><clients>16</clients><sources>4</sources></limits>"
           "<authentication><source-password>e2e</source-password><admin-password>e2e</admin-password>"
           "</authentication><hostname>127.0.0.1</hostname>"
           "<listen-socket><port>8000</port><bind-address>127.0.0.1</bind-address></listen-socket>"
           "<mount><mount-name>/live.mp3</mount-name><fallback-mount>/fallback.mp3</fallback-mount>"
           "<fallback-override>1</fallback-override></mount>"
           "<paths><logdir>"
        << logs
        << "</logdir><webroot>/usr/share/icecast2/web</webroot><adminroot>/usr/share/icecast2/admin</adminroot>"
           "</paths><logging><errorlog>error.log</errorlog><accesslog>access.log</accesslog><loglevel>2</loglevel>"
           "</logging><security><chroot>0</chroot><changeowner><user>nobody</user><group>nogroup</group>"
           "</changeowner></security></icecast>";
    const auto icecast =
        kit::spawnAboveTheProgram(kit::findProgram("icecast2"), {"-c", tmp.path() + "/icecast.xml"}, {},
                                  tmp.path() + "/icecast.out");
    ASSERT_TRUE(kit::waitUntil([] { return kit::httpGet(8000, "/status-json.xsl").status == 200; }, 10s, 100ms))
        << icecast->output();

    auto fallback = mp3Source(tmp.path() + "/fallback.log", 44100, "/fallback.mp3");
    auto live = mp3Source(tmp.path() + "/live.log", 48000, "/live.mp3");
    ASSERT_TRUE(kit::waitUntil(
        [] {
            const std::string status = kit::httpGet(8000, "/status-json.xsl").body;
            return status.find("/live.mp3") != std::string::npos && status.find("/fallback.mp3") != std::string::npos;
        },
        10s, 100ms))
        << kit::httpGet(8000, "/status-json.xsl").body << live->output() << fallback->output();

    startLogger("http://127.0.0.1:8000/live.mp3");
    std::this_thread::sleep_for(4s);
    // The live source goes: icecast2 moves the connection to the fallback mount.
    live->signal(SIGTERM);
    live->wait(10s);
    const std::string toFallback = "Stream format changed from 48000 Hz / 2 ch to 44100 Hz / 2 ch";
    ASSERT_TRUE(kit::waitUntil([&] { return showsChange(toFallback); }, 20s, 100ms)) << logger->output();
    std::this_thread::sleep_for(6s);
    // It returns: fallback-override moves the connection back to it.
    live = mp3Source(tmp.path() + "/live2.log", 48000, "/live.mp3");
    const std::string back = "Stream format changed from 44100 Hz / 2 ch to 48000 Hz / 2 ch";
    ASSERT_TRUE(kit::waitUntil([&] { return showsChange(back); }, 20s, 100ms)) << logger->output();
    recordOnAndCheck(4s, {toFallback, back}, 12.0);
}

TEST_F(StreamFormatChangeE2E, AServerGoingFrom48kStereoTo22kMonoOnOneAnswerKeepsThePitch)
{
    // A transport stream, which the stream reader's path decodes.
    const kit::MediaFixture& stream = kit::formatChangingTone("ts", {{48000, 2, 6.0}, {22050, 1, 20.0}}, kTone);
    kit::HttpTestServer radio;
    radio.route("/radio.ts", kit::HttpTestReply::stream(stream.bytes, stream.bytesPerSecond()));

    startLogger(radio.url("/radio.ts"));
    const std::string change = "Stream format changed from 48000 Hz / 2 ch to 22050 Hz / 1 ch";
    ASSERT_TRUE(kit::waitUntil([&] { return showsChange(change); }, 20s, 100ms)) << logger->output();
    recordOnAndCheck(6s, {change}, 8.0);
}

TEST_F(StreamFormatChangeE2E, AnAdtsStreamGoingFrom48kStereoTo44kMonoOnOneAnswerKeepsThePitchWithoutAGap)
{
    const kit::MediaFixture& stream = kit::formatChangingTone("aac", {{48000, 2, 6.0}, {44100, 1, 20.0}}, kTone);
    kit::HttpTestServer radio;
    kit::HttpTestReply reply = kit::HttpTestReply::stream(stream.bytes, stream.bytesPerSecond());
    reply.contentType = stream.contentType;
    radio.route("/radio.aac", reply);

    startLogger(radio.url("/radio.aac"));
    const std::string change = "Stream format changed from 48000 Hz / 2 ch to 44100 Hz / 1 ch";
    ASSERT_TRUE(kit::waitUntil([&] { return showsChange(change); }, 20s, 100ms)) << logger->output();
    recordOnAndCheck(6s, {change}, 8.0);
    // At most a frame of the new format (1024 samples, 23 ms) is lost at the switch.
    expectNoGap("wav", 0.05);
}

} // namespace
