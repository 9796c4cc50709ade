// The udp and rtp ingest on real sockets in the suite's private network: batches, the
// no-data and non-TS texts, the reopen timeline, RTP loss, refused binds and joins, the
// separation of groups and senders, and the tone from ffmpeg through the reader to libVLC.
#include "ReaderHelpers.h"
#include "kit/DatagramSender.h"
#include "kit/LogCapture.h"
#include "kit/Prerequisite.h"
#include "kit/Priority.h"
#include "kit/Process.h"
#include "kit/TempDir.h"
#include "kit/TsFixture.h"
#include "streams/DatagramReceiver.h"
#include "streams/StreamAddress.h"

#include <Poco/Message.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace {

using Poco::Message;

// Sends datagrams to a StreamReader, or in the first test to a bare DatagramReceiver, and judges
// it by the bytes it delivers, its problem text and its log lines. UDP keeps nothing for a socket
// that is not open yet, so the tests with hand-made datagrams either wait for the "Receiving" log
// line before sending or send again until the effect shows. A LogCapture therefore has to exist
// before start(). The ports are fixed and one test changes the multicast route, which is why SetUp
// insists on a private network.
class DatagramReaderIT : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!kit::inPrivateNetwork())
            KIT_MISSING_PREREQUISITE("needs a private network namespace: " + kit::privateNetworkFailure());
    }
};

// The PIDs of the transport-stream packets in the chunks popped from a subscriber.
std::set<int> pidsOf(StreamFifo& fifo, std::chrono::milliseconds during)
{
    std::set<int> pids;
    const auto end = std::chrono::steady_clock::now() + during;
    // Reads for the whole period even after packets were found, so that a foreign PID arriving
    // late is still caught.
    while (std::chrono::steady_clock::now() < end) {
        const StreamChunk chunk = fifo.popChunk(50);
        // A missing chunk only means nothing came in this wait, and the loop goes on.
        for (size_t at = 0; chunk && at + 188 <= chunk->size(); at += 188) {
            EXPECT_EQ((*chunk)[at], 0x47) << "a chunk holds whole packets";
            // The PID is 13 bits: the low five of byte 1, then byte 2. Bytes 0x41 0x01 give 0x101,
            // the upper three flag bits being masked off.
            pids.insert(((*chunk)[at + 1] & 0x1F) << 8 | (*chunk)[at + 2]);
        }
    }
    return pids;
}

// Seven packets of one PID.
std::string packetsOfPid(int pid)
{
    std::string packets = kit::tsPackets(7);
    for (size_t at = 0; at < packets.size(); at += 188) {
        // Overwrites the whole byte, so the three flag bits above the PID become 0 for any PID up
        // to 0x1FFF.
        packets[at + 1] = static_cast<char>(pid >> 8);
        packets[at + 2] = static_cast<char>(pid & 0xFF);
    }
    return packets;
}

TEST_F(DatagramReaderIT, BatchesEndAt256DatagramsOr32KiBOfPayload)
{
    DatagramReceiver receiver;
    receiver.open(parseStreamAddress("udp://@127.0.0.1:1301"));
    EXPECT_EQ(receiver.description, "unicast 127.0.0.1, port 1301");
    EXPECT_EQ(receiver.localPort, 1301);
    EXPECT_GE(receiver.receiveBufferBytes, 1048576);
    kit::DatagramSender sender;
    // At 100 bytes each, 256 datagrams make 25600 bytes, below 32768, so only the count can end
    // the first batch. The second returns with the 44 left over instead of waiting for more.
    const std::string small = kit::tsPackets(1).substr(0, 100);
    for (int i = 0; i < 300; ++i)
        sender.send("127.0.0.1", 1301, small);
    StreamChunk first = receiver.receiveBatch(500ms);
    StreamChunk second = receiver.receiveBatch(500ms);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->size(), 256u * 100);
    EXPECT_EQ(second->size(), 44u * 100);

    // 24 datagrams make 31584 bytes and 25 make 32900. The limit is checked after a datagram is
    // added, so a batch can exceed it by part of one datagram.
    for (int i = 0; i < 30; ++i)
        sender.send("127.0.0.1", 1301, kit::tsPackets(7));
    first = receiver.receiveBatch(500ms);
    second = receiver.receiveBatch(500ms);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->size(), 25u * 1316); // the first batch past 32768 bytes
    EXPECT_EQ(second->size(), 5u * 1316);

    const auto waitStart = std::chrono::steady_clock::now();
    // An empty socket gives a null chunk, and only after the full wait. The 10 ms of slack below
    // allows for timer rounding.
    EXPECT_EQ(receiver.receiveBatch(200ms), nullptr);
    EXPECT_GE(std::chrono::steady_clock::now() - waitStart, 190ms);
}

TEST_F(DatagramReaderIT, SilenceShowsTheHintOnceAndReopensTheSocketUntilDataComes)
{
    const std::string url = "udp://@127.0.0.1:1302";
    kit::LogCapture log({"StreamReader.quiet"});
    StreamReader reader("quiet", parseStreamAddress(url), datagramTimings());
    ASSERT_TRUE(reader.start());
    const std::string hint = "No data on " + url + " for 0.3 s. Check that the source is sending, the multicast route "
                             "and IGMP snooping, and the network interface (?iface=<local IP>).";
    // Waiting for the third open puts two silent periods behind the reader, so the single warning
    // counted below shows that reopening does not repeat the hint.
    ASSERT_TRUE(log.waitFor("Receiving unicast 127.0.0.1, port 1302 for " + url, 3, 5s));
    EXPECT_EQ(problemOf(reader), hint);
    EXPECT_EQ(log.countExact(Message::PRIO_WARNING, hint), 1u);

    // Reopened 0.9 s after each open, after a pause of 0.1 s; the hint is not repeated.
    const auto opens = log.matching("Receiving unicast 127.0.0.1, port 1302");
    // Each open is compared with the one before it. 0.9 s plus the 0.1 s pause should give about 1
    // s, and the upper bound leaves room for a busy machine.
    for (size_t i = 1; i < opens.size(); ++i) {
        const auto gap = opens[i].at - opens[i - 1].at;
        EXPECT_GE(gap, 950ms) << "open " << i;
        EXPECT_LT(gap, 1500ms) << "open " << i;
    }

    kit::DatagramSender sender;
    // One datagram is enough, since the third open was logged only just before and its socket
    // stays open for 0.9 s.
    sender.send("127.0.0.1", 1302, kit::tsPackets(7));
    ASSERT_TRUE(eventually([&] { return problemOf(reader).empty(); }, 20s));
    EXPECT_EQ(log.count("Source delivering again: " + url), 1u);
    EXPECT_EQ(readMain(reader, 1316, 2s), kit::tsPackets(7));
}

TEST_F(DatagramReaderIT, DatagramsWithoutTransportStreamNameTheirPayloadType)
{
    struct Case {
        const char* name;
        std::string datagram;
        int payloadType;
    };
    kit::RtpDatagram bareAudio;
    bareAudio.payloadType = 96;
    bareAudio.payload = std::string(160, '\x55');
    const Case cases[] = {
        {"RTP of bare audio", bareAudio.bytes(), 96},
        {"short datagrams that are not RTP", "hello", -1},
    };
    // Each case gets its own port, so a datagram sent for one cannot reach the reader of the
    // other.
    uint16_t port = 1303;
    for (const Case& c : cases) {
        const std::string url = "rtp://@127.0.0.1:" + std::to_string(port);
        StreamReader reader("nonts", parseStreamAddress(url), datagramTimings());
        ASSERT_TRUE(reader.start());
        kit::DatagramSender sender;
        // The number is put in as it is, so datagrams that are not RTP are reported with payload
        // type -1.
        const std::string wanted = "Datagrams arrive on " + url + " but carry no MPEG-TS (RTP payload type "
            + std::to_string(c.payloadType)
            + "). An RTSP source needs rtsp://; an RTP stream of bare audio or video is not supported.";
        // The datagram is sent again on each poll because nothing here waits for the socket to be
        // open, and one sent too early is lost.
        EXPECT_TRUE(eventually(
            [&] {
                sender.send("127.0.0.1", port, c.datagram);
                return problemOf(reader) == wanted;
            },
            3s))
            << c.name << ": " << problemOf(reader);
        // Refused datagrams must not reach the FIFO, where they would be taken for transport
        // stream.
        EXPECT_EQ(reader.mainFifo().bufferedBytes(), 0u) << c.name;
        ++port;
    }
}

TEST_F(DatagramReaderIT, RtpPayloadsArriveWithoutHeadersAndLossIsLoggedOnly)
{
    const std::string url = "rtp://@127.0.0.1:1305";
    kit::LogCapture log({"StreamReader.rtp"});
    StreamReader reader("rtp", parseStreamAddress(url), datagramTimings());
    ASSERT_TRUE(reader.start());
    ASSERT_TRUE(log.waitFor("Receiving unicast 127.0.0.1, port 1305", 1, 20s));
    kit::DatagramSender sender;
    std::string sent;
    for (uint16_t sequence : {1, 2, 5, 3, 6}) { // 3 and 4 are lost at 5; 3 comes late
        kit::RtpDatagram d;
        d.sequence = sequence;
        // One CSRC makes the header 16 bytes, so stripping a fixed 12 would leave 4 stray bytes
        // before each payload.
        d.csrcCount = 1;
        d.payload = kit::tsPackets(7, static_cast<uint8_t>(sequence));
        sender.send("127.0.0.1", 1305, d.bytes());
        // Collected in the order of sending, not of sequence: the late 3 is expected after 5,
        // neither dropped nor moved back.
        sent += d.payload;
    }
    EXPECT_EQ(readMain(reader, sent.size(), 2s), sent);
    EXPECT_EQ(problemOf(reader), "") << "loss is no problem text";
    const std::string loss = "2 RTP packet(s) lost on " + url + " in the last minute -- the recording has gaps there";
    // The late 3 does not lower the count, so the report still says 2.
    EXPECT_TRUE(log.waitFor(loss, 1, 20s));
    std::this_thread::sleep_for(700ms); // another report interval: nothing new is lost
    EXPECT_EQ(log.count("RTP packet(s) lost"), 1u);
}

TEST_F(DatagramReaderIT, ASecondUnicastChannelOnAPortRetriesItsBind)
{
    const std::string url = "udp://@127.0.0.1:1306";
    kit::LogCapture log({"StreamReader.first", "StreamReader.second"});
    StreamReader first("first", parseStreamAddress(url), datagramTimings());
    ASSERT_TRUE(first.start());
    ASSERT_TRUE(log.waitFor("Receiving unicast", 1, 20s));
    StreamReader second("second", parseStreamAddress(url), datagramTimings());
    ASSERT_TRUE(second.start());
    // The first reader holds the port, so the second's bind fails. start() still returned true:
    // the refusal shows only in the problem text while the reader keeps trying.
    ASSERT_TRUE(eventually([&] { return !problemOf(second).empty(); }, 20s));
    EXPECT_EQ(problemOf(second), "Cannot receive " + url + ": Net Exception: Address already in use: 127.0.0.1:1306 (retrying)");

    kit::DatagramSender sender;
    sender.send("127.0.0.1", 1306, kit::tsPackets(7));
    // The first reader must go on receiving while the second is being refused.
    EXPECT_EQ(readMain(first, 1316, 2s).size(), 1316u);
    // The first one lets go: the second binds on its next attempt.
    first.stop();
    // The capture covers both readers and the first logged its line long ago, so the second line
    // comes from the second reader.
    ASSERT_TRUE(log.waitFor("Receiving unicast", 2, 20s));
    // A new datagram is needed, as the earlier one went to the first reader.
    sender.send("127.0.0.1", 1306, kit::tsPackets(7));
    EXPECT_EQ(readMain(second, 1316, 2s).size(), 1316u);
    EXPECT_TRUE(eventually([&] { return problemOf(second).empty(); }, 20s));
}

TEST_F(DatagramReaderIT, GroupsOnOnePortGetOnlyTheirOwnDatagrams)
{
    // Two readers share a group and a third has another group on the same port. Unlike the unicast
    // bind in the test before, these must all succeed.
    StreamReader groupA("a", parseStreamAddress("udp://@239.1.1.1:1234"), datagramTimings());
    StreamReader groupAToo("a2", parseStreamAddress("udp://@239.1.1.1:1234"), datagramTimings());
    StreamReader groupB("b", parseStreamAddress("udp://@239.1.1.2:1234"), datagramTimings());
    kit::LogCapture log({"StreamReader.a", "StreamReader.a2", "StreamReader.b"});
    for (StreamReader* r : {&groupA, &groupAToo, &groupB})
        ASSERT_TRUE(r->start());
    ASSERT_TRUE(log.waitFor("Receiving multicast", 3, 20s));
    EXPECT_EQ(log.count("Receiving multicast 239.1.1.1:1234 on the default interface for udp://@239.1.1.1:1234"), 2u);
    // Subscribed before the sending starts, so that the FIFOs see it from the first round.
    auto a = groupA.addSubscriber();
    auto a2 = groupAToo.addSubscriber();
    auto b = groupB.addSubscriber();

    kit::DatagramSender sender;
    // Each destination has its own PID, so a datagram that strays to the wrong reader shows up in
    // that reader's set. No ASSERT may stand between here and the join: returning with the thread
    // still joinable would end the program.
    std::thread send([&] {
        for (int i = 0; i < 20; ++i) {
            sender.send("239.1.1.1", 1234, packetsOfPid(0x101));
            sender.send("239.1.1.2", 1234, packetsOfPid(0x102));
            sender.send("127.0.0.1", 1234, packetsOfPid(0x103)); // unicast to the same port
            std::this_thread::sleep_for(20ms);
        }
    });
    // 20 rounds of 20 ms take about 400 ms, so 600 ms cover them all. The other two FIFOs fill
    // meanwhile and need only a short time to be emptied.
    const std::set<int> seenA = pidsOf(*a, 600ms);
    const std::set<int> seenA2 = pidsOf(*a2, 100ms);
    const std::set<int> seenB = pidsOf(*b, 100ms);
    send.join();
    EXPECT_EQ(seenA, std::set<int>{0x101});
    EXPECT_EQ(seenA2, std::set<int>{0x101});
    EXPECT_EQ(seenB, std::set<int>{0x102});
}

TEST_F(DatagramReaderIT, SourceSpecificGroupsTakeOnlyTheirSender)
{
    // The address before the @ is the one permitted sender and the one after it the group.
    const std::string url = "udp://127.0.0.2@232.1.1.1:1234?iface=127.0.0.1";
    kit::LogCapture log({"StreamReader.ssm"});
    StreamReader reader("ssm", parseStreamAddress(url), datagramTimings());
    ASSERT_TRUE(reader.start());
    ASSERT_TRUE(log.waitFor("Receiving multicast 232.1.1.1:1234 from 127.0.0.2 on 127.0.0.1 for " + url, 1, 20s));
    auto fifo = reader.addSubscriber();
    // Both senders use the same group and port and differ only in source address and PID, so
    // seeing 0x202 would mean the source filter is not applied.
    kit::DatagramSender named("127.0.0.2");
    kit::DatagramSender other("127.0.0.1");
    std::thread send([&] {
        for (int i = 0; i < 20; ++i) {
            named.send("232.1.1.1", 1234, packetsOfPid(0x201));
            other.send("232.1.1.1", 1234, packetsOfPid(0x202));
            std::this_thread::sleep_for(20ms);
        }
    });
    const std::set<int> seen = pidsOf(*fifo, 600ms);
    send.join();
    EXPECT_EQ(seen, std::set<int>{0x201});
}

TEST_F(DatagramReaderIT, RefusedJoinsSayWhyAndRetry)
{
    struct Case {
        const char* name;
        std::string url;
        bool withRoute;
        std::string reason;
    };
    // The reasons differ on purpose: the advice to name an interface appears only when the URL
    // names none.
    const Case cases[] = {
        {"no multicast route", "udp://@239.1.1.1:1234", false,
         "joining 239.1.1.1 was refused by the system -- is there a route for multicast? Name the interface with "
         "?iface=<its IPv4 address>"},
        {"an interface that is not there", "udp://@239.1.1.1:1234?iface=10.9.9.9", true,
         "joining 239.1.1.1 on 10.9.9.9 was refused by the system"},
        {"source-specific on an interface that is not there", "udp://127.0.0.2@232.1.1.1:1234?iface=10.9.9.9", true,
         "source-specific join of 232.1.1.1 from 127.0.0.2 on 10.9.9.9 was refused by the system"},
    };
    for (const Case& c : cases) {
        std::string why;
        // Only the first case takes the route away. The others keep it, which leaves the unknown
        // interface as the sole cause of the refusal.
        ASSERT_TRUE(kit::setMulticastRoute(c.withRoute, &why)) << why;
        kit::LogCapture log({"StreamReader.join"});
        StreamReader reader("join", parseStreamAddress(c.url), datagramTimings());
        ASSERT_TRUE(reader.start());
        const std::string wanted = "Cannot receive " + c.url + ": Net Exception: " + c.reason + " (retrying)";
        EXPECT_TRUE(eventually([&] { return problemOf(reader) == wanted; }, 20s)) << c.name << ": " << problemOf(reader);
        reader.stop();
        // A refused join must not be logged as receiving. Checked after stop(), when no further
        // attempt can add a line.
        EXPECT_EQ(log.count("Receiving multicast"), 0u) << c.name;
        // Put back on each pass, because other tests join groups on the default interface and need
        // the route.
        ASSERT_TRUE(kit::setMulticastRoute(true, &why)) << why;
    }
}

// ffmpeg sends the kit's tone as a real source would; the reader's chunks decode to it.
class DatagramToneIT : public DatagramReaderIT,
                       public ::testing::WithParamInterface<std::tuple<const char*, const char*, const char*>> {
};

TEST_P(DatagramToneIT, TheToneArrivesThroughTheReader)
{
    KIT_REQUIRE_TOOLS("ffmpeg");
    const auto& [name, address, target] = GetParam();
    kit::TempDir dir;
    const std::string tone = writeToneFile(dir.path(), 4.0);
    kit::LogCapture log({"StreamReader.tone"});
    StreamReader reader("tone", parseStreamAddress(address), datagramTimings());
    ASSERT_TRUE(reader.start());
    const std::string muxer = std::string(target).rfind("rtp", 0) == 0 ? "rtp_mpegts" : "mpegts";
    // -re sends at playing speed instead of all at once, and -stream_loop -1 repeats the 4 s file
    // so that the tone does not end while the reader is being checked.
    const auto ffmpeg = kit::spawnAboveTheProgram(
        kit::findProgram("ffmpeg"),
        {"-hide_banner", "-loglevel", "error", "-nostdin", "-re", "-stream_loop", "-1", "-i", tone, "-c", "copy", "-f",
         muxer, target},
        {}, dir / "ffmpeg.log");
    expectToneFrom(reader);
    // An ffmpeg that had quit early would make this a test of leftovers, so its output is shown if
    // it is gone.
    EXPECT_TRUE(ffmpeg->running()) << ffmpeg->output();
    EXPECT_EQ(problemOf(reader), "");
    EXPECT_EQ(log.count("RTP packet(s) lost"), 0u);
}

// Each row holds the test name, the address the reader opens and the target ffmpeg sends to. 1316
// is seven packets of 188 bytes, so no packet is split between datagrams. In the sourceSpecific
// row localaddr has to equal the sender named in the reader's address, or the join would filter
// out the tone.
INSTANTIATE_TEST_SUITE_P(
    Senders, DatagramToneIT,
    ::testing::Values(
        std::make_tuple("unicast", "udp://@127.0.0.1:1310", "udp://127.0.0.1:1310?pkt_size=1316"),
        std::make_tuple("anySource", "udp://@239.1.1.1:1234", "udp://239.1.1.1:1234?pkt_size=1316&localaddr=127.0.0.1&ttl=1"),
        std::make_tuple("sourceSpecific", "udp://127.0.0.2@232.1.1.1:1234?iface=127.0.0.1",
                        "udp://232.1.1.1:1234?pkt_size=1316&localaddr=127.0.0.2&ttl=1"),
        std::make_tuple("rtpAnySource", "rtp://@239.1.1.3:5004", "rtp://239.1.1.3:5004?localaddr=127.0.0.1&ttl=1")),
    [](const auto& info) { return std::string(std::get<0>(info.param)); });

} // namespace
