// The built program driven from outside, in a private network namespace: single instance,
// orderly shutdown, quick restart, control ports and bad settings.
#include "core/BuildInfo.h"
#include "kit/HttpTestClient.h"
#include "kit/LoggerInstance.h"
#include "kit/Prerequisite.h"
#include "kit/TempDir.h"
#include "kit/Wait.h"
#include "kit/WsRawClient.h"

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/DatagramSocket.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <gtest/gtest.h>

extern "C" {
#include <libavformat/version_major.h>
}

#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace std::chrono_literals;

namespace {

// Runs the real program as a child process and judges it by its exit status, its output, the files
// it leaves and its replies on the web and control ports. The fixture gives each test its own
// temporary folder and the helpers that search log lines, check their order and read their time
// stamps. A typical test starts the program, waits until it is ready, acts on it, sends SIGTERM
// and waits for the exit before it judges the closing lines. The ports are fixed, so runs within a
// test follow one another unless the clash is the point. A derived fixture runs a copy of the
// program.
class ServiceE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Some tests bind ports such as 9157 and 9400 themselves; on the host's own network they
        // would collide with whatever runs there.
        if (!kit::inPrivateNetwork())
            KIT_MISSING_PREREQUISITE("needs a private network namespace: " + kit::privateNetworkFailure());
    }

    // Index of the first line at or after `from` that contains the fragment; -1 when none.
    static int find(const std::vector<std::string>& lines, const std::string& fragment, int from = 0)
    {
        // A start index equal to the number of lines skips the loop and gives -1. expectInOrder
        // relies on this when its last match was the final line.
        for (int i = from; i < static_cast<int>(lines.size()); ++i)
            if (lines[i].find(fragment) != std::string::npos)
                return i;
        return -1;
    }

    // Milliseconds of the day in the time stamp that starts a log line.
    static long logMillis(const std::string& line)
    {
        // Skips 11 characters, the length of a date such as 2001-02-03 and one separator, to reach
        // the time. The line must be at least that long, which holds for lines found by a longer
        // fragment. The last part is read as a whole number, so it has to be written with three
        // digits: .007 is 7 ms.
        int h = 0, m = 0, sec = 0, ms = 0;
        if (std::sscanf(line.c_str() + 11, "%d:%d:%d.%d", &h, &m, &sec, &ms) != 4)
            return -1;
        // For 01:02:03.004 this is ((1 * 60 + 2) * 60 + 3) * 1000 + 4 = 3723004. The count starts
        // again at midnight, so a difference means something only between two lines of the same
        // day.
        return ((h * 60L + m) * 60 + sec) * 1000 + ms;
    }

    // Other lines may stand between the fragments. The assertion inside ends this helper at the
    // first fragment it cannot find, not the test that called it, and it is the reason the return
    // type must be void.
    static void expectInOrder(const std::vector<std::string>& lines, const std::vector<std::string>& fragments)
    {
        int at = 0;
        for (const auto& f : fragments) {
            int i = find(lines, f, at);
            ASSERT_GE(i, 0) << "missing, or out of order: \"" << f << "\"";
            // Searching on from the next line keeps one line from satisfying two fragments.
            at = i + 1;
        }
    }

    // GoogleTest builds a new fixture object for each test, so no test sees another's files. As a
    // member it also outlives the logger instances, which are locals of the test bodies.
    kit::TempDir tmp;
};

TEST_F(ServiceE2E, SecondInstanceIsRefusedWhileTheFirstServes)
{
    // The two instances get different root folders, so they clash over the ports and not over
    // shared data.
    kit::LoggerInstance first(tmp / "a");
    first.start();
    ASSERT_TRUE(first.waitReady()) << first.output();

    kit::LoggerInstance second(tmp / "b");
    second.start();
    // Exit status 69 is what this test and the next expect when the web port cannot be bound.
    EXPECT_EQ(second.process().wait(10s), 69);
    EXPECT_NE(second.output().find("Cannot bind port 9157: "), std::string::npos) << second.output();
    EXPECT_NE(second.output().find("another program holds port 9157"), std::string::npos) << second.output();
    // The refused instance has to give up before it writes any settings of its own.
    EXPECT_FALSE(kit::fileExists(kit::LoggerInstance::dataFolder(tmp / "b") + "/settings.json"));

    EXPECT_EQ(kit::httpGet(9157, "/").status, 200);
    EXPECT_TRUE(first.process().running());
}

// The message names the port and blames no one in particular: any program may hold it.
TEST_F(ServiceE2E, APortHeldByAnyProgramIsNamedAsSuch)
{
    // The constructor binds and listens at once, and the socket lives until the test ends, so the
    // port stays taken for the whole run.
    Poco::Net::ServerSocket other(Poco::Net::SocketAddress("0.0.0.0", 9157));
    kit::LoggerInstance run(tmp.path());
    run.start();
    EXPECT_EQ(run.process().wait(10s), 69);
    EXPECT_NE(run.output().find("Cannot bind port 9157: "), std::string::npos) << run.output();
    EXPECT_NE(run.output().find("-- another program holds port 9157 (another Vexmora Logger, or any other program)"),
              std::string::npos)
        << run.output();
}

TEST_F(ServiceE2E, TerminationSignalsShutDownInOrder)
{
    // Each signal gets a folder of its own, for example s15 for SIGTERM on Linux, so every run
    // starts without the files of the one before.
    for (int sig : {SIGTERM, SIGINT, SIGQUIT}) {
        SCOPED_TRACE(strsignal(sig));
        kit::LoggerInstance run(tmp / ("s" + std::to_string(sig)));
        run.start();
        ASSERT_TRUE(run.waitReady()) << run.output();
        run.process().signal(sig);
        // A fatal check, because a program still alive here would hold the ports and make the next
        // signal's run fail for the wrong reason.
        ASSERT_EQ(run.process().wait(20s), 0) << run.output();
        // The order matters: both network servers are told to stop, then their workers are
        // awaited, and only then does the audio engine go, so no request handler is left running
        // when it stops. The alarm notifier is the last to end. Reading the lines after the exit
        // makes sure the closing ones are there.
        expectInOrder(run.lines(), {
                                       std::string("Vexmora Logger 35.1103 (") + buildinfo::buildId
                                           + ") starting on port 9157...",
                                       "Alarm notifier worker started",
                                       "UDP Control server listening on port 9263",
                                       "UDP control has no password: programs on this machine can start and stop "
                                       "recordings through port 9263; datagrams from other machines are dropped.",
                                       "HTTP server listening on all interfaces, port 9157 -- local UI: http://localhost:9157",
                                       "WebSocket control API listening on all interfaces, port 9264",
                                       "WebSocket control API has no token configured: only programs on this machine",
                                       "Termination requested. Shutting down...",
                                       "Stopping WebSocket control API...",
                                       "Stopping HTTP server...",
                                       "Waiting for WebSocket workers to finish...",
                                       "Waiting for HTTP workers to finish...",
                                       "Stopping audio engine...",
                                       "Stopping retention worker...",
                                       "Stopping UDP control server...",
                                       "UDP Control server stopped",
                                       "Stopping alarm notifier...",
                                       "Alarm notifier worker stopped",
                                   });
        EXPECT_EQ(run.output().find("shutdown step"), std::string::npos) << run.output();
    }
}

TEST_F(ServiceE2E, TerminationEndsOpenEventStreamsAtOnce)
{
    kit::LoggerInstance run(tmp.path(), R"({"channels": {"off": {"enabled": false}}})");
    run.start();
    ASSERT_TRUE(run.waitReady()) << run.output();
    HttpTestClient client(9157);
    HttpTestRequest request;
    request.target = "/api/events/stream";
    std::vector<std::unique_ptr<HttpStreamReader>> streams;
    for (int i = 0; i < 3; ++i) {
        streams.push_back(std::make_unique<HttpStreamReader>(client, request));
        // Seeing the first text of each stream proves that its handler is running before the
        // signal is sent. Without this wait the stop could come before there was any stream to
        // end.
        ASSERT_TRUE(streams.back()->waitFor("retry: 3000", 5s));
    }
    run.process().signal(SIGTERM);
    for (auto& stream : streams)
        EXPECT_TRUE(stream->waitForClose(5s));
    ASSERT_EQ(run.process().wait(20s), 0) << run.output();
    // The pools are joined as soon as the closed bus wakes the stream handlers, not after
    // their 1.5 s poll: the log's own time stamps show it.
    const auto lines = run.lines();
    const int from = find(lines, "Termination requested. Shutting down...");
    const int to = find(lines, "Stopping audio engine...");
    // A line that was not found gives -1, so both indexes are checked before they are used on the
    // vector.
    ASSERT_GE(from, 0);
    ASSERT_GT(to, from);
    // A handler that noticed the stop only at its next poll could take up to 1.5 s, so the limit
    // lies below that.
    EXPECT_LT(logMillis(lines[to]) - logMillis(lines[from]), 1000) << run.output();
}

// Busy web clients, idle kept-alive connections and WebSocket sessions are all ended when the
// stop begins: nothing waits out a network time-out (the 10 s of the web port's threads), as
// the log's own time stamps show.
TEST_F(ServiceE2E, TerminationEndsBusyAndIdleConnectionsAndWebSocketSessionsAtOnce)
{
    kit::LoggerInstance run(tmp.path(), R"({"channels": {"off": {"enabled": false}}})");
    run.start();
    ASSERT_TRUE(run.waitReady()) << run.output();
    ASSERT_TRUE(run.process().waitForOutput("WebSocket control API listening", 20s));

    // Shared with the client threads: going tells them when to finish, and answered counts their
    // complete replies.
    std::atomic<bool> going{true};
    std::atomic<int> answered{0};
    std::vector<std::thread> busy;
    for (int i = 0; i < 8; ++i)
        busy.emplace_back([&] {
            // The inner loop sends request after request on one session. When the stopping server
            // breaks it, the exception leads back here and a new session is tried, until going is
            // cleared.
            while (going) {
                try {
                    Poco::Net::HTTPClientSession session("127.0.0.1", 9157);
                    // Longer than the 20 s the program gets to exit, so a client's own time-out
                    // does not end a connection that the server should have ended.
                    session.setTimeout(Poco::Timespan(30, 0));
                    while (going) {
                        Poco::Net::HTTPRequest req(Poco::Net::HTTPRequest::HTTP_GET, "/api/status",
                                                   Poco::Net::HTTPMessage::HTTP_1_1);
                        req.setKeepAlive(true);
                        session.sendRequest(req);
                        Poco::Net::HTTPResponse resp;
                        // Reads the body to its end, or up to 1 << 20 = 1048576 bytes, so that a
                        // reply counts only once it has been taken in.
                        session.receiveResponse(resp).ignore(1 << 20);
                        ++answered;
                    }
                } catch (const std::exception&) {
                    // The short pause keeps a client from spinning while the port refuses
                    // connections.
                    std::this_thread::sleep_for(20ms);
                }
            }
        });
    std::vector<std::unique_ptr<Poco::Net::HTTPClientSession>> idle;
    for (int i = 0; i < 4; ++i) {
        auto s = std::make_unique<Poco::Net::HTTPClientSession>("127.0.0.1", 9157);
        Poco::Net::HTTPRequest req(Poco::Net::HTTPRequest::HTTP_GET, "/api/me", Poco::Net::HTTPMessage::HTTP_1_1);
        s->sendRequest(req);
        Poco::Net::HTTPResponse resp;
        s->receiveResponse(resp).ignore(1 << 20);
        // The session must stay alive in the vector, because its destructor would close the socket
        // from the client's side and leave the server nothing to end.
        idle.push_back(std::move(s));
    }
    std::vector<std::unique_ptr<kit::WsRawClient>> sessions;
    for (int i = 0; i < 3; ++i) {
        sessions.push_back(std::make_unique<kit::WsRawClient>(9264));
        // Status 101 means the connection has switched to the WebSocket protocol, so a real
        // session is open when the signal comes.
        ASSERT_EQ(sessions.back()->upgrade(), 101);
    }
    // Over 200 replies show that the clients are well under way, so the signal meets a busy server
    // and not one still warming up.
    ASSERT_TRUE(kit::waitUntil([&] { return answered > 200; }, 20s));

    run.process().signal(SIGTERM);
    // Opcode 1 is a text frame. Anything else is accepted, since a session may end with a close
    // frame or just with the connection.
    for (auto& session : sessions)
        EXPECT_NE(session->receive(20s).opcode, 1) << "the session ends (a close frame, or the connection)";
    for (auto& s : idle) {
        // The server closed the kept-alive connection: the next read ends at once.
        char byte = 0;
        // A read returns 0 once the peer has closed; a positive count would mean that the server
        // had sent more data.
        EXPECT_LE(s->socket().receiveBytes(&byte, 1), 0);
    }
    ASSERT_EQ(run.process().wait(20s), 0) << run.output();
    // Cleared only after the exit, so the clients keep asking all through the shutdown and its
    // time is measured under load.
    going = false;
    for (auto& t : busy)
        t.join();
    const auto lines = run.lines();
    const int from = find(lines, "Termination requested. Shutting down...");
    const int to = find(lines, "Stopping audio engine...");
    ASSERT_GE(from, 0);
    ASSERT_GT(to, from);
    EXPECT_LT(logMillis(lines[to]) - logMillis(lines[from]), 2000) << run.output();
}

TEST_F(ServiceE2E, ImmediateRestartBindsAgainAfterOpenConnections)
{
    kit::LoggerInstance run(tmp.path());
    run.start();
    ASSERT_TRUE(run.waitReady()) << run.output();
    // Idle keep-alive connections that the shutdown aborts from the server side.
    std::vector<std::unique_ptr<Poco::Net::HTTPClientSession>> sessions;
    for (int i = 0; i < 4; ++i) {
        auto s = std::make_unique<Poco::Net::HTTPClientSession>("127.0.0.1", 9157);
        Poco::Net::HTTPRequest req(Poco::Net::HTTPRequest::HTTP_GET, "/", Poco::Net::HTTPMessage::HTTP_1_1);
        req.setKeepAlive(true);
        s->sendRequest(req);
        Poco::Net::HTTPResponse resp;
        s->receiveResponse(resp).ignore(1 << 20);
        // The sessions stay in scope until the test ends, so the client objects are still there
        // when the second run binds the port.
        sessions.push_back(std::move(s));
    }
    run.process().signal(SIGTERM);
    ASSERT_EQ(run.process().wait(20s), 0);

    // The same instance starts again at once, on the same port and folder, with no pause for old
    // connections to fade away.
    run.start();
    ASSERT_TRUE(run.waitReady()) << run.output();
    EXPECT_EQ(run.output().find("Cannot bind port"), std::string::npos);
    EXPECT_EQ(kit::httpGet(9157, "/").status, 200);
    run.process().signal(SIGTERM);
    EXPECT_EQ(run.process().wait(20s), 0);
}

TEST_F(ServiceE2E, WebSocketPortThatCannotBeBoundIsSkipped)
{
    // The settings file gives the WebSocket server the web port. The settings API refuses that
    // value in a post, but a file can still hold it, and the program must then go on without that
    // server.
    kit::LoggerInstance run(tmp.path(), R"({"wsPort": 9157, "udpEnabled": false, "controlApiToken": "t"})");
    run.start();
    ASSERT_TRUE(run.process().waitForOutput("continuing without it", 20s)) << run.output();
    EXPECT_NE(run.output().find("WebSocket control API could not bind port 9157: "), std::string::npos);
    EXPECT_NE(run.output().find("UDP control disabled by configuration"), std::string::npos);
    // A token is set, so no warning about open access may appear.
    EXPECT_EQ(run.output().find("UNAUTHENTICATED"), std::string::npos);
    EXPECT_EQ(kit::httpGet(9157, "/").status, 200);
    run.process().signal(SIGTERM);
    ASSERT_EQ(run.process().wait(20s), 0);
    // The output is taken after the exit, when no more lines can follow, so a missing line is
    // really missing. Servers that were not started must not be reported as stopping.
    const std::string out = run.output();
    EXPECT_EQ(out.find("Stopping WebSocket control API..."), std::string::npos);
    EXPECT_EQ(out.find("Waiting for WebSocket workers"), std::string::npos);
    EXPECT_EQ(out.find("Stopping UDP control server..."), std::string::npos);
}

TEST_F(ServiceE2E, ControlPortsFollowTheSettings)
{
    // A UDP port already taken: the server logs it and the service goes on.
    Poco::Net::DatagramSocket taken(Poco::Net::SocketAddress("0.0.0.0", 9400), false);
    // The socket above holds 9400 for the whole run, while the WebSocket server is switched off,
    // so the web port is the only one left to serve.
    kit::LoggerInstance run(tmp.path(), R"({"udpPort": 9400, "wsEnabled": false})");
    run.start();
    ASSERT_TRUE(run.waitReady()) << run.output();
    const auto lines = run.lines();
    EXPECT_GE(find(lines, "Failed to bind UDP control port 9400: "), 0) << run.output();
    // A port it does not hold lets nothing in, so no warning says it does.
    EXPECT_LT(find(lines, "UDP control has no password"), 0) << run.output();
    EXPECT_GE(find(lines, "WebSocket control API disabled by configuration"), 0);
    run.process().signal(SIGTERM);
    EXPECT_EQ(run.process().wait(20s), 0);
}

TEST_F(ServiceE2E, TokenWarningFollowsTheListeningLine)
{
    // The token is three blanks, not an empty text, and must still count as no token.
    kit::LoggerInstance run(tmp.path(), R"({"controlApiToken": "   "})");
    run.start();
    // Waits for the later of the two lines, so that the copy taken next holds both.
    ASSERT_TRUE(run.process().waitForOutput("no token configured", 20s)) << run.output();
    const auto lines = run.lines();
    int listening = find(lines, "WebSocket control API listening on all interfaces, port 9264");
    ASSERT_GE(listening, 0);
    // The warning must be the very next line, with nothing in between, so that a reader of the log
    // connects it with the port just named.
    EXPECT_EQ(find(lines, "WebSocket control API has no token configured: only programs on this machine can connect "
                          "on port 9264. Set controlApiToken under Configuration > System to let other machines in."),
              listening + 1);
}

TEST_F(ServiceE2E, BrokenSettingsFileStartsOnDefaultsAndIsKept)
{
    // The text breaks off after the colon, so it cannot be parsed as JSON.
    kit::LoggerInstance run(tmp.path(), "{\"udpPort\": ");
    run.start();
    ASSERT_TRUE(run.waitReady()) << run.output();
    EXPECT_NE(run.output().find("settings.json is malformed, using defaults: "), std::string::npos);
    // The broken text must survive unchanged under the new name, so that whoever wrote it can
    // still recover the settings.
    EXPECT_EQ(kit::readFile(kit::LoggerInstance::dataFolder(tmp.path()) + "/settings.json.corrupt"), "{\"udpPort\": ");
    // The file was about to name a UDP port, so listening on 9263 shows that the default was used.
    EXPECT_NE(run.output().find("UDP Control server listening on port 9263"), std::string::npos);
}

TEST_F(ServiceE2E, PidFileNamesTheProcess)
{
    const std::string pidFile = tmp / "logger.pid";
    kit::LoggerInstance run(tmp.path(), "", {"--pidfile=" + pidFile});
    run.start();
    ASSERT_TRUE(run.waitReady()) << run.output();
    // The conversion stops at the first character that is not a digit, so a line end after the
    // number does no harm; an empty file would throw and fail the test.
    EXPECT_EQ(std::stoi(kit::readFile(pidFile)), run.process().pid());
    run.process().signal(SIGTERM);
    EXPECT_EQ(run.process().wait(20s), 0);
}

// libav is loaded only when a channel needs it: a machine where it cannot be loaded (here a
// broken libavformat found first) still serves and records, and an RTSP channel names what is
// missing instead of the program failing to start.
TEST_F(ServiceE2E, AnRtspChannelNamesALibavThatCannotBeLoadedAndTheRestRuns)
{
    // The number comes from the headers this test is built with: major version 59 would give
    // libavformat.so.59. The program must be built against the same major version, or it would
    // look for another name.
    const std::string soname = "libavformat.so." + std::to_string(LIBAVFORMAT_VERSION_MAJOR);
    std::filesystem::create_directories(tmp / "lib");
    // A plain text file under the library's name: the dynamic loader finds it but cannot load it.
    std::ofstream(tmp / ("lib/" + soname)) << "not a library";
    const std::string settings = R"({"channels": [{"id": "cam", "sourceType": "stream", "format": "pcm16",
        "streamUrl": "rtsp://127.0.0.1:8554/live", "recordingPath": ")" + (tmp / "archive") + R"("}]})";
    // The loader searches LD_LIBRARY_PATH before the system folders, so the broken file hides an
    // installed library. The variable is set for this child process only.
    kit::LoggerInstance run(tmp.path(), settings, {}, {{"LD_LIBRARY_PATH", tmp / "lib"}});
    run.start();
    ASSERT_TRUE(run.waitReady()) << run.output();
    // The fragment stops at the opening bracket, because the loader's own reason follows there and
    // its wording differs between systems.
    EXPECT_TRUE(run.process().waitForOutput("Channel cam could not be opened: Failed to start the stream decoder for: "
                                            "rtsp://127.0.0.1:8554/live: " + soname + " could not be loaded (",
                                            30s))
        << run.output();
    EXPECT_EQ(kit::httpGet(9157, "/api/status").status, 200);
    run.process().signal(SIGTERM);
    EXPECT_EQ(run.process().wait(20s), 0);
}

} // namespace

namespace {

// The optional configuration file is looked up beside the program, so these runs use a
// copy of the program in a folder of their own.
class ServiceConfigFileE2E : public ServiceE2E {
protected:
    // Returns the path of the copy. Copying fails with an exception if the target already exists,
    // so a test calls this once. Configuration files must be written into the same bin folder
    // before the program starts.
    std::string copyProgram()
    {
        std::filesystem::create_directories(tmp / "bin");
        const std::string copy = tmp / "bin/vexmora-logger";
        std::filesystem::copy_file(kit::loggerBinary(), copy);
        return copy;
    }
};

TEST_F(ServiceConfigFileE2E, PropertiesFileConfiguresTheLogChannels)
{
    const std::string program = copyProgram();
    // Sends the root logger to a file, so this file and not the console should receive the
    // program's messages.
    kit::writeFile(tmp / "bin/vexmora-logger.properties",
                   "logging.channels.f.class = FileChannel\n"
                   "logging.channels.f.path = " + (tmp / "service.log") + "\n"
                   "logging.loggers.root.channel = f\n"
                   "logging.loggers.root.level = information\n");
    kit::Process run(program, {}, {{"ProgramData", tmp.path()}, {"VEXMORA_CONFIG_DIR", tmp.path()}}, tmp / "console.txt");
    // Polls for at most 200 * 50 ms = 10 s. The file is watched because the console output is
    // expected to stay empty of these messages.
    for (int i = 0; i < 200 && !kit::fileExists(tmp / "service.log"); ++i)
        std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(kit::fileExists(tmp / "service.log"));
    // The file exists before it holds the awaited line, so it is read afresh on each turn. Once
    // the HTTP line is there, the earlier starting line checked next is there too.
    for (int i = 0; i < 200 && kit::readFile(tmp / "service.log").find("HTTP server listening") == std::string::npos; ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_NE(kit::readFile(tmp / "service.log").find(std::string("Vexmora Logger 35.1103 (") + buildinfo::buildId
                                                      + ") starting on port 9157..."),
              std::string::npos);
    EXPECT_EQ(run.output().find("starting on port"), std::string::npos) << "nothing on the console";
    run.signal(SIGTERM);
    EXPECT_EQ(run.wait(20s), 0);
}

TEST_F(ServiceConfigFileE2E, BrokenConfigurationFileGivesAWarningAndANormalStart)
{
    const std::string program = copyProgram();
    // Neither element is closed, so the XML parser must reject the file.
    kit::writeFile(tmp / "bin/vexmora-logger.xml", "<config><unclosed>");
    kit::Process run(program, {}, {{"ProgramData", tmp.path()}, {"VEXMORA_CONFIG_DIR", tmp.path()}}, tmp / "console.txt");
    // Waiting for the web server's line proves the normal start, and the warning from loading the
    // configuration is looked for afterwards in the same console output.
    ASSERT_TRUE(run.waitForOutput("HTTP server listening", 20s)) << run.output();
    EXPECT_NE(run.output().find("loadConfiguration() failed, continuing with defaults: "), std::string::npos)
        << run.output();
    run.signal(SIGTERM);
    EXPECT_EQ(run.wait(20s), 0);
}

} // namespace
