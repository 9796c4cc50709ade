// Throughput of the HTTP stream reader: a local server (a child process, so that its CPU
// is not counted) sends an endless body as fast as the socket takes it; the reader's
// thread chunks it into the main FIFO, which this thread drains byte-wise as the stream
// receiver does. Reported: MB/s, and CPU per MB of the reader's thread and of the consumer.
#include "streams/StreamAddress.h"
#include "streams/StreamReader.h"

#include <benchmark/benchmark.h>

#include <Poco/Logger.h>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Forks a server that answers every connection with 200 and an endless body.
class EndlessServer {
public:
    EndlessServer()
    {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener, 8) != 0
            || ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("bench server: cannot listen");
        port = ntohs(addr.sin_port);
        child = ::fork();
        if (child == 0)
            serve();
        ::close(listener);
    }
    ~EndlessServer()
    {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
    int port = 0;

private:
    [[noreturn]] void serve()
    {
        std::signal(SIGPIPE, SIG_IGN);
        std::vector<char> body(1 << 20);
        for (size_t i = 0; i < body.size(); ++i)
            body[i] = static_cast<char>(i % 188 == 0 ? 0x47 : i * 31);
        const char header[] = "HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\nConnection: close\r\n\r\n";
        while (true) {
            const int conn = ::accept(listener, nullptr, nullptr);
            if (conn < 0)
                continue;
            char request[4096];
            std::string seen;
            while (seen.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::recv(conn, request, sizeof request, 0);
                if (n <= 0)
                    break;
                seen.append(request, static_cast<size_t>(n));
            }
            bool ok = ::send(conn, header, sizeof header - 1, 0) > 0;
            while (ok)
                ok = ::send(conn, body.data(), body.size(), 0) > 0;
            ::close(conn);
        }
    }
    int listener = -1;
    pid_t child = -1;
};

double cpuSeconds(int who)
{
    rusage usage{};
    ::getrusage(who, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void BM_HttpReaderToFifo(benchmark::State& state)
{
    Poco::Logger::get("StreamReader.bench").setLevel(Poco::Message::PRIO_ERROR);
    EndlessServer server;
    StreamReader reader("bench", parseStreamAddress("http://127.0.0.1:" + std::to_string(server.port) + "/live.ts"));
    reader.start();
    std::vector<uint8_t> buffer(65536);
    while (reader.mainFifo().read(buffer.data(), buffer.size()) == 0) {
    }

    constexpr uint64_t kBytesPerIteration = 64ull << 20;
    uint64_t total = 0;
    const double processBefore = cpuSeconds(RUSAGE_SELF);
    const double consumerBefore = cpuSeconds(RUSAGE_THREAD);
    for (auto _ : state) {
        uint64_t got = 0;
        while (got < kBytesPerIteration)
            got += reader.mainFifo().read(buffer.data(), buffer.size());
        total += got;
    }
    const double consumer = cpuSeconds(RUSAGE_THREAD) - consumerBefore;
    const double process = cpuSeconds(RUSAGE_SELF) - processBefore;
    reader.stop();

    const double mb = static_cast<double>(total) / 1e6;
    state.SetBytesProcessed(static_cast<int64_t>(total));
    state.counters["reader_cpu_ms_per_MB"] = (process - consumer) * 1000.0 / mb;
    state.counters["consumer_cpu_ms_per_MB"] = consumer * 1000.0 / mb;
}

} // namespace

BENCHMARK(BM_HttpReaderToFifo)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(16);
