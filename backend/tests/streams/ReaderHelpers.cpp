#include "ReaderHelpers.h"

#include "kit/TempDir.h"
#include "kit/TsFixture.h"
#include "kit/VlcPcmSink.h"
#include "streams/LibavStreamReceiver.h"

#include <gtest/gtest.h>

#include <Poco/DigestEngine.h>
#include <Poco/SHA2Engine.h>

#include <random>
#include <thread>

StreamTimings quickTimings()
{
    StreamTimings t;
    t.connectTimeout = 2s;
    t.readTimeout = 400ms;
    t.endedWait = 100ms;
    t.retryWait = 150ms;
    t.problemLogInterval = 60s;
    t.sleepStep = 20ms;
    return t;
}

StreamTimings datagramTimings()
{
    StreamTimings t = quickTimings();
    t.receiveWait = 100ms;
    t.noDataHint = 300ms;
    t.reopenAfter = 900ms;
    t.reopenWait = 100ms;
    t.lossReportInterval = 500ms;
    t.rtspNoData = 4s;
    return t;
}

std::string problemOf(StreamReader& reader)
{
    return reader.problem();
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

std::string readMain(StreamReader& reader, size_t n, std::chrono::milliseconds timeout)
{
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    uint8_t buf[65536];
    while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
        const uint64_t got = reader.mainFifo().read(buf, std::min<uint64_t>(sizeof buf, n - out.size()));
        out.append(reinterpret_cast<const char*>(buf), got);
    }
    return out;
}

std::string sha256(const std::string& bytes)
{
    Poco::SHA2Engine engine(Poco::SHA2Engine::SHA_256);
    engine.update(bytes);
    return Poco::DigestEngine::digestToHex(engine.digest());
}

std::string randomBytes(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string out(n, '\0');
    for (auto& c : out)
        c = static_cast<char>(rng());
    return out;
}

void expectToneFrom(StreamReader& reader)
{
    constexpr unsigned kRate = 48000;
    kit::VlcPcmSink sink;
    const std::string& url = reader.address().url;
    LibavStreamReceiver receiver("it", sink.callback());
    ASSERT_TRUE(receiver.start(&reader.mainFifo(), kRate, 2, url, LibavStreamReceiver::Container::TransportStream));
    const bool decoded = sink.waitForFrames(3 * kRate, 25s);
    receiver.stop();
    ASSERT_TRUE(decoded) << sink.frames() << " frames decoded from " << url;
    const std::vector<float> samples = sink.lastSeconds(1.0, kRate, 2);
    for (unsigned channel = 0; channel < 2; ++channel)
        EXPECT_NEAR(kit::toneFrequency(samples, 2, channel, kRate), 1000.0, 3.0) << url << " channel " << channel;
    EXPECT_GT(kit::peakLevel(samples), 0.05f) << url;
}

std::string writeToneFile(const std::string& folder, double seconds)
{
    const std::string path = folder + "/tone.ts";
    kit::writeFile(path, *kit::tsFixture(seconds).bytes);
    return path;
}
