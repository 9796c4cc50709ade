// The live preview from a channel's running stream reader: a real StreamReader on an HTTP
// transport stream of the test host, the preview handler behind a real HTTP server.
#include "core/ShuttingDown.h"
#include "kit/HttpTestServer.h"
#include "kit/LogCapture.h"
#include "kit/Prerequisite.h"
#include "kit/Process.h"
#include "kit/TempDir.h"
#include "kit/TsFixture.h"
#include "kit/WebTestServer.h"
#include "remote/StreamProxyHandler.h"
#include "streams/StreamAddress.h"
#include "streams/StreamReader.h"

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Message.h>

#include <gtest/gtest.h>

#include <functional>
#include <thread>

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kPacket = 188;

StreamTimings quickRetries()
{
    StreamTimings t;
    t.connectTimeout = 2s;
    t.endedWait = 100ms;
    t.retryWait = 100ms;
    t.sleepStep = 20ms;
    return t;
}

// The preview handler alone on 127.0.0.1 with chosen options; the channels' settings come
// from a web port without engine.
class PreviewPort {
public:
    PreviewPort(SettingsStore* settings, StreamPreviewOptions options)
        : socket(Poco::Net::SocketAddress("127.0.0.1", 0))
        , server(new Factory(settings, std::move(options)), pool, socket, new Poco::Net::HTTPServerParams)
    {
        server.start();
    }
    ~PreviewPort()
    {
        server.stopAll(true);
        pool.joinAll();
    }
    std::uint16_t port() const { return socket.address().port(); }

private:
    class Factory : public Poco::Net::HTTPRequestHandlerFactory {
    public:
        Factory(SettingsStore* settings, StreamPreviewOptions opts)
            : options(std::move(opts))
        {
            ctx.settings = settings;
        }
        Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override
        {
            return new ApiStreamProxyHandler(ctx, options);
        }

    private:
        AppContext ctx;
        StreamPreviewOptions options;
    };

    Poco::ThreadPool pool{2, 16};
    Poco::Net::ServerSocket socket;
    Poco::Net::HTTPServer server;
};

// One preview answer read as it arrives, its chunked body decoded.
class PreviewStream {
public:
    // `quiet`: how long one read may wait for a byte.
    // The answer's header is read at the first look at it: the preview answers only once the
    // stream's first bytes say what it is.
    PreviewStream(std::uint16_t port, const std::string& path, std::chrono::seconds quiet = 5s)
        : session("127.0.0.1", port)
    {
        session.setTimeout(Poco::Timespan(quiet.count(), 0));
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, path, Poco::Net::HTTPMessage::HTTP_1_1);
        session.sendRequest(request).flush();
    }
    int status() { return answer().getStatus(); }
    std::string contentType() { return answer().getContentType(); }
    // Up to n bytes of the body (fewer when it ends).
    std::string read(std::size_t n)
    {
        answer();
        std::string bytes(n, '\0');
        body->read(bytes.data(), static_cast<std::streamsize>(n));
        bytes.resize(static_cast<std::size_t>(body->gcount()));
        return bytes;
    }
    // Reads on until the answer ends; false when it went on past the time-out.
    bool waitForEnd(std::chrono::milliseconds timeout)
    {
        answer();
        const auto deadline = SteadyClock::now() + timeout;
        char buffer[4096];
        try {
            while (SteadyClock::now() < deadline) {
                body->read(buffer, sizeof buffer);
                if (body->eof())
                    return true;
            }
        } catch (const Poco::Exception&) {
        }
        return false;
    }
    // The client goes away in the middle of the answer.
    void leave() { session.abort(); }

private:
    const Poco::Net::HTTPResponse& answer()
    {
        if (!body)
            body = &session.receiveResponse(response);
        return response;
    }

    Poco::Net::HTTPClientSession session;
    Poco::Net::HTTPResponse response;
    std::istream* body = nullptr;
};

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    const auto deadline = SteadyClock::now() + timeout;
    while (!condition()) {
        if (SteadyClock::now() > deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Packets whose payload never holds a sync byte, so only real packet starts are 0x47.
std::string packets(std::size_t count)
{
    std::string bytes;
    for (std::size_t i = 0; i < count; ++i) {
        bytes += '\x47';
        bytes += std::string(kPacket - 1, static_cast<char>(1 + i % 60));
    }
    return bytes;
}

class StreamPreviewIT : public ::testing::Test {
protected:
    void TearDown() override { shuttingDown = false; }

    // The channel "ts" on the host's /live.ts, previewed from `reader`.
    std::unique_ptr<PreviewPort> previewOf(std::shared_ptr<StreamReader> reader, StreamPreviewOptions options = {})
    {
        options.readerOf = [reader](const std::string& id) { return id == "ts" ? reader : nullptr; };
        return std::make_unique<PreviewPort>(web.settings(), std::move(options));
    }
    std::shared_ptr<StreamReader> startedReader()
    {
        auto reader = std::make_shared<StreamReader>("ts", parseStreamAddress(host.url("/live.ts")), quickRetries());
        reader->start();
        return reader;
    }

    kit::HttpTestServer host;
    WebTestServer web{[this] {
        WebTestServer::Options o;
        o.withEngine = false;
        o.settingsJson = R"({"channels": {"ts": {"enabled": false, "sourceType": "stream", "streamUrl": ")"
            + host.url("/live.ts") + R"("}}})";
        return o;
    }()};
};

TEST_F(StreamPreviewIT, FiveSecondsFromTheReaderAreAnMpegTransportStream)
{
    KIT_REQUIRE_TOOLS("curl", "ffprobe");
    const kit::TsFixture& ts = kit::tsFixture(2.0);
    host.route("/live.ts", kit::HttpTestReply::endless(ts.bytes, ts.bytesPerSecond()));
    const auto reader = startedReader();
    const auto port = previewOf(reader);
    kit::TempDir dir;
    const std::string command = "curl -s --max-time 5 http://127.0.0.1:" + std::to_string(port->port())
        + "/api/stream/ts/live > " + dir.file("preview.ts") + "; ffprobe -v error -show_entries format=format_name"
        + " -show_entries stream=codec_name -of default=nw=1 " + dir.file("preview.ts");
    kit::Process probe("/bin/sh", {"-c", command}, {}, dir.file("probe.log"));
    ASSERT_EQ(probe.wait(30s), 0) << probe.output();
    EXPECT_NE(probe.output().find("format_name=mpegts"), std::string::npos) << probe.output();
    EXPECT_NE(probe.output().find("codec_name=mp2"), std::string::npos) << probe.output();
    // The preview came from the reader: the host saw the reader's connection alone.
    EXPECT_EQ(host.requestCount("/live.ts"), 1u);
    EXPECT_TRUE(eventually([&] { return reader->subscriberCount() == 0; }, 20s));
}

TEST_F(StreamPreviewIT, TheAnswerStartsAtTheFirstAlignedPacket)
{
    // The stray bytes hold a sync byte of their own that is not followed by a packet.
    const std::string stray = "\x47zzzz";
    const auto body = std::make_shared<std::string>(stray + packets(40));
    struct Case {
        std::string name;
        kit::HttpTestReply reply;
    };
    const std::vector<Case> cases = {
        {"one write", kit::HttpTestReply::stream(body)},
        // Chunks shorter than a packet: the scan goes on across them.
        {"100-byte writes", kit::HttpTestReply::drip(body, 100, 2ms)},
    };
    for (const Case& c : cases) {
        host.route("/live.ts", kit::HttpTestReply::drop());
        const auto reader = startedReader();
        const auto port = previewOf(reader);
        PreviewStream preview(port->port(), "/api/stream/ts/live");
        ASSERT_TRUE(eventually([&] { return reader->subscriberCount() == 1; }, 20s)) << c.name;
        host.route("/live.ts", c.reply);
        ASSERT_EQ(preview.status(), 200) << c.name;
        EXPECT_EQ(preview.contentType(), "video/mp2t") << c.name;
        EXPECT_TRUE(preview.read(3 * kPacket) == body->substr(stray.size(), 3 * kPacket)) << c.name;
    }
}

TEST_F(StreamPreviewIT, EveryWayOutGivesTheSubscriberBack)
{
    const kit::TsFixture& ts = kit::tsFixture(2.0);
    host.route("/live.ts", kit::HttpTestReply::endless(ts.bytes, ts.bytesPerSecond()));
    host.route("/quiet.ts", kit::HttpTestReply::stall());
    struct Case {
        std::string name;
        bool quiet; // the reader's host sends nothing after its header
        std::function<void(StreamReader&, PreviewStream&)> end;
        bool answerEnds; // the client can see the answer end (it is still there)
    };
    const std::vector<Case> cases = {
        {"client leaves", false, [](StreamReader&, PreviewStream& p) { p.leave(); }, false},
        {"reader idle", true, [](StreamReader&, PreviewStream&) {}, true},
        {"reader stops", false, [](StreamReader& r, PreviewStream&) { r.stop(); }, true},
        {"shutdown", false, [](StreamReader&, PreviewStream&) { shuttingDown = true; }, true},
    };
    for (const Case& c : cases) {
        shuttingDown = false;
        kit::LogCapture log({"ApiStreamProxyHandler"});
        auto reader = std::make_shared<StreamReader>("ts", parseStreamAddress(host.url(c.quiet ? "/quiet.ts" : "/live.ts")), quickRetries());
        reader->start();
        StreamPreviewOptions options;
        if (c.quiet)
            options.idleLimit = 600ms;
        const auto port = previewOf(reader, options);
        PreviewStream preview(port->port(), "/api/stream/ts/live");
        ASSERT_TRUE(eventually([&] { return reader->subscriberCount() == 1; }, 20s)) << c.name;
        if (!c.quiet) {
            ASSERT_EQ(preview.status(), 200) << c.name;
            EXPECT_EQ(preview.read(kPacket).substr(0, 1), "\x47") << c.name;
        }
        const auto before = SteadyClock::now();
        c.end(*reader, preview);
        if (c.answerEnds) {
            EXPECT_TRUE(preview.waitForEnd(5s)) << c.name;
        }
        if (c.quiet) {
            // Nothing came to tell what the stream is, so nothing was relayed.
            EXPECT_EQ(preview.status(), 504) << c.name;
        }
        EXPECT_TRUE(eventually([&] { return reader->subscriberCount() == 0; }, 5s)) << c.name;
        if (c.name == "reader stops") {
            // The stop closes the FIFO, which wakes the preview's wait at once.
            EXPECT_LT(SteadyClock::now() - before, 500ms) << c.name;
        }
        EXPECT_EQ(log.count("Preview stream for channel ts idle for"), c.quiet ? 1u : 0u) << c.name;
    }
}

TEST(StreamPreviewSlow, AReaderWithoutDataEndsThePreviewAfterThirtySeconds)
{
    kit::HttpTestServer host;
    host.route("/quiet.ts", kit::HttpTestReply::stall());
    WebTestServer::Options o;
    o.withEngine = false;
    o.settingsJson = R"({"channels": {"ts": {"enabled": false, "sourceType": "stream", "streamUrl": ")"
        + host.url("/quiet.ts") + R"("}}})";
    WebTestServer web(o);
    auto reader = std::make_shared<StreamReader>("ts", parseStreamAddress(host.url("/quiet.ts")));
    reader->start();
    StreamPreviewOptions options;
    options.readerOf = [reader](const std::string&) { return reader; };
    PreviewPort port(web.settings(), options);
    kit::LogCapture log({"ApiStreamProxyHandler"});
    const auto start = SteadyClock::now();
    PreviewStream preview(port.port(), "/api/stream/ts/live", 40s);
    ASSERT_TRUE(preview.waitForEnd(40s));
    const auto took = SteadyClock::now() - start;
    EXPECT_GE(took, 30s);
    EXPECT_LT(took, 33s);
    EXPECT_EQ(log.countExact(Poco::Message::PRIO_INFORMATION, "Preview stream for channel ts idle for 30 s, closing"), 1u);
}

} // namespace
