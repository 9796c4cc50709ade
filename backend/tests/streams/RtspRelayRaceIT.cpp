// The relay's thread, the reader's thread and the FIFOs' consumers at once: a reader that is
// started and stopped while the relay delivers, with a preview and the tee switching beside
// it. Run under ThreadSanitizer too.
#include "ReaderHelpers.h"
#include "kit/LogCapture.h"
#include "kit/Prerequisite.h"
#include "kit/Process.h"
#include "kit/RtspFakeServer.h"
#include "kit/TempDir.h"
#include "kit/TsFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

TEST(RtspRelayRaceIT, RestartsWhileTheRelayDeliversAndConsumersRead)
{
    if (!kit::inPrivateNetwork())
        KIT_MISSING_PREREQUISITE("needs a private network namespace: " + kit::privateNetworkFailure());
    KIT_REQUIRE_TOOLS("ffmpeg");
    if (!kit::RtspFakeServer::unavailableReason().empty())
        KIT_MISSING_PREREQUISITE(kit::RtspFakeServer::unavailableReason());
    kit::TempDir dir;
    kit::RtspFakeServer server(writeToneFile(dir.path(), 2.0), kit::tsFixture(2.0).bytesPerSecond(), {});
    kit::LogCapture log({"StreamReader.race"});
    StreamReader reader("race", parseStreamAddress(server.url()), datagramTimings());

    std::atomic<bool> done{false};
    std::thread consumers([&] {
        uint8_t buffer[4096];
        bool tee = false;
        while (!done) {
            auto preview = reader.addSubscriber();
            preview->popChunk(20);
            reader.setTeeEnabled(tee = !tee);
            reader.mainFifo().read(buffer, sizeof buffer);
            reader.teeFifo().popChunk(0);
            reader.removeSubscriber(preview);
        }
    });
    for (size_t round = 1; round <= 3; ++round) {
        ASSERT_TRUE(reader.start());
        EXPECT_TRUE(log.waitFor("RTSP source delivering", round, 15s)) << "round " << round;
        reader.stop();
    }
    done = true;
    consumers.join();
}

} // namespace
