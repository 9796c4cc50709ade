// The built program as systemd runs it: a SIGHUP reopens the log files and the recording goes
// on; the logging configuration of /etc (here VEXMORA_CONFIG_DIR) makes a missing log folder
// and survives a file it cannot write; standard error as the journal gets each line's syslog
// priority and no time; READY, the watchdog's pings and STOPPING reach the notify socket; and
// the command line answers --help and --version and refuses what it does not know.
#include "core/BuildInfo.h"
#include "kit/HttpTestClient.h"
#include "kit/LoggerInstance.h"
#include "kit/Prerequisite.h"
#include "kit/SoundCardProgram.h"
#include "kit/Wait.h"
#include "kit/WavFile.h"

#include <Poco/Net/DatagramSocket.h>
#include <Poco/URI.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <regex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A logging configuration whose root logger writes to `logFile` and to the console.
std::string fileAndConsole(const std::string& logFile)
{
    return "logging.formatters.f.class = PatternFormatter\n"
           "logging.formatters.f.pattern = %p %s: %t\n"
           "logging.channels.file.class = FileChannel\n"
           "logging.channels.file.path = " + logFile + "\n"
           "logging.channels.file.formatter = f\n"
           "logging.channels.console.class = ConsoleLogChannel\n"
           "logging.channels.both.class = SplitterChannel\n"
           "logging.channels.both.channels = file, console\n"
           "logging.loggers.root.channel = both\n"
           "logging.loggers.root.level = information\n";
}

class DebianServiceE2E : public kit::SoundCardProgram {
protected:
    std::string confDir() const { return tmp / "etc"; }
    void writeLogging(const std::string& properties) const
    {
        fs::create_directories(confDir());
        kit::writeFile(confDir() + "/vexmora-logger.properties", properties);
    }
    std::map<std::string, std::string> env() const
    {
        auto e = pulse.clientEnv();
        e["VEXMORA_CONFIG_DIR"] = confDir();
        return e;
    }
};

TEST_F(DebianServiceE2E, HangUpReopensTheLogFileAndTheRecordingGoesOnWithoutAGap)
{
    ASSERT_GE(loadStudioSource(), 0);
    kit::PipeFeeder feeder(studioFifo(), 2, 48000, kit::PipeFeeder::counter());
    kit::waitClearOfHourTop(60s);
    // The log folder does not exist: the program makes it.
    const std::string logFile = tmp / "log/vexmora-logger/logger.log";
    writeLogging(fileAndConsole(logFile));
    kit::LoggerInstance logger(root(), settings("pcm24"), {}, env());
    writeRecordingState();
    logger.start();
    ASSERT_TRUE(logger.waitReady()) << logger.output();
    ASSERT_TRUE(kit::waitUntil([&] { return segments("wav").size() == 1; }, 20s)) << logger.output();
    EXPECT_NE(kit::readFileOrEmpty(logFile).find("HTTP server listening"), std::string::npos);
    // The segment being recorded: a browser must not keep it.
    HttpTestClient web(9157);
    std::string encoded;
    Poco::URI::encode(segments("wav")[0], "&=+?#", encoded);
    const HttpReply growing = web.get("/api/audio/segment?path=" + encoded, {{"Range", "bytes=0-99"}});
    EXPECT_EQ(growing.status, 206);
    EXPECT_EQ(growing.header("Cache-Control"), "no-cache");
    EXPECT_FALSE(growing.hasHeader("ETag"));

    // logrotate moves the file, then signals.
    fs::rename(logFile, logFile + ".1");
    const auto sizeBefore = fs::file_size(segments("wav")[0]);
    logger.process().signal(SIGHUP);
    ASSERT_TRUE(kit::waitUntil([&] { return kit::readFileOrEmpty(logFile).find("SIGHUP: log files reopened") !=
                                            std::string::npos; },
                               20s))
        << logger.output();
    ASSERT_TRUE(kit::waitUntil([&] { return fs::file_size(segments("wav")[0]) >= sizeBefore + 2 * 48000 * 6; }, 20s))
        << "the recording goes on after the SIGHUP\n" << logger.output();
    EXPECT_TRUE(logger.process().running());
    EXPECT_EQ(kit::readFileOrEmpty(logFile + ".1").find("SIGHUP"), std::string::npos) << "the moved file is left";

    logger.process().signal(SIGTERM);
    ASSERT_EQ(logger.process().wait(20s), 0) << logger.output();
    EXPECT_NE(kit::readFileOrEmpty(logFile).find("Termination requested"), std::string::npos);
    const auto wavs = segments("wav");
    ASSERT_EQ(wavs.size(), 1u) << "one segment across the SIGHUP";
    const WavFile wav = WavFile::read(wavs[0]);
    ASSERT_TRUE(wav.ok) << wav.error;
    EXPECT_EQ(kit::PipeFeeder::breaksInCounterRun(wav.samples), 0)
        << kit::PipeFeeder::describeCounterBreaks(wav.samples, 2, 48000) << "\n" << feeder.whoLostFrames()
        << audioTroubleIn(logger.output());
}

// A log file that cannot be opened (its folder cannot be made: a regular file stands where it
// would be) never stops the logger: one warning, and its lines go to the console.
TEST_F(DebianServiceE2E, AnUnwritableLogFileFallsBackToTheConsole)
{
    kit::writeFile(tmp / "blocker", "a file, not a folder");
    const std::string logFile = tmp / "blocker/logger.log";
    writeLogging("logging.channels.file.class = FileChannel\n"
                 "logging.channels.file.path = " + logFile + "\n"
                 "logging.loggers.root.channel = file\n"
                 "logging.loggers.root.level = information\n");
    kit::LoggerInstance logger(root(), "", {}, env());
    logger.start();
    ASSERT_TRUE(logger.waitReady()) << logger.output();
    const auto lines = logger.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines[0].find("Log file " + logFile + " cannot be written ("), std::string::npos) << logger.output();
    EXPECT_NE(lines[0].find("its lines go to the console instead"), std::string::npos) << lines[0];
    EXPECT_EQ(kit::httpGet(9157, "/api/status").status, 200);
    logger.process().signal(SIGTERM);
    EXPECT_EQ(logger.process().wait(20s), 0) << logger.output();
}

// With standard error as the journal, every line starts with its syslog priority and has no
// time stamp (the journal stamps it); a JOURNAL_STREAM that names another file (a redirection
// of the unit's program) leaves the console's own form.
TEST_F(DebianServiceE2E, TheJournalGetsEachLinesPriorityAndNoSecondTimeStamp)
{
    const std::regex stamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)");
    for (const bool journal : {true, false}) {
        SCOPED_TRACE(journal ? "the journal" : "another file");
        const std::string runRoot = tmp / (journal ? "j" : "f");
        fs::create_directories(runRoot);
        // The output file the run writes to (LoggerInstance's first run), made now for its inode.
        const std::string output = runRoot + "/logger-1.log";
        kit::writeFile(output, "");
        struct stat st {};
        ASSERT_EQ(::stat((journal ? output : std::string(VEXMORA_TESTS_DIR)).c_str(), &st), 0);
        auto e = env();
        e["JOURNAL_STREAM"] = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
        // The UDP port taken gives an error line.
        kit::LoggerInstance logger(runRoot, R"({"udpPort": 9400, "channels": {"off": {"enabled": false}}})", {}, e);
        Poco::Net::DatagramSocket taken(Poco::Net::SocketAddress("0.0.0.0", 9400), false);
        logger.start();
        ASSERT_TRUE(logger.waitReady()) << logger.output();
        logger.process().signal(SIGTERM);
        ASSERT_EQ(logger.process().wait(20s), 0) << logger.output();
        const std::string out = logger.output();
        if (!journal) {
            EXPECT_TRUE(std::regex_search(out, stamp)) << out;
            EXPECT_NE(out.find("[Error] UdpControlServer: Failed to bind UDP control port 9400"), std::string::npos) << out;
            continue;
        }
        EXPECT_FALSE(std::regex_search(out, stamp)) << out;
        for (const std::string& line : logger.lines())
            EXPECT_TRUE(std::regex_match(line, std::regex("<[1-7]>.*"))) << line;
        EXPECT_NE(out.find(std::string("<6>Application: Vexmora Logger ") + buildinfo::version + " (" + buildinfo::buildId
                           + ") starting on port 9157..."), std::string::npos);
        EXPECT_NE(out.find("<4>Application: WebSocket control API has no token configured"), std::string::npos);
        EXPECT_NE(out.find("<3>UdpControlServer: Failed to bind UDP control port 9400"), std::string::npos) << out;
    }
}

// The notify socket of a Type=notify unit with a watchdog, as systemd hands it over.
class NotifySocket {
public:
    explicit NotifySocket(const std::string& path)
        : path(path)
    {
        fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        timeval wait {1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    }
    ~NotifySocket()
    {
        if (fd >= 0)
            ::close(fd);
    }
    bool ok() const { return bound; }
    // The next message; empty after a second without one.
    std::string next()
    {
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
    }
    // Messages until one holds `text` or the time is up; the ones read, in order.
    std::vector<std::string> until(const std::string& text, std::chrono::seconds limit)
    {
        std::vector<std::string> got;
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            const std::string message = next();
            if (message.empty())
                continue;
            got.push_back(message);
            if (message.find(text) != std::string::npos)
                break;
        }
        return got;
    }

private:
    std::string path;
    int fd = -1;
    bool bound = false;
};

TEST_F(DebianServiceE2E, ReadyAfterStartUpThenTheWatchdogIsFedUntilStopping)
{
    ASSERT_GE(loadStudioSource(), 0);
    kit::PipeFeeder feeder(studioFifo(), 2, 48000, kit::PipeFeeder::counter());
    NotifySocket notify(tmp / "notify");
    ASSERT_TRUE(notify.ok());
    auto e = env();
    e["NOTIFY_SOCKET"] = tmp / "notify";
    e["WATCHDOG_USEC"] = "2000000"; // pings every half second
    kit::LoggerInstance logger(root(), settings("pcm16"), {}, e);
    writeRecordingState();
    logger.start();
    const auto toReady = notify.until("READY=1", 20s);
    ASSERT_FALSE(toReady.empty()) << logger.output();
    EXPECT_EQ(toReady.back(), "READY=1");
    EXPECT_NE(logger.output().find("HTTP server listening"), std::string::npos) << "READY only once the port is served";
    EXPECT_TRUE(logger.process().waitForOutput("Service watchdog: fed every 500 ms", 20s)) << logger.output();
    int pings = 0;
    for (int i = 0; i < 40 && pings < 3; ++i)
        pings += notify.next() == "WATCHDOG=1";
    EXPECT_EQ(pings, 3) << logger.output();
    logger.process().signal(SIGTERM);
    const auto toStop = notify.until("STOPPING=1", 20s);
    ASSERT_FALSE(toStop.empty());
    EXPECT_EQ(toStop.back(), "STOPPING=1");
    EXPECT_EQ(logger.process().wait(20s), 0) << logger.output();
}

// A hand-edited settings.json with values the settings page refuses: each is named at start,
// in /api/status and as the channel's error, and the channel it concerns is not started in
// another format than the one asked for.
TEST_F(DebianServiceE2E, ValuesTheSettingsPageWouldRefuseAreNamedAndTheirChannelIsNotStarted)
{
    ASSERT_GE(loadStudioSource(), 0);
    kit::PipeFeeder feeder(studioFifo(), 2, 48000, kit::PipeFeeder::counter());
    kit::LoggerInstance logger(root(), R"({"archiveDir": ")" + archive() + R"(", "channels": {
        "ch1": {"deviceName": "Studio Feed A", "format": "flac"},
        "ch2": {"deviceName": "Studio Feed A", "sampleRate": "fast", "channels": 9},
        "ch3": {"deviceName": "Studio Feed A", "format": "pcm24"}}})", {}, env());
    logger.start();
    ASSERT_TRUE(logger.waitReady()) << logger.output();
    const std::string out = logger.output();
    EXPECT_NE(out.find("settings.json: channels.ch1.format: "), std::string::npos) << out;
    EXPECT_NE(out.find("-- channel ch1 is not started"), std::string::npos) << out;
    EXPECT_NE(out.find("settings.json: channels.ch2."), std::string::npos) << out;
    EXPECT_EQ(out.find("channels.ch3"), std::string::npos) << out;

    HttpTestClient web(9157);
    const auto status = web.get("/api/status").json();
    ASSERT_TRUE(status);
    ASSERT_TRUE(status->has("settingsErrors")) << web.get("/api/status").body;
    EXPECT_EQ(status->getArray("settingsErrors")->size(), 2u);
    const auto channelErrors = status->getObject("channelErrors");
    ASSERT_TRUE(channelErrors);
    EXPECT_NE(channelErrors->optValue<std::string>("ch1", "").find("settings.json: channels.ch1.format: "), std::string::npos);
    EXPECT_FALSE(channelErrors->has("ch3"));
    const HttpReply start = web.post("/api/recording/start", R"({"channelId": "ch1"})");
    EXPECT_NE(start.status, 200);
    EXPECT_NE(start.errorText().find("settings.json: channels.ch1.format"), std::string::npos) << start.body;
    ASSERT_EQ(web.post("/api/recording/start", R"({"channelId": "ch3"})").status, 200);
    ASSERT_TRUE(kit::waitUntil([&] { return segments("wav").size() == 1; }, 20s));
    EXPECT_NE(segments("wav")[0].find("/ch3/"), std::string::npos) << segments("wav")[0];
}

// Without its encoder library (here a broken libtwolame found first) an MP2 channel's start is
// refused with the loader's reason: nothing answers ok and discards the audio.
TEST_F(DebianServiceE2E, AStartWhoseEncoderCannotBeLoadedIsRefusedWithTheReason)
{
    ASSERT_GE(loadStudioSource(), 0);
    kit::PipeFeeder feeder(studioFifo(), 2, 48000, kit::PipeFeeder::counter());
    fs::create_directories(tmp / "lib");
    kit::writeFile(tmp / "lib/libtwolame.so.0", "not a library");
    auto e = env();
    e["LD_LIBRARY_PATH"] = tmp / "lib";
    kit::LoggerInstance logger(root(), settings("mp2"), {}, e);
    logger.start();
    ASSERT_TRUE(logger.waitReady()) << logger.output();
    HttpTestClient web(9157);
    const HttpReply start = web.post("/api/recording/start", R"({"channelId": "ch1"})");
    EXPECT_NE(start.status, 200) << start.body;
    EXPECT_NE(start.errorText().find("libtwolame.so.0 could not be loaded ("), std::string::npos) << start.body;
    EXPECT_NE(start.errorText().find("MP2 recording is unavailable"), std::string::npos) << start.body;
    const auto state = web.get("/api/recording/state").json();
    ASSERT_TRUE(state && state->getObject("ch1"));
    EXPECT_FALSE(state->getObject("ch1")->optValue<bool>("recording", true));
}

TEST_F(DebianServiceE2E, TheCommandLineAnswersHelpAndVersionAndRefusesTheRest)
{
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string says;
    };
    const Case cases[] = {
        {{"--help"}, 0, "--pidfile=path"},
        {{"-h"}, 0, "--version"},
        {{"--version"}, 0, std::string("vexmora-logger ") + buildinfo::version + " (" + buildinfo::buildId + ")"},
        {{"--bogus"}, 78, "Unknown option"},
        {{"/registerService"}, 78, "Unknown argument \"/registerService\": the program takes options only"},
        {{"--pidfile=" + (tmp / "pid"), "stray"}, 78, "Unknown argument \"stray\""},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args.back() : ""));
        const std::string runRoot = tmp / ("run" + std::to_string(++n));
        kit::LoggerInstance logger(runRoot, "", c.args, env());
        logger.start();
        EXPECT_EQ(logger.process().wait(20s), c.code) << logger.output();
        EXPECT_NE(logger.output().find(c.says), std::string::npos) << logger.output();
        EXPECT_EQ(logger.output().find("starting on port"), std::string::npos) << "nothing is started";
        EXPECT_FALSE(fs::exists(kit::LoggerInstance::dataFolder(runRoot) + "/settings.json"));
    }
}

} // namespace
