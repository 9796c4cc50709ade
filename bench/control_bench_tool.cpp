// The client ends of bench_control.sh:
//   ws PORT SESSIONS SECONDS TEXT   SESSIONS WebSocket sessions on 127.0.0.1:PORT (Poco's
//       client), each sending TEXT and waiting for the answer, again and again for SECONDS;
//       prints the round trips of all sessions per second.
//   udp PORT RATE SECONDS TEXT      sends TEXT to 127.0.0.1:PORT RATE times a second for
//       SECONDS, paced; prints the datagrams sent.
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/WebSocket.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Each session has its own thread and connection and sends its next text only after the last
// answer, so at most one request per session is in flight. Returns 1 if any session failed,
// otherwise 0.
int ws(int port, int sessions, double seconds, const std::string& text)
{
    std::atomic<long> trips{0};
    std::atomic<int> failures{0};
    // Fixed before the threads start, so the time spent connecting counts against the run.
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    std::vector<std::thread> threads;
    for (int i = 0; i < sessions; ++i) {
        threads.emplace_back([&] {
            // An exception that left the thread's function would terminate the whole process, so a
            // failed session is caught, reported and counted here.
            try {
                Poco::Net::HTTPClientSession session("127.0.0.1", static_cast<Poco::UInt16>(port));
                Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/", Poco::Net::HTTPMessage::HTTP_1_1);
                Poco::Net::HTTPResponse response;
                Poco::Net::WebSocket socket(session, request, response);
                socket.setReceiveTimeout(Poco::Timespan(10, 0));
                char buffer[65536];
                // Counted locally, so the sessions do not contend for the shared atomic on each
                // round trip.
                long mine = 0;
                while (Clock::now() < end) {
                    socket.sendFrame(text.data(), static_cast<int>(text.size()));
                    int flags = 0;
                    if (socket.receiveFrame(buffer, sizeof buffer, flags) <= 0)
                        throw std::runtime_error("no answer");
                    ++mine;
                }
                socket.shutdown();
                // Reached only after a clean shutdown: a session that throws earlier adds none of
                // its round trips.
                trips += mine;
            } catch (const std::exception& e) {
                std::fprintf(stderr, "session failed: %s\n", e.what());
                ++failures;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    // Divides by the requested time: 4 sessions of 5000 trips each over 10 seconds print 2000.
    std::printf("%.0f\n", static_cast<double>(trips.load()) / seconds);
    return failures.load() ? 1 : 0;
}

int udp(int port, int rate, double seconds, const std::string& text)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    // The fraction is cut off: 5 a second for 2.5 seconds gives 12 datagrams.
    const long total = static_cast<long>(rate * seconds);
    const auto start = Clock::now();
    for (long i = 0; i < total; ++i) {
        // Each due time is counted from the start, not from the previous send, so a late wake-up
        // does not shift the later ones. At 50 a second, datagram 100 is due 2 seconds in.
        std::this_thread::sleep_until(start + std::chrono::duration<double>(static_cast<double>(i) / rate));
        ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    ::close(fd);
    std::printf("%ld\n", total);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 6 && std::strcmp(argv[1], "ws") == 0)
        return ws(std::atoi(argv[2]), std::atoi(argv[3]), std::atof(argv[4]), argv[5]);
    if (argc == 6 && std::strcmp(argv[1], "udp") == 0)
        return udp(std::atoi(argv[2]), std::atoi(argv[3]), std::atof(argv[4]), argv[5]);
    std::fprintf(stderr, "usage: %s ws PORT SESSIONS SECONDS TEXT | udp PORT RATE SECONDS TEXT\n", argv[0]);
    return 2;
}
