// A browser that stops reading its event stream must not hold a pool thread for ever: the
// write fails after the server's 10 s socket time-out and the subscription ends.
#include "core/EventBus.h"
#include "kit/WebTestServer.h"

#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace std::chrono_literals;

namespace {

TEST(EventStreamSlow, AClientThatStopsReadingIsDroppedAfterTheSocketTimeout)
{
    WebTestServer::Options options;
    options.settingsJson = R"({"channels": {"off": {"enabled": false}}})";
    WebTestServer server(options);
    Poco::Net::StreamSocket socket(Poco::Net::SocketAddress::IPv4);
    socket.setReceiveBufferSize(4096);
    socket.connect(Poco::Net::SocketAddress("127.0.0.1", server.port()));
    const std::string request = "GET /api/events/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    socket.sendBytes(request.data(), static_cast<int>(request.size()));
    EventBus& bus = *server.eventBus();
    const auto subscribed = std::chrono::steady_clock::now() + 5s;
    while (bus.subscriberCount() == 0 && std::chrono::steady_clock::now() < subscribed)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(bus.subscriberCount(), 1u);

    // Far more than the socket buffers hold; the client reads none of it.
    const std::string text = "{\"type\":\"level\",\"pad\":\"" + std::string(64000, 'x') + "\"}";
    const auto start = std::chrono::steady_clock::now();
    while (bus.subscriberCount() != 0 && std::chrono::steady_clock::now() - start < 70s) {
        bus.publish(text);
        std::this_thread::sleep_for(1ms);
    }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(bus.subscriberCount(), 0u);
    EXPECT_GE(took, 9s);
    EXPECT_LT(took, 60s);
}

} // namespace
