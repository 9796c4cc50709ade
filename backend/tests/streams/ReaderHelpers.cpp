#include "ReaderHelpers.h"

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

std::string problemOf(StreamReader& reader)
{
    std::lock_guard<std::mutex> lock(reader.problemMutex);
    return reader.currentProblem;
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
        const uint64_t got = reader.mainFifo.read(buf, std::min<uint64_t>(sizeof buf, n - out.size()));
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
