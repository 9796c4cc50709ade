// The web UI in Debian's chromium, driven by playwright-core (browser/ui.mjs), against the
// built program in a private network namespace. The browser reaches the program as a
// remote client through 127.0.0.2 and as the machine itself through 127.0.0.1.
// Screenshots of every screen stay in the build tree under browser-artefacts/<test>/.
#include "kit/ArchiveFixture.h"
#include "kit/HttpTestClient.h"
#include "kit/HttpTestServer.h"
#include "kit/LoggerInstance.h"
#include "kit/MediaFixture.h"
#include "kit/MediaFolder.h"
#include "kit/Prerequisite.h"
#include "kit/PulseServer.h"
#include "kit/TempDir.h"
#include "kit/TestCa.h"
#include "kit/TsFixture.h"
#include "kit/UpdateServer.h"
#include "kit/WavTmpfs.h"
#include "kit/WavBuilder.h"
#include "remote/UpdateConfig.h"
#include "streams/StreamAddress.h"

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <thread>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>

using namespace std::chrono_literals;

namespace {

const char* const kPassword = "Studio-Night-42";

int nodeMajorVersion(const std::string& node, const std::string& scratch)
{
    kit::Process probe(node, {"-p", "process.versions.node.split('.')[0]"}, {}, scratch);
    if (probe.wait(20s) != 0)
        return 0;
    return std::atoi(probe.output().c_str());
}

// In the test's own network namespace, connections to 127.0.0.2 leave from 127.0.0.2 (the
// kernel would pick 127.0.0.1), so that the browser arrives as the remote client.
bool routeRemoteClientFromItsOwnAddress(const std::string& scratch, std::string* why)
{
    const std::string ip = kit::findProgram("ip");
    if (ip.empty()) {
        *why = "needs the ip command (iproute2)";
        return false;
    }
    kit::Process route(ip, {"route", "replace", "local", "127.0.0.2/32", "dev", "lo", "proto", "kernel", "scope", "host",
                            "src", "127.0.0.2", "table", "local"},
                       {}, scratch);
    if (route.wait(20s) != 0) {
        *why = "cannot route 127.0.0.2 from itself: " + route.output();
        return false;
    }
    return true;
}

// A headless PulseAudio server with one capture source, "Browser test tone", fed in real time
// with a stereo 1 kHz sine whose level swells once a second, so the meters have to move; and
// one, "Browser full-scale tone", whose square wave reaches full scale, so the clip light has
// to come on.
class ToneSource {
public:
    static float swellingTone(std::int64_t n)
    {
        const std::int64_t frame = n / 2;
        const double swell = 0.3 + 0.7 * static_cast<double>(frame % 48000) / 48000.0;
        return static_cast<float>(0.5 * swell * std::sin(2 * M_PI * 1000.0 * static_cast<double>(frame) / 48000.0));
    }

    static float fullScaleSquare(std::int64_t n) { return (n / 2) % 48 < 24 ? 1.0f : -1.0f; }

    explicit ToneSource(const std::string& folder)
        : pulse(folder)
    {
        if (!pulse.ready() || pulse.loadPipeSource("tone", deviceName()) < 0
            || pulse.loadPipeSource("loud", fullScaleDeviceName()) < 0)
            return;
        feeder = std::make_unique<kit::PipeFeeder>(pulse.fifoOf("tone"), 2, 48000, swellingTone);
        loudFeeder = std::make_unique<kit::PipeFeeder>(pulse.fifoOf("loud"), 2, 48000, fullScaleSquare);
    }

    bool ready() const { return feeder != nullptr; }
    std::string serverAddress() const { return pulse.address(); }
    // The sound server dies with its sources (a card gone dead); revive() starts it again
    // with them, on the same socket, and the feeders go on into their FIFOs.
    void crash() { pulse.crash(); }
    // The server holds still (a feed that stops) and goes on.
    void pause() { pulse.pause(); }
    void resume() { pulse.resume(); }
    bool revive()
    {
        return pulse.restart() && pulse.loadPipeSource("tone", deviceName()) >= 0
            && pulse.loadPipeSource("loud", fullScaleDeviceName()) >= 0;
    }
    static const char* deviceName() { return "Browser test tone"; }
    static const char* fullScaleDeviceName() { return "Browser full-scale tone"; }

private:
    kit::PulseServer pulse;
    std::unique_ptr<kit::PipeFeeder> feeder;
    std::unique_ptr<kit::PipeFeeder> loudFeeder;
};

class WebUiBrowser : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!kit::inPrivateNetwork())
            KIT_MISSING_PREREQUISITE("needs a private network namespace: " + kit::privateNetworkFailure());
        if (!VEXMORA_WEB_BUILT)
            KIT_MISSING_PREREQUISITE("the web UI was not built (VEXMORA_BUILD_WEB=OFF): only its stand-in pages are embedded");
        if (::access("/usr/bin/chromium", X_OK) != 0)
            KIT_MISSING_PREREQUISITE("needs Debian's chromium at /usr/bin/chromium");
        node = kit::findProgram("node");
        if (node.empty())
            KIT_MISSING_PREREQUISITE("needs node on PATH");
        if (nodeMajorVersion(node, tmp / "node-version.txt") < 20)
            KIT_MISSING_PREREQUISITE("playwright-core needs node 20 or newer");
        if (!std::filesystem::exists(std::string(VEXMORA_WEB_DIR) + "/node_modules/playwright-core/package.json"))
            KIT_MISSING_PREREQUISITE(std::string("playwright-core is not installed in ") + VEXMORA_WEB_DIR + "/node_modules (npm ci)");
        std::string why;
        if (!routeRemoteClientFromItsOwnAddress(tmp / "route.txt", &why))
            KIT_MISSING_PREREQUISITE(why);
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        artefacts = std::string(VEXMORA_TEST_BUILD_DIR) + "/browser-artefacts/" + info->name();
        std::filesystem::remove_all(artefacts);
    }

    // The program, with 127.0.0.2 counting as a client on another machine.
    void startLogger(const std::string& settingsJson, std::map<std::string, std::string> env = {})
    {
        env["VEXMORA_TEST_REMOTE_CLIENTS"] = "127.0.0.2";
        logger = std::make_unique<kit::LoggerInstance>(tmp / "root", settingsJson, std::vector<std::string>{}, env);
        logger->start();
        ASSERT_TRUE(logger->waitReady()) << logger->output();
    }

    void setPasswordFromTheMachine()
    {
        const HttpReply reply = HttpTestClient(9157).post("/api/password", std::string(R"({"password":")") + kPassword + "\"}");
        ASSERT_EQ(reply.status, 200) << reply.body;
    }

    // A request of the scenario (a file it leaves in the sync folder) and how the test
    // answers it (the answer file follows once it returns).
    using Requests = std::vector<std::pair<std::string, std::function<void()>>>;

    struct NodeRun {
        int code = -1;
        std::string output;
    };

    // Runs one scenario of ui.mjs to its end, answering its requests; no gtest check, so that a
    // child process (see runWithTmpfs) can run it too.
    NodeRun runNode(const std::string& scenario, Poco::JSON::Object config, const Requests& requests)
    {
        config.set("webDir", std::string(VEXMORA_WEB_DIR));
        config.set("artefacts", artefacts);
        config.set("password", std::string(kPassword));
        config.set("syncDir", tmp.path());
        std::ostringstream text;
        config.stringify(text);
        kit::writeFile(tmp / "browser-config.json", text.str());
        kit::Process run(node, {std::string(VEXMORA_TESTS_DIR) + "/e2e/browser/ui.mjs", scenario, tmp / "browser-config.json"},
                         {}, tmp / ("browser-" + scenario + ".log"));
        const auto deadline = std::chrono::steady_clock::now() + 240s;
        while (run.running() && std::chrono::steady_clock::now() < deadline) {
            for (const auto& [request, answer] : requests)
                if (kit::fileExists(tmp / (request + "-please")) && !kit::fileExists(tmp / (request + "-done"))) {
                    answer();
                    kit::writeFile(tmp / (request + "-done"), "");
                }
            std::this_thread::sleep_for(50ms);
        }
        NodeRun result;
        result.code = run.wait(1s);
        result.output = run.output();
        return result;
    }

    // The program's own requests: a restart (to see the pages reconnect), or a stop and later
    // a start (to see them go offline). False when the program did not stop or start cleanly.
    Requests programRequests(std::string* trouble)
    {
        const auto stop = [this, trouble] {
            logger->process().signal(SIGTERM);
            if (logger->process().wait(20s) != 0)
                *trouble += "the program did not stop cleanly\n";
        };
        const auto start = [this, trouble] {
            logger->start();
            if (!logger->waitReady())
                *trouble += "the program did not start again\n";
        };
        return {{"restart", [=] { stop(); start(); }}, {"stop", stop}, {"start", start}};
    }

    // Runs one scenario of ui.mjs; its figures come back as a JSON object.
    Poco::JSON::Object::Ptr runScenario(const std::string& scenario, Poco::JSON::Object config, Requests more = {})
    {
        std::string trouble;
        Requests requests = logger ? programRequests(&trouble) : Requests();
        requests.insert(requests.end(), more.begin(), more.end());
        const NodeRun run = runNode(scenario, std::move(config), requests);
        EXPECT_EQ(trouble, "") << (logger ? logger->output() : std::string());
        return resultOf(scenario, run);
    }

    Poco::JSON::Object::Ptr resultOf(const std::string& scenario, const NodeRun& run)
    {
        EXPECT_EQ(run.code, 0) << run.output << "\n--- logger ---\n" << (logger ? logger->output() : std::string());
        const auto at = run.output.find("RESULT ");
        if (run.code != 0 || at == std::string::npos)
            return new Poco::JSON::Object;
        const std::string line = run.output.substr(at + 7, run.output.find('\n', at) - at - 7);
        std::cout << "[ browser  ] " << scenario << ": " << line << "\n";
        return Poco::JSON::Parser().parse(line).extract<Poco::JSON::Object::Ptr>();
    }

    // The channel settings of the tests: a sound card that is not there, and a stream channel.
    std::string settings() const
    {
        return R"({"archiveDir": ")" + tmp / "archive" + R"json(", "channels": {
            "studio": {"sourceType": "soundcard", "deviceName": "Studio desk (not connected)"},
            "web": {"sourceType": "stream", "streamUrl": "http://127.0.0.1:9/live"}}})json";
    }

    kit::TempDir tmp;
    std::string node;
    std::string artefacts;
    std::unique_ptr<kit::LoggerInstance> logger;
};

// From no password to a remote session: the "set a password" state, the password set on the
// machine itself, the login, the dashboard (cross-origin isolated, its first load timed and
// under 60 KB compressed, its skip link), a failed channel's error, the recording switch, a
// restart (the remote page says why it asks for the login, and comes back to its screen),
// the manual with every feature in every language, the phone width, the logout.
TEST_F(WebUiBrowser, AccessDashboardRecordingAndManual)
{
    startLogger(settings());
    Poco::JSON::Object config;
    config.set("channel", std::string("web"));
    Poco::JSON::Array failing;
    failing.add(std::string("studio"));
    config.set("failingChannels", failing);
    const auto result = runScenario("access", config);
    EXPECT_TRUE(result->optValue<bool>("crossOriginIsolated", false));
    std::cout << "[ browser  ] dashboard shown " << result->optValue<double>("firstLoadMs", -1)
              << " ms after navigation in a new tab, median of five reloads "
              << result->optValue<double>("reloadMedianMs", -1) << " ms\n";
    std::cout << "[ browser  ] first load " << result->optValue<int>("firstLoadBytes", -1) << " bytes compressed\n";
}

// A silence alarm that was raised before any page opened (a stream channel whose server is
// not there hears nothing): the dashboard shows it at load and after a reload, with the
// time the state answer gives, and the title counts it.
TEST_F(WebUiBrowser, AnAlarmRaisedBeforeThePageOpenedIsShownAndSurvivesAReload)
{
    startLogger(R"({"archiveDir": ")" + tmp / "archive" + R"json(", "alarms": {"silenceDurationSecs": 1}, "channels": {
            "web": {"sourceType": "stream", "streamUrl": "http://127.0.0.1:9/live"}}})json");
    Poco::JSON::Object::Ptr alarm;
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (!alarm && std::chrono::steady_clock::now() < deadline) {
        const auto state = HttpTestClient(9157).get("/api/recording/state").json();
        if (state && state->has("web") && !state->getObject("web")->isNull("alarm"))
            alarm = state->getObject("web")->getObject("alarm");
        else
            std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(alarm) << "the state answer should carry the raised silence alarm\n" << logger->output();
    EXPECT_EQ(alarm->getValue<std::string>("alarmType"), "silence");
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const auto since = alarm->getValue<std::int64_t>("since");
    EXPECT_NEAR(static_cast<double>(since), static_cast<double>(now), 20000.0) << "milliseconds since 1970";

    Poco::JSON::Object config;
    config.set("channel", std::string("web"));
    config.set("since", since);
    runScenario("alarms", config);
}

// The channels as the settings describe them, in the settings' order (not the ids' order):
// each card carries the channel's name and colour, the sound card that was actually opened
// (the settings name only a part of it) and the stream's address with its password masked.
// The top bar's clock is the logger's time in its zone, not the browser's. The meters of the
// two sound cards read on their dBFS scale, hold their peaks, and light the clip light only
// for the full-scale one.
TEST_F(WebUiBrowser, TheDashboardShowsNamesColoursAndSourcesFromTheSettings)
{
    ToneSource tone(tmp / "pulse");
    if (!tone.ready())
        KIT_MISSING_PREREQUISITE("needs pulseaudio to run a headless sound server");
    const std::string secret = "Secret-Pw-7";
    startLogger(R"({"archiveDir": ")" + tmp / "archive" + R"json(", "channels": [
            {"id": "zstudio", "name": "Studio A", "color": "#d03050", "sourceType": "soundcard", "deviceName": "test tone"},
            {"id": "aweb", "name": "Web radio", "color": "#20a060", "sourceType": "stream",
             "streamUrl": "http://relay:)json" + secret + R"json(@127.0.0.1:9/live"},
            {"id": "loud", "name": "Loud", "color": "#3060d0", "sourceType": "soundcard", "deviceName": "full-scale tone"}]})json",
                {{"PULSE_SERVER", tone.serverAddress()}, {"TZ", "Europe/Amsterdam"}});
    const auto state = HttpTestClient(9157).get("/api/recording/state").json();
    ASSERT_TRUE(state && state->has("aweb"));
    EXPECT_EQ(state->getObject("aweb")->getValue<std::string>("source"), "http://relay:***@127.0.0.1:9/live");

    Poco::JSON::Object config;
    Poco::JSON::Array cards;
    const auto cardOf = [](const std::string& id, const std::string& name, const std::string& colour, const std::string& source) {
        Poco::JSON::Object::Ptr card = new Poco::JSON::Object;
        card->set("id", id);
        card->set("name", name);
        card->set("colour", colour);
        card->set("source", source);
        return card;
    };
    cards.add(cardOf("zstudio", "Studio A", "#d03050", ToneSource::deviceName()));
    cards.add(cardOf("aweb", "Web radio", "#20a060", "http://relay:***@127.0.0.1:9/live"));
    cards.add(cardOf("loud", "Loud", "#3060d0", ToneSource::fullScaleDeviceName()));
    config.set("cards", cards);
    config.set("secret", secret);
    config.set("meterChannel", std::string("zstudio"));
    config.set("clipChannel", std::string("loud"));
    config.set("serverZone", std::string("Europe/Amsterdam"));
    config.set("browserZone", std::string("America/New_York"));
    runScenario("looks", config);
}

// The logger stopped under an open page: within 5 s the cards say "State unknown" and offer
// no control, and the pill says since when the logger is offline; started again, the page
// comes back by itself, without a reload. A page whose first read of the settings failed asks
// again.
TEST_F(WebUiBrowser, AStoppedLoggerLooksOfflineAndComesBackByItself)
{
    startLogger(R"({"archiveDir": ")" + tmp / "archive" + R"json(", "channels": {
            "web": {"name": "Web radio", "sourceType": "stream", "streamUrl": "http://127.0.0.1:9/live"}}})json");
    Poco::JSON::Object config;
    config.set("channel", std::string("web"));
    config.set("channelName", std::string("Web radio"));
    const auto result = runScenario("offline", config);
    std::cout << "[ browser  ] state unknown " << result->optValue<double>("unknownAfterMs", -1)
              << " ms after the stop, back " << result->optValue<double>("backAfterMs", -1) << " ms after the start\n";
}

// A recorded WAV segment in the archive: found by channel and day, played with its waveform
// drawn and a moving playhead, sought by a click, a stretch of it dragged across and
// downloaded as a clip, the whole of it downloaded; the archive embed mode; a selection of
// the segment refused once it has gone.
TEST_F(WebUiBrowser, ArchivePlaybackWithWaveform)
{
    std::vector<float> samples;
    const int rate = 48000;
    for (int i = 0; i < rate * 4; ++i) {
        const float s = 0.5f * std::sin(2 * M_PI * 440.0 * i / rate) * (0.3f + 0.7f * (i % rate) / rate);
        samples.insert(samples.end(), {s, s});
    }
    std::filesystem::create_directories(tmp / "archive/web/2026-12-01");
    WavBuilder().fmt(1, 2, rate, 16).data(WavBuilder::pcm16(samples)).save(tmp / "archive/web/2026-12-01/10-00-00.wav");

    startLogger(settings());
    if (kit::httpGet(9157, "/api/segments/dates?channel=web").status == 404)
        GTEST_FAIL() << "the archive routes (/api/segments/..., /api/audio/...) are not in this build";
    setPasswordFromTheMachine();
    Poco::JSON::Object config;
    config.set("channel", std::string("web"));
    config.set("segmentTime", std::string("10-00-00"));
    config.set("segmentPath", tmp / "archive/web/2026-12-01/10-00-00.wav");
    const auto result = runScenario("archive", config);
    EXPECT_EQ(result->optValue<int>("downloadBytes", 0), 44 + 4 * rate * 2 * 2);
    // The second quarter of the 4 s segment, dragged across: about 1 s of whole frames.
    // Named as the span export of that stretch would be: channel, day, start and end.
    const std::string clipName = result->optValue<std::string>("clipName", "");
    EXPECT_TRUE(std::regex_match(clipName, std::regex(R"(web_2026-12-01_10-00-0[0-2]_to_10-00-0[1-3]\.wav)"))) << clipName;
    const int clipBytes = result->optValue<int>("clipBytes", 0);
    EXPECT_EQ((clipBytes - 44) % 4, 0);
    EXPECT_NEAR(clipBytes - 44, rate * 4, rate * 4 / 20);
}

// Each screen (login, dashboard, archive, the settings' three, access, the manual) at
// 1366x900 and at 390x844: shown, kept under browser-artefacts/, and never wider than the
// window.
TEST_F(WebUiBrowser, EveryScreenFitsADesktopAndAPhone)
{
    const std::string segment = tmp / "archive/web/2026-12-01/10-00-00.wav";
    std::filesystem::create_directories(std::filesystem::path(segment).parent_path());
    WavBuilder().fmt(1, 1, 8000, 16).data(WavBuilder::pcm16(std::vector<float>(8000 * 45, 0.25f))).save(segment);
    startLogger(settings());
    setPasswordFromTheMachine();
    Poco::JSON::Object config;
    config.set("channel", std::string("web"));
    config.set("segmentTime", std::string("10-00-00"));
    runScenario("screens", config);
    for (const char* screen : {"login", "dashboard", "archive", "settings", "access", "manual"})
        for (const char* size : {"desktop", "phone"})
            EXPECT_TRUE(std::filesystem::exists(artefacts + "/" + screen + "-" + size + ".png")) << screen << " " << size;
}

// Two segments of 45 s and 30 s a minute apart (a 15 s gap between them, marked as audio
// missing, as is the rest of their hour) on a channel that is not the first in the settings;
// a third channel with one segment is chosen and remembered.
TEST_F(WebUiBrowser, TheTimelineDrawsEachSegmentAsLongAsItsAudio)
{
    const int rate = 8000;
    const auto saveSeconds = [&](const std::string& path, int seconds) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        WavBuilder().fmt(1, 1, rate, 16).data(WavBuilder::pcm16(std::vector<float>(rate * seconds, 0.25f))).save(path);
    };
    saveSeconds(tmp / "archive/web/2026-12-01/10-00-00.wav", 45);
    saveSeconds(tmp / "archive/web/2026-12-01/10-01-00.wav", 30);
    saveSeconds(tmp / "archive/other/2026-12-01/09-00-00.wav", 4);
    startLogger(R"({"archiveDir": ")" + tmp / "archive" + R"json(", "channels": [
            {"id": "empty", "sourceType": "stream", "streamUrl": "http://127.0.0.1:9/a"},
            {"id": "web", "sourceType": "stream", "streamUrl": "http://127.0.0.1:9/b"},
            {"id": "other", "sourceType": "stream", "streamUrl": "http://127.0.0.1:9/c"}]})json");
    setPasswordFromTheMachine();

    Poco::JSON::Object config;
    Poco::JSON::Array segments;
    const auto segmentOf = [](const std::string& time, int seconds, int offset, const std::string& length) {
        Poco::JSON::Object::Ptr s = new Poco::JSON::Object;
        s->set("time", time);
        s->set("seconds", seconds);
        s->set("offset", offset);
        s->set("length", length);
        return s;
    };
    segments.add(segmentOf("10-00-00", 45, 0, "0:45"));
    segments.add(segmentOf("10-01-00", 30, 60, "0:30"));
    config.set("channel", std::string("web"));
    config.set("segments", segments);
    config.set("window", std::string("10:00\u201310:10"));
    // Seconds of the day: between the two segments, and from the second one's end to the hour's.
    Poco::JSON::Array gaps;
    for (const auto& [from, to] : std::vector<std::pair<int, int>>{{36045, 36060}, {36090, 39600}}) {
        Poco::JSON::Array gap;
        gap.add(from);
        gap.add(to);
        gaps.add(gap);
    }
    config.set("gaps", gaps);
    config.set("otherChannel", std::string("other"));
    config.set("otherTime", std::string("09-00-00"));
    const auto result = runScenario("timeline", config);
    EXPECT_NEAR(result->optValue<double>("gapSeconds", 0), 15, 1.5);
}

// A recorded hour of H.264 plays and seeks in the browser through the video playlist; an
// MPEG-2 one gets the codec note and its download.
TEST_F(WebUiBrowser, ArchiveVideoPlaysSeeksAndNamesACodecTheBrowserLacks)
{
    KIT_REQUIRE_TOOLS("ffmpeg");
    const auto day = tmp / "archive/web/2026-12-01";
    std::filesystem::create_directories(day);
    kit::writeFile(day + "/10-00-00.ts", *kit::h264TsFixture(20).bytes);
    kit::writeFile(day + "/11-00-00.ts", *kit::tsFixture(4, true).bytes);
    // Recorded long ago: a file written within the last seconds is one still being recorded.
    for (const char* name : {"/10-00-00.ts", "/11-00-00.ts"})
        kit::ArchiveFixture::age(day + name, 3600);

    startLogger(settings());
    setPasswordFromTheMachine();
    Poco::JSON::Object config;
    config.set("channel", std::string("web"));
    config.set("segmentTime", std::string("10-00-00"));
    config.set("otherTime", std::string("11-00-00"));
    const auto result = runScenario("video", config);
    EXPECT_NEAR(result->optValue<double>("duration", 0), 20.0, 1.0);
    EXPECT_EQ(result->optValue<int>("otherDownload", 0), 200);
}

// Two 4 s WAV segments 10 s apart exported as one span from the archive screen, in a browser
// whose time zone is not the logger's: 14 s of file with 6 s of silence between the parts.
TEST_F(WebUiBrowser, SpanExportPlannedAndDownloaded)
{
    const int rate = 48000;
    const std::vector<float> tone(static_cast<std::size_t>(rate * 4 * 2), 0.25f);
    std::filesystem::create_directories(tmp / "archive/web/2026-12-01");
    for (const char* name : {"10-00-00.wav", "10-00-10.wav"})
        WavBuilder().fmt(1, 2, rate, 16).data(WavBuilder::pcm16(tone)).save(tmp / ("archive/web/2026-12-01/" + std::string(name)));
    startLogger(settings());
    setPasswordFromTheMachine();
    Poco::JSON::Object config;
    config.set("channel", std::string("web"));
    config.set("date", std::string("2026-12-01"));
    config.set("segmentTime", std::string("10-00-00"));
    config.set("from", std::string("2026-12-01 10:00:00")); // as the field shows it; the end with a "T"
    config.set("to", std::string("2026-12-01T10:00:14"));
    const auto result = runScenario("span", config);
    const std::string name = "web_2026-12-01_10-00-00_to_10-00-14.wav";
    EXPECT_EQ(result->optValue<std::string>("planFilename", ""), name);
    EXPECT_EQ(result->optValue<int>("planSegments", 0), 2);
    const Poco::JSON::Array::Ptr notes = result->getArray("planNotes");
    ASSERT_TRUE(notes && notes->size() == 1) << "the gap's note alone";
    EXPECT_EQ(notes->getElement<std::string>(0),
              "Nothing was recorded from 10:00:04 to 10:00:10 (0:00:06); that stretch is silence in the export.");
    EXPECT_EQ(result->optValue<std::string>("downloadName", ""), name);
    EXPECT_EQ(result->optValue<int>("downloadBytes", 0), 44 + 14 * rate * 2 * 2);
    EXPECT_EQ(result->optValue<std::string>("refusalCode", ""), "emptyRange");
    EXPECT_EQ(result->optValue<std::string>("refusalText", ""),
              "The end of the range must be after its start. Pick an end after the start.");
}

// A sound-card channel on the tone source: its meters move, a recording is started, marked,
// stopped, and its new segment is found in the archive and played with its waveform.
TEST_F(WebUiBrowser, RecordingFromASoundCardAndPlayingItBack)
{
    ToneSource tone(tmp / "pulse");
    if (!tone.ready())
        KIT_MISSING_PREREQUISITE("needs pulseaudio to run a headless sound server");
    startLogger(R"json({"archiveDir": ")json" + tmp / "archive" + R"json(", "channels": {
        "tone": {"sourceType": "soundcard", "deviceName": ")json" + ToneSource::deviceName() + R"json("}}})json",
                {{"PULSE_SERVER", tone.serverAddress()}});
    if (kit::httpGet(9157, "/api/devices?type=input").body.find(ToneSource::deviceName()) == std::string::npos)
        GTEST_FAIL() << "the program does not list the PulseAudio source: sound-card capture is not in this build";
    if (kit::httpGet(9157, "/api/segments/dates?channel=tone").status == 404)
        GTEST_FAIL() << "the archive routes (/api/segments/..., /api/audio/...) are not in this build";
    setPasswordFromTheMachine();
    Poco::JSON::Object config;
    config.set("channel", std::string("tone"));
    config.set("recordSeconds", 3);
    runScenario("record-and-play", config);
}

// What the logger survived and the operator must see: a damaged recording state kept aside
// at the start and an alarm mail that could not be sent, each in a banner with the status's
// text on every screen and after a reload; a stream that changed its format on one
// connection, in a note on its card.
TEST_F(WebUiBrowser, ProblemsTheLoggerSurvivedAreShownOnItsScreens)
{
    KIT_REQUIRE_TOOLS("ffmpeg");
    const kit::MediaFixture& changing = kit::formatChangingTone("ts", {{48000, 2, 4.0}, {22050, 1, 60.0}}, 500);
    kit::HttpTestServer radio;
    radio.route("/radio.ts", kit::HttpTestReply::stream(changing.bytes, changing.bytesPerSecond()));
    kit::writeFile(kit::LoggerInstance::dataFolder(tmp / "root") + "/recording_state.json", R"({"recording": [{"chan)");
    // Nothing listens on the relay's port: the silent channel's alarm mail fails.
    startLogger(R"({"archiveDir": ")" + tmp / "archive" + R"json(", "alarms": {"silenceDurationSecs": 1,
            "emailEnabled": true, "smtp": {"host": "127.0.0.1", "port": 9, "to": "desk@example.org"}}, "channels": {
        "web": {"sourceType": "stream", "streamUrl": "http://127.0.0.1:9/live"},
        "fmt": {"sourceType": "stream", "streamUrl": ")json" + radio.url("/radio.ts") + R"json("}}})json");

    std::string stateError, emailError, formatChange;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while ((stateError.empty() || emailError.empty() || formatChange.empty()) && std::chrono::steady_clock::now() < deadline) {
        HttpTestClient client(9157);
        if (const auto status = client.get("/api/status").json()) {
            stateError = status->optValue<std::string>("stateError", "");
            emailError = status->optValue<std::string>("emailError", "");
        }
        if (const auto state = client.get("/api/recording/state").json(); state && state->has("fmt"))
            formatChange = state->getObject("fmt")->optValue<std::string>("formatChange", "");
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_FALSE(stateError.empty()) << "the status should name the damaged recording state\n" << logger->output();
    EXPECT_NE(stateError.find("was damaged"), std::string::npos) << stateError;
    ASSERT_FALSE(emailError.empty()) << "the status should name the failed alarm mail\n" << logger->output();
    ASSERT_EQ(formatChange, "Stream format changed from 48000 Hz / 2 ch to 22050 Hz / 1 ch") << logger->output();

    setPasswordFromTheMachine();
    Poco::JSON::Object config;
    config.set("channel", std::string("fmt"));
    config.set("stateError", stateError);
    config.set("emailError", emailError);
    config.set("formatChange", formatChange);
    runScenario("problems", config);
}

// The settings screens: changes saved by keyboard and kept after a reload; the webhook test
// posts to a receiver of the test, naming the channel as it was just renamed; the channel's
// current error beside its fields, and an RTMP address refused at the field in the stream
// rules' words.
TEST_F(WebUiBrowser, SettingsChangedSavedAndKeptAfterReload)
{
    kit::HttpTestServer receiver;
    receiver.route("/hook", kit::HttpTestReply::answer(200));
    startLogger(R"({"archiveDir": ")" + tmp / "archive" + R"json(", "alarms": {"webhookUrl": ")json"
                + receiver.url("/hook") + R"json("}, "channels": {
            "web": {"sourceType": "stream", "streamUrl": "http://127.0.0.1:9/live"}}})json");
    Poco::JSON::Object config;
    config.set("channel", std::string("web"));
    config.set("webhookUrl", receiver.url("/hook"));
    config.set("refusedAddress", std::string("rtmp://cdn.example/live"));
    config.set("refusedText", parseStreamAddress("rtmp://cdn.example/live").error);
    const auto result = runScenario("settings", config);
    EXPECT_TRUE(result->optValue<bool>("webhookAddressKept", false));
    ASSERT_EQ(receiver.requestCount("/hook"), 1u);
    EXPECT_NE(receiver.requests().front().body.find("\"channelName\":\"Web radio\""), std::string::npos)
        << receiver.requests().front().body;

    const auto stored = HttpTestClient(9157).get("/api/settings").json();
    ASSERT_TRUE(stored);
    const auto channels = stored->getArray("channels");
    ASSERT_TRUE(channels);
    ASSERT_EQ(channels->size(), 1u);
    EXPECT_EQ(channels->getObject(0)->getValue<std::string>("name"), "Web radio");
    EXPECT_EQ(channels->getObject(0)->getValue<int>("retentionDays"), 45);
    EXPECT_EQ(channels->getObject(0)->getValue<std::string>("streamUrl"), "http://127.0.0.1:9/live");
}

// No channels configured: the dashboard and the settings show the same four built-in channels
// (names, colours, the default input); the settings' note on them goes once the operator
// changes them, and stays gone once they are saved.
TEST_F(WebUiBrowser, TheDefaultChannelsNoteGoesOnceTheyAreTheOperators)
{
    startLogger(R"({"archiveDir": ")" + tmp / "archive" + R"("})");
    runScenario("default-channels", Poco::JSON::Object());
    const auto stored = HttpTestClient(9157).get("/api/settings").json();
    ASSERT_TRUE(stored && stored->isArray("channels"));
    EXPECT_EQ(stored->getArray("channels")->size(), 4u);
}

// The system settings' software card of a build that names no update server (the default):
// the check says so, in words and not as a failure, and offers nothing to install.
TEST_F(WebUiBrowser, SoftwareCardOfABuildWithoutUpdateServer)
{
    if (!UpdateConfig::builtIn().updateHost.empty())
        GTEST_SKIP() << "this build names an update server: " << UpdateConfig::builtIn().updateHost;
    startLogger(settings());
    Poco::JSON::Object config;
    config.set("noServer", true);
    runScenario("update", config);
}

// The software card against an update server of the test on this machine (the test setting
// points the program at localhost, whose certificate the test's CA signs). The check shows
// the newer version; the install downloads and verifies it, and, the program not being a
// service of systemd here, answers with the verified package's path.
TEST_F(WebUiBrowser, SoftwareCardChecksForAnUpdateAndInstallsIt)
{
    if (!kit::UpdateSigner::programTrustsIt())
        KIT_MISSING_PREREQUISITE("a build that trusts the tests' update key (configure with -DVEXMORA_UPDATE_TEST_KEY=ON)");
    kit::TestCa ca("Update test CA");
    const kit::TestCa::ServerCert cert = ca.issue({"localhost"});
    kit::HttpTestServer updates(kit::HttpTestServer::Tls{cert.certFile, cert.keyFile});
    const std::string host = "localhost:" + std::to_string(updates.port());
    const std::string manifestPath = UpdateConfig::builtIn().manifestPath;
    const auto package = std::make_shared<const std::string>(std::string(3 << 20, 'D') + "end");
    const std::string packageUrl = "https://" + host + "/pool/vexmora-logger_35.1104_amd64.deb";
    kit::HttpTestReply packageReply = kit::HttpTestReply::stream(package);
    packageReply.contentLength = true;
    updates.route("/pool/vexmora-logger_35.1104_amd64.deb", packageReply);
    updates.route(manifestPath, kit::HttpTestReply::stream(std::make_shared<const std::string>(
                                    kit::signedManifest("35.1104", packageUrl, kit::sha256Hex(*package)))));
    startLogger(settings(), {{"VEXMORA_TEST_UPDATE_HOST", host},
                             {"SSL_CERT_FILE", ca.certFile()},
                             {"SSL_CERT_DIR", ca.caFolder()},
                             {"INVOCATION_ID", ""}});

    Poco::JSON::Object config;
    config.set("latest", std::string("35.1104"));
    config.set("answerStart", std::string("cannot start the installer here: the logger was not started by systemd; "
                                          "the verified package is "));
    const auto result = runScenario("update", config);
    const std::string answer = result->optValue<std::string>("answer", "");
    const std::string prefix = config.getValue<std::string>("answerStart");
    ASSERT_EQ(answer.rfind(prefix, 0), 0u) << answer;
    const std::string path = answer.substr(prefix.size());
    EXPECT_EQ(path.rfind(kit::LoggerInstance::dataFolder(tmp / "root") + "/updates/vexmora_logger_update_", 0), 0u) << path;
    EXPECT_EQ(kit::sha256Hex(kit::readFile(path)), kit::sha256Hex(*package));
    EXPECT_EQ(updates.requestCount(manifestPath), 2u); // the check, and the run's own check
    EXPECT_EQ(updates.requestCount("/pool/vexmora-logger_35.1104_amd64.deb"), 1u);
}

// The channels of a wall display: a sound card that records and fifteen streams whose
// server is not there.
std::string wallChannels(const std::string& archive)
{
    std::string channels = R"("tone": {"name": "Studio tone", "sourceType": "soundcard", "deviceName": "test tone"})";
    for (int i = 1; i <= 15; ++i)
        channels += ", \"web" + std::to_string(i) + "\": {\"name\": \"Stream " + std::to_string(i)
            + "\", \"sourceType\": \"stream\", \"streamUrl\": \"http://127.0.0.1:9/live" + std::to_string(i) + "\"}";
    return R"({"archiveDir": ")" + archive + R"(", "channels": {)" + channels + "}}";
}

// The wall display of a night shift, seen from another machine: sixteen channels on one
// 1920x1080 screen without scrolling, the logger's clock and the live state in large type,
// every card whole with its state, alarm and missing audio; a feed that stops reads as no
// input until it resumes; no control unless the address asks for them; a
// restart of the logger brings it back live by itself, still signed in.
TEST_F(WebUiBrowser, TheWallDisplayShowsSixteenChannelsAndComesBackAfterARestart)
{
    ToneSource tone(tmp / "pulse");
    if (!tone.ready())
        KIT_MISSING_PREREQUISITE("needs pulseaudio to run a headless sound server");
    startLogger(wallChannels(tmp / "archive"), {{"PULSE_SERVER", tone.serverAddress()}});
    setPasswordFromTheMachine();
    ASSERT_EQ(HttpTestClient(9157).post("/api/recording/start", R"({"channelId":"tone"})").status, 200);
    Poco::JSON::Object config;
    config.set("channel", std::string("tone"));
    config.set("channelCount", 16);
    const auto result = runScenario("wall", config, {{"feed-stops", [&] { tone.pause(); }}, {"feed-resumes", [&] { tone.resume(); }}});
    std::cout << "[ browser  ] a wall card is " << result->optValue<int>("wallCardHeight", -1) << " px high; a stopped feed read as no input after "
              << result->optValue<double>("noInputAfterMs", -1) << " ms\n";
}

// A sound card that dies in the night (its sound server killed) and comes back 40 s later,
// recorded and stopped with the keyboard alone: while it is dead the silence alarm stays
// raised and the card says it is losing audio and how much is missing, on the dashboard and
// the wall display; once it is back the alarm clears with its time and the loss stays counted.
TEST_F(WebUiBrowser, ADeadSoundCardKeepsItsAlarmAndCountsTheLostAudioUntilItIsBack)
{
    ToneSource tone(tmp / "pulse");
    if (!tone.ready())
        KIT_MISSING_PREREQUISITE("needs pulseaudio to run a headless sound server");
    startLogger(R"({"archiveDir": ")" + tmp / "archive" + R"json(", "alarms": {"silenceDurationSecs": 5}, "channels": {
            "tone": {"name": "Studio tone", "sourceType": "soundcard", "deviceName": "test tone"}}})json",
                {{"PULSE_SERVER", tone.serverAddress()}});
    Poco::JSON::Object config;
    config.set("channel", std::string("tone"));
    bool revived = true;
    const auto result = runScenario("lost-audio", config,
                                    {{"card-dies", [&] { tone.crash(); }}, {"card-back", [&] { revived = tone.revive(); }}});
    EXPECT_TRUE(revived) << "the sound server did not come back";
    std::cout << "[ browser  ] alarm " << result->optValue<double>("alarmAfterMs", -1) << " ms and loss note "
              << result->optValue<double>("losingAfterMs", -1) << " ms after the card died, cleared "
              << result->optValue<double>("clearAfterMs", -1) << " ms after it came back\n";
}

// The archive volume fills up under a recording (a small tmpfs of the test's own): the card
// says "Not recording" and why, every screen and the wall display carry a banner naming the
// folder with its free space and no path of the server, a restart while it is full says the
// same, and once the volume has room the channel records again by itself and the banners go.
TEST_F(WebUiBrowser, AFullVolumeIsShownOnEveryScreenUntilThereIsRoom)
{
    ToneSource tone(tmp / "pulse");
    if (!tone.ready())
        KIT_MISSING_PREREQUISITE("needs pulseaudio to run a headless sound server");
    const std::string archive = tmp / "archive";
    std::filesystem::create_directories(archive);
    const std::string settingsJson = R"({"archiveDir": ")" + archive + R"(", "channels": {
            "tone": {"name": "Studio tone", "sourceType": "soundcard", "deviceName": "test tone", "format": "pcm16"}}})";
    Poco::JSON::Object config;
    config.set("channel", std::string("tone"));
    config.set("channelName", std::string("Studio tone"));
    config.set("archiveDir", archive);
    const WavTmpfsResult child = runWithTmpfs(archive, "size=16m", false, [&]() -> std::string {
        logger = std::make_unique<kit::LoggerInstance>(
            tmp / "root", settingsJson, std::vector<std::string>{},
            std::map<std::string, std::string>{{"VEXMORA_TEST_REMOTE_CLIENTS", "127.0.0.2"}, {"PULSE_SERVER", tone.serverAddress()}});
        logger->start();
        if (!logger->waitReady() || HttpTestClient(9157).post("/api/recording/start", R"({"channelId":"tone"})").status != 200)
            return "code=-1\nthe program did not start recording:\n" + logger->output();
        const std::string filler = archive + "/filler";
        std::string trouble;
        Requests requests = programRequests(&trouble);
        requests.push_back({"fill", [&] { fillVolumeLeaving(filler, archive, 0); }});
        requests.push_back({"free", [&] { fillVolumeLeaving(filler, archive, 8 * 1024 * 1024); }});
        const NodeRun run = runNode("full-disk", config, requests);
        logger->process().signal(SIGTERM);
        logger->process().wait(20s);
        return "code=" + std::to_string(trouble.empty() ? run.code : -2) + "\n" + trouble + run.output
            + "\n--- logger ---\n" + logger->output();
    });
    if (!child.skipReason.empty())
        KIT_MISSING_PREREQUISITE("no private tmpfs here (root is needed): " + child.skipReason);
    ASSERT_FALSE(child.crashed) << child.report;
    NodeRun run;
    run.code = child.report.rfind("code=", 0) == 0 ? std::atoi(child.report.c_str() + 5) : -3;
    run.output = child.report.substr(child.report.find('\n') + 1);
    const auto result = resultOf("full-disk", run);
    std::cout << "[ browser  ] not recording " << result->optValue<double>("notRecordingAfterMs", -1)
              << " ms after the fill, recording again " << result->optValue<double>("recordingAgainAfterMs", -1)
              << " ms after the volume had room\n";
}

} // namespace

// The live previews of the dashboard: an HLS channel (AAC sound) through the rewritten
// playlists, a transport-stream channel (H.264 picture, AAC sound) from its reader and an MP3
// radio (in an audio element: the answer's media type picks the player) all play in the
// page; a DASH channel says that it has no preview, and a channel whose address answers a web
// page says why nothing plays, and that stays on screen.
TEST_F(WebUiBrowser, StreamPreviewsPlayHlsAndTransportStreams)
{
    KIT_REQUIRE_TOOLS("ffmpeg");
    const auto hls = kit::MediaFolder::live(kit::MediaFolder::Kind::Hls);
    // Long enough that the loop's timestamps never run back while the test looks: on a busy
    // machine the decoder can stall on such a jump and the channel reconnect mid-preview.
    constexpr int kTsSeconds = 120;
    kit::Process make(kit::findProgram("ffmpeg"),
                      {"-hide_banner", "-nostdin", "-f", "lavfi", "-i", "testsrc=size=320x180:rate=25", "-f", "lavfi", "-i",
                       "sine=frequency=1000:sample_rate=48000", "-t", std::to_string(kTsSeconds), "-c:v", "libx264", "-preset", "ultrafast",
                       "-g", "25", "-pix_fmt", "yuv420p", "-c:a", "aac", "-f", "mpegts", tmp / "h264.ts"},
                      {}, tmp / "ffmpeg.log");
    // A few seconds on a quiet machine; two busy cores take minutes.
    ASSERT_EQ(make.wait(300s), 0) << make.output();
    const auto ts = std::make_shared<const std::string>(kit::readFile(tmp / "h264.ts"));
    kit::HttpTestServer host;
    host.serveFolder("/hls/", hls->path());
    host.route("/live.ts", kit::HttpTestReply::endless(ts, static_cast<double>(ts->size()) / kTsSeconds));
    const auto& mp3 = kit::toneFixture("mp3", 4.0, 44100, 2);
    kit::HttpTestReply radio = kit::HttpTestReply::endless(mp3.bytes, mp3.bytesPerSecond());
    radio.contentType = mp3.contentType;
    host.route("/radio.mp3", radio);
    host.route("/status", kit::HttpTestReply::html("<!DOCTYPE html><html><body>an internal page</body></html>"));
    startLogger(R"({"archiveDir": ")" + tmp / "archive" + R"json(", "channels": {
        "hls": {"sourceType": "stream", "streamUrl": ")json" + host.url("/hls/index.m3u8") + R"json("},
        "ts": {"sourceType": "stream", "logVideo": true, "streamUrl": ")json" + host.url("/live.ts") + R"json("},
        "mp3": {"sourceType": "stream", "streamUrl": ")json" + host.url("/radio.mp3") + R"json("},
        "page": {"sourceType": "stream", "streamUrl": ")json" + host.url("/status") + R"json("},
        "dash": {"sourceType": "stream", "streamUrl": "http://127.0.0.1:9/x/manifest.mpd"}}})json");
    setPasswordFromTheMachine();
    Poco::JSON::Object config;
    config.set("channel", std::string("ts"));
    Poco::JSON::Array playing;
    playing.add(std::string("hls"));
    playing.add(std::string("ts"));
    playing.add(std::string("mp3"));
    config.set("playing", playing);
    Poco::JSON::Array refused;
    refused.add(std::string("dash"));
    refused.add(std::string("page"));
    config.set("refused", refused);
    const auto result = runScenario("preview", config);
    EXPECT_EQ(result->optValue<std::string>("tsElement", ""), "VIDEO");
    EXPECT_EQ(result->optValue<std::string>("hlsElement", ""), "AUDIO");
    EXPECT_EQ(result->optValue<std::string>("mp3Element", ""), "AUDIO");
    EXPECT_EQ(result->optValue<std::string>("dashText", ""), "DASH channels are logged as audio only; there is no video preview");
    const std::string pageText = result->optValue<std::string>("pageText", "");
    EXPECT_EQ(pageText.rfind("The channel's stream cannot be read: The source answered with a web page", 0), 0u) << pageText;
    EXPECT_EQ(pageText.find("an internal page"), std::string::npos) << pageText;
}
