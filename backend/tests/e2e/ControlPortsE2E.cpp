// The program's control ports in a private network namespace: automation starts a stream
// channel over the WebSocket port (with python3-websockets as an independent client) and
// over the UDP port, and each time the channel's segment grows until "STOP 1" stops it.
#include "kit/DatagramSender.h"
#include "kit/HttpTestServer.h"
#include "kit/LoggerInstance.h"
#include "kit/MediaFixture.h"
#include "kit/Prerequisite.h"
#include "kit/TempDir.h"
#include "kit/TsFixture.h"
#include "kit/Wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

using namespace std::chrono_literals;

namespace {

bool recording(const std::string& channel)
{
    const auto state = kit::httpGet(9157, "/api/recording/state");
    return state.body.find("\"channelId\":\"" + channel + "\"") != std::string::npos
        && state.body.find("\"recording\":true") != std::string::npos;
}

// Whether the archive grows by more than a second of audio within `timeout`.
bool grows(const std::string& folder, std::chrono::milliseconds timeout)
{
    return kit::folderGrows(folder, 48000, timeout);
}

// Whether the archive comes to rest within a few seconds: what was captured before a stop may
// still reach the segment (a stream hands its first seconds over at once), then nothing does.
bool settles(const std::string& folder)
{
    return kit::waitUntil([&] { return !kit::folderGrows(folder, 0, 500ms); }, 5s);
}

TEST(ControlPortsE2E, WebSocketAndUdpCommandsRecordAStreamChannel)
{
    if (!kit::inPrivateNetwork())
        KIT_MISSING_PREREQUISITE("needs a private network namespace: " + kit::privateNetworkFailure());
    if (!kit::haveFfmpeg())
        KIT_MISSING_PREREQUISITE("ffmpeg is not installed; the stream is made with it");
    KIT_REQUIRE_TOOLS("python3");
    kit::TempDir tmp;
    if (kit::Process("/usr/bin/python3", {"-c", "import websockets"}, {}, tmp.path() + "/import.log").wait(20s) != 0)
        KIT_MISSING_PREREQUISITE("python3-websockets is not installed (scripts/install-deps.sh brings it)");

    kit::HttpTestServer radio;
    radio.route("/radio", kit::endlessBroadcast(kit::toneFixture("mp3", 2.0, 48000, 2)));

    const std::string archive = tmp.path() + "/archive";
    kit::LoggerInstance logger(tmp.path(), R"({"archiveDir": ")" + archive + R"(", "channels": [{"id": "radio",
        "sourceType": "stream", "streamUrl": ")" + radio.url("/radio") + R"(", "format": "pcm16"}]})");
    logger.start();
    ASSERT_TRUE(logger.waitReady()) << logger.output();
    ASSERT_TRUE(logger.process().waitForOutput("WebSocket control API listening", 10s)) << logger.output();

    // Start over the WebSocket port; the client prints the reply.
    kit::Process client("/usr/bin/python3",
                        {"-c", "import asyncio, websockets\n"
                               "async def main():\n"
                               "    async with websockets.connect('ws://127.0.0.1:9264/') as ws:\n"
                               "        await ws.send('{\"action\":\"start\",\"channel\":\"radio\"}')\n"
                               "        print(await ws.recv())\n"
                               "asyncio.run(main())\n"},
                        {}, tmp.path() + "/ws-client.log");
    ASSERT_EQ(client.wait(20s), 0) << client.output();
    EXPECT_NE(client.output().find(R"({"channel":"radio","replyTo":"start","success":true})"), std::string::npos)
        << client.output();
    EXPECT_TRUE(recording("radio"));
    EXPECT_TRUE(grows(archive + "/radio", 20s)) << logger.output();

    kit::DatagramSender udp;
    udp.send("127.0.0.1", 9263, "STOP 1");
    ASSERT_TRUE(kit::waitUntil([] { return !recording("radio"); }, 10s)) << logger.output();
    EXPECT_TRUE(settles(archive + "/radio"));
    EXPECT_FALSE(grows(archive + "/radio", 3s));

    udp.send("127.0.0.1", 9263, "REC 1\n");
    ASSERT_TRUE(kit::waitUntil([] { return recording("radio"); }, 10s)) << logger.output();
    EXPECT_TRUE(grows(archive + "/radio", 20s)) << logger.output();
    udp.send("127.0.0.1", 9263, "STOP 1");
    ASSERT_TRUE(kit::waitUntil([] { return !recording("radio"); }, 10s)) << logger.output();
    EXPECT_NE(logger.output().find("UDP started recording on channel: radio"), std::string::npos);
    EXPECT_NE(logger.output().find("WebSocket client disconnected"), std::string::npos);
}

} // namespace
