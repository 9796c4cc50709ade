// The UDP control port on a real socket on 127.0.0.1 over the engine on the fake sound
// system: what each command does to a channel, what it logs, and the datagrams it refuses.
#include "kit/ControlEngine.h"
#include "kit/DatagramSender.h"
#include "kit/LogCapture.h"
#include "remote/UdpControlServer.h"

#include <Poco/Net/DatagramSocket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace std::chrono_literals;

namespace {

class UdpControlIT : public ::testing::Test {
protected:
    void startServer(const std::string& extraSettings = "")
    {
        control = std::make_unique<kit::ControlEngine>(extraSettings);
        server = std::make_unique<UdpControlServer>(&control->engine(), &control->settings(), &control->bus(),
                                                    control->policy(), 0);
        server->start();
        ASSERT_NE(server->boundPort(), 0);
    }

    // Sends a datagram, then a marker from this machine, and waits until the marker was
    // handled: datagrams are handled in order, so the first one is done by then.
    void send(const std::string& datagram, const std::string& from = "127.0.0.1")
    {
        kit::DatagramSender(from).send("127.0.0.1", server->boundPort(), datagram);
        kit::DatagramSender().send("127.0.0.1", server->boundPort(), "MARK " + std::to_string(++marks));
        ASSERT_TRUE(log.waitFor("Unknown UDP command: MARK " + std::to_string(marks), 1, 5s)) << datagram;
    }

    void TearDown() override
    {
        server.reset();
        control.reset();
    }

    kit::LogCapture log{{"UdpControlServer"}};
    std::unique_ptr<kit::ControlEngine> control;
    std::unique_ptr<UdpControlServer> server;
    int marks = 0;
};

TEST_F(UdpControlIT, KeywordsFollowTheChannelState)
{
    startServer();
    struct Step {
        const char* datagram;
        bool ch1Recording; // afterwards
        const char* logged; // the outcome line, or empty when none
    };
    const Step steps[] = {
        {"rec 1", true, "UDP started recording on channel: ch1"},
        {"REC 1", true, ""},
        {"TOGGLE studio", false, "UDP toggled (stopped) recording on channel: ch1"},
        {"toggle CH1", true, "UDP toggled (started) recording on channel: ch1"},
        {"STOP 1\r\n", false, "UDP stopped recording on channel: ch1"},
        {"STOP 1", false, ""},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.datagram);
        log.clear();
        send(step.datagram);
        EXPECT_EQ(control->engine().isRecording("ch1"), step.ch1Recording);
        EXPECT_EQ(log.count("Received UDP command: '"), 2u); // the step and the marker
        EXPECT_EQ(log.lines().size(), 3u + (*step.logged ? 1u : 0u)); // and the marker's warning
        if (*step.logged) {
            EXPECT_EQ(log.countExact(Poco::Message::PRIO_INFORMATION, step.logged), 1u);
        }
    }
    EXPECT_FALSE(control->engine().isRecording("ch2"));
}

TEST_F(UdpControlIT, AFailedStartLogsTheEnginesReasonAndNoSuccess)
{
    startServer();
    for (const char* datagram : {"REC 3", "TOGGLE gone"}) {
        SCOPED_TRACE(datagram);
        log.clear();
        send(datagram);
        EXPECT_FALSE(control->engine().isRecording("ch3"));
        EXPECT_EQ(log.count("started"), 0u);
        const auto failed = log.matching("UDP start failed on channel ch3: Configured input device 'Gone Card' not found",
                                         Poco::Message::PRIO_WARNING);
        EXPECT_EQ(failed.size(), 1u);
    }
}

TEST_F(UdpControlIT, RefusedAndMalformedDatagramsChangeNothing)
{
    startServer();
    // One byte more than a command may have; the same command at the limit works.
    send("REC 1" + std::string(1020, ' '));
    EXPECT_FALSE(control->engine().isRecording("ch1"));
    EXPECT_EQ(log.count("Received UDP command: 'REC 1"), 0u);
    send("REC 1" + std::string(1019, ' '));
    EXPECT_TRUE(control->engine().isRecording("ch1"));

    // Another machine's sender is dropped, and a flood of them logs one line.
    log.clear();
    for (int i = 0; i < 5; ++i)
        send("STOP 1", "127.0.0.2");
    EXPECT_TRUE(control->engine().isRecording("ch1"));
    EXPECT_EQ(log.count("Received UDP command: 'STOP"), 0u);
    EXPECT_EQ(log.count("Dropped a UDP datagram from 127.0.0.2:"), 1u);
    EXPECT_EQ(log.count("the sender is not in udpAllowedSenders"), 1u);

    // Nothing a sender writes can start a log line of its own.
    log.clear();
    send("REC 2\r\nFake line\x01");
    send("  \r\n\t ");
    send("REC");
    EXPECT_FALSE(control->engine().isRecording("ch2"));
    EXPECT_EQ(log.count("Received UDP command: 'REC 2\\r\\nFake line\\x01' from 127.0.0.1:"), 1u);
    EXPECT_EQ(log.count("Could not resolve channel for target: '2\\r\\nFake line\\x01'"), 1u);
    EXPECT_EQ(log.countExact(Poco::Message::PRIO_WARNING, "Could not resolve channel for target: ''"), 1u);
    EXPECT_EQ(log.count("Received UDP command: '"), 5u); // two steps with text, three markers
    for (const auto& line : log.lines())
        EXPECT_EQ(line.text.find_first_of("\r\n\x01"), std::string::npos) << line.text;
}

TEST_F(UdpControlIT, ListedSendersAreHeardAndBadEntriesNamed)
{
    startServer(R"("udpAllowedSenders":["127.0.0.0/30","not an address"])");
    EXPECT_EQ(log.count("udpAllowedSenders: 'not an address' is no IPv4 address or subnet"), 1u);
    EXPECT_EQ(log.count("programs on this machine and the 1 address(es) or subnet(s) of udpAllowedSenders can "
                        "start and stop recordings through port 0"),
              1u);
    send("REC 2", "127.0.0.2");
    EXPECT_TRUE(control->engine().isRecording("ch2"));
    EXPECT_EQ(log.count("Dropped a UDP datagram"), 0u);
}

TEST_F(UdpControlIT, StartAndStopAreIdempotentAndStopIsPrompt)
{
    startServer();
    const std::uint16_t port = server->boundPort();
    server->start();
    EXPECT_EQ(server->boundPort(), port);
    EXPECT_EQ(log.count("UDP Control server listening on port"), 1u);
    // The receive thread waits a second at a time; the stop must cut that wait short, not
    // sit it out.
    std::this_thread::sleep_for(100ms);
    const auto before = std::chrono::steady_clock::now();
    server->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 500ms);
    server->stop();
    EXPECT_EQ(log.count("UDP Control server stopped"), 1u);
    EXPECT_EQ(server->boundPort(), 0);
}

TEST_F(UdpControlIT, APortHeldByAnotherSocketFailsTheStartVisibly)
{
    Poco::Net::DatagramSocket holder(Poco::Net::SocketAddress("0.0.0.0", 0), false, false);
    const std::uint16_t port = holder.address().port();
    kit::ControlEngine engine;
    UdpControlServer taken(&engine.engine(), &engine.settings(), &engine.bus(), engine.policy(), port);
    taken.start();
    EXPECT_EQ(taken.boundPort(), 0);
    EXPECT_EQ(log.count("Failed to bind UDP control port " + std::to_string(port) + ": "), 1u);
    taken.stop();
    EXPECT_EQ(log.count("UDP Control server stopped"), 0u);
}

TEST_F(UdpControlIT, AFloodFromAHeardSenderLogsABoundedAmount)
{
    startServer(R"("udpAllowedSenders":["127.0.0.2"])");
    log.clear();
    kit::DatagramSender sender("127.0.0.2");
    std::size_t sent = 0;
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < until) {
        // Every kind of line a datagram can cause: received, unknown, unresolved, switched.
        for (const char* datagram : {"REC 1", "HELLO 1", "REC nosuch", "STOP 1"})
            sender.send("127.0.0.1", server->boundPort(), datagram);
        sent += 4;
        std::this_thread::sleep_for(1ms); // paced, so the socket's buffer keeps up
    }
    std::this_thread::sleep_for(1s); // the receive thread is through the backlog
    std::size_t bytes = 0;
    for (const auto& line : log.lines())
        bytes += line.text.size();
    EXPECT_GT(sent, 1000u);
    // Two windows of 20 datagrams at most (the flood may straddle one), a few lines each.
    EXPECT_LE(log.count("Received UDP command: '"), 40u);
    EXPECT_LT(bytes, 16384u) << log.lines().size() << " lines for " << sent << " datagrams";
}

TEST_F(UdpControlIT, NoRawByteOfADatagramReachesTheLog)
{
    startServer();
    log.clear();
    send("REC \xc3\xa9t\xe9\xff\x80");
    send(std::string("TOGGLE \x7f\x1b[31m\x00x", 15));
    send("\xfe\xfe 1");
    EXPECT_EQ(log.count("Received UDP command: 'REC \\xc3\\xa9t\\xe9\\xff\\x80' from 127.0.0.1:"), 1u);
    EXPECT_EQ(log.count("Could not resolve channel for target: '\\xc3\\xa9t\\xe9\\xff\\x80'"), 1u);
    EXPECT_EQ(log.count("Could not resolve channel for target: '\\x7f\\x1b[31m\\x00x'"), 1u);
    EXPECT_EQ(log.count("Unknown UDP command: \\xfe\\xfe 1"), 1u);
    for (const auto& line : log.lines()) {
        for (const char c : line.text)
            EXPECT_TRUE(c >= 0x20 && c < 0x7f) << "byte " << int(static_cast<unsigned char>(c)) << " in " << line.text;
    }
}

TEST(UdpListenerIT, AThrownValueThatIsNoStandardExceptionEndsTheThreadNotTheProcess)
{
    kit::LogCapture log{{"UdpListenerIT"}};
    std::atomic<int> calls{0};
    UdpListener listener(
        0, [&](const std::string&, const Poco::Net::SocketAddress&) {
            ++calls;
            throw 42;
        },
        Poco::Logger::get("UdpListenerIT"));
    std::string error;
    ASSERT_TRUE(listener.start(&error)) << error;
    kit::DatagramSender sender;
    sender.send("127.0.0.1", listener.boundPort(), "REC 1");
    EXPECT_TRUE(log.waitFor("UDP listener thread aborted: an exception of an unknown type", 1, 5s));
    EXPECT_EQ(log.count("UDP listener thread aborted", Poco::Message::PRIO_FATAL), 1u);
    // Nobody listens any more: later datagrams reach no handler.
    sender.send("127.0.0.1", listener.boundPort(), "REC 2");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(calls.load(), 1);
    const auto before = std::chrono::steady_clock::now();
    listener.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1500ms);
}

} // namespace
