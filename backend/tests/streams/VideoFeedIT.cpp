// The HLS and direct video feeds against the scripted HTTP server on 127.0.0.1, writing into
// a sink that keeps what it is given.
#include "streams/DirectVideoFeed.h"
#include "streams/HlsVideoFeed.h"

#include "kit/HttpTestServer.h"
#include "kit/LogCapture.h"
#include "kit/Wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using kit::HttpTestReply;

class KeptBlocks : public VideoBlockSink {
public:
    bool openIfClosed(VideoFeedKind) override
    {
        std::lock_guard lock(mutex);
        ++opens;
        return !refuse;
    }
    bool writeBlock(const char* data, std::size_t size, VideoFeedKind feed) override
    {
        std::lock_guard lock(mutex);
        if (refuse)
            return false;
        bytes.append(data, size);
        kinds.push_back(feed);
        return true;
    }
    std::string written() const
    {
        std::lock_guard lock(mutex);
        return bytes;
    }
    mutable std::mutex mutex;
    std::string bytes;
    std::vector<VideoFeedKind> kinds;
    int opens = 0;
    bool refuse = false;
};

// A segment body: a packet whose payload names the segment.
std::string segment(const std::string& name)
{
    std::string p(188, '\xFF');
    p[0] = 0x47;
    p.replace(4, name.size(), name);
    return p;
}

std::string mediaPlaylist(int first, int count, const std::string& target = "#EXT-X-TARGETDURATION:2")
{
    std::string text = "#EXTM3U\r\n" + target + "\r\n#EXT-X-MEDIA-SEQUENCE:" + std::to_string(first) + "\r\n";
    for (int i = first; i < first + count; ++i)
        text += "#EXTINF:2.0,\r\nseg" + std::to_string(i) + ".ts\r\n";
    return text;
}

HttpTestReply text(const std::string& body)
{
    HttpTestReply reply = HttpTestReply::stream(std::make_shared<const std::string>(body));
    reply.contentType = "application/vnd.apple.mpegurl";
    reply.contentLength = true;
    return reply;
}

// One feed on a thread of its own until the test ends it.
class FeedRun {
public:
    FeedRun(std::string url, std::function<void(VideoFeedContext&)> body)
    {
        ctx.channelId = "tv1";
        ctx.streamUrl = std::move(url);
        ctx.wanted = [this] { return wanted.load(); };
        ctx.timings.directStatusRetry = 50ms;
        ctx.timings.failureRetry = 50ms;
        ctx.timings.firstBackoff = 50ms;
        ctx.timings.longestBackoff = 200ms;
        thread = std::thread([this, body] { body(ctx); });
    }
    ~FeedRun() { stop(); }
    void stop()
    {
        wanted = false;
        if (thread.joinable())
            thread.join();
    }
    VideoFeedContext ctx;

private:
    std::atomic<bool> wanted{true};
    std::thread thread;
};

// The direct feed's connections, one after the other, as the recorder makes them.
std::function<void(VideoFeedContext&)> directFeed(VideoBlockSink& sink)
{
    return [&sink](VideoFeedContext& ctx) {
        DirectVideoFeed feed(ctx, sink);
        while (ctx.wanted())
            feed.connect();
    };
}

TEST(HlsVideoFeedTest, PlaylistLinesGiveTheWaitAndTheSegmentAddresses)
{
    struct Case {
        std::string tag;
        long long waitMs;
    };
    const std::vector<Case> cases = {
        {"#EXT-X-TARGETDURATION:10", 5000}, {"#EXT-X-TARGETDURATION:2", 1500},
        {"", 3000},                         {"#EXT-X-TARGETDURATION:-3", 1500},
        {"#EXT-X-TARGETDURATION: 8.9s", 4000}, {"#EXT-X-TARGETDURATION:ten", 3000},
        {"#EXT-X-TARGETDURATION:1e300", 3600000},
    };
    for (const Case& c : cases) {
        const auto playlist = HlsVideoFeed::parseMediaPlaylist("#EXTM3U\n" + c.tag + "\nseg1.ts\n", "http://h/a/b.m3u8");
        EXPECT_EQ(HlsVideoFeed::pollWait(playlist.targetDuration).count(), c.waitMs) << c.tag;
    }
    const auto playlist = HlsVideoFeed::parseMediaPlaylist(
        "#EXTM3U\r\n\r\n#EXTINF:2,\r\nseg1.ts\r\n/x/seg2.ts\r\nhttp://cdn/seg3.ts\r\n", "http://h/live/index.m3u8?k=1");
    EXPECT_EQ(playlist.segments,
              (std::vector<std::string>{"http://h/live/seg1.ts", "http://h/x/seg2.ts", "http://cdn/seg3.ts"}));
    EXPECT_EQ(HlsVideoFeed::firstVariant("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=9\nhi/i.m3u8\nlo/i.m3u8\n"), "hi/i.m3u8");
    EXPECT_EQ(HlsVideoFeed::firstVariant("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=9\n"), "");
    EXPECT_EQ(HlsVideoFeed::firstVariant("#EXTM3U\nseg1.ts\n"), "");
}

TEST(HlsVideoFeedIT, TheFirstVariantJoinsLiveAtItsTwoNewestSegmentsAndRecordsOnlyNewOnes)
{
    kit::HttpTestServer server;
    kit::LogCapture log({"AudioEngine"});
    server.route("/live/master.m3u8", text("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=3000000\nv0/index.m3u8\n"
                                           "#EXT-X-STREAM-INF:BANDWIDTH=1000000\nv1/index.m3u8\n"
                                           "#EXT-X-STREAM-INF:BANDWIDTH=500000\nv2/index.m3u8\n"));
    server.route("/live/v0/index.m3u8", text(mediaPlaylist(0, 10)));
    for (int i = 0; i < 14; ++i)
        server.route("/live/v0/seg" + std::to_string(i) + ".ts",
                     HttpTestReply::stream(std::make_shared<const std::string>(segment("s" + std::to_string(i)))));
    server.route("/live/v0/seg11.ts", HttpTestReply::answer(404));
    // fMP4 segments are no transport stream: skipped, with one warning for the run.
    server.route("/live/v0/seg12.ts", HttpTestReply::stream(std::make_shared<const std::string>(std::string("\0\0\0\x18" "ftyp", 8))));
    server.route("/live/v0/seg13.ts", HttpTestReply::stream(std::make_shared<const std::string>(std::string("\0\0\0\x18" "moof", 8))));

    KeptBlocks sink;
    FeedRun run(server.url("/live/master.m3u8"), [&](VideoFeedContext& ctx) { HlsVideoFeed(ctx, sink).run(); });
    ASSERT_TRUE(kit::waitUntil([&] { return sink.written().size() == 2 * 188; }, 5s));
    EXPECT_EQ(sink.written(), segment("s8") + segment("s9"));

    // The next playlist slides on: 10 and 12-13 are new, 11 is missing for now.
    server.route("/live/v0/index.m3u8", text(mediaPlaylist(4, 10)));
    ASSERT_TRUE(server.waitForRequests("/live/v0/seg11.ts", 1, 5s));
    ASSERT_TRUE(server.waitForRequests("/live/v0/index.m3u8", 3, 5s));
    EXPECT_EQ(sink.written(), segment("s8") + segment("s9") + segment("s10"));
    server.route("/live/v0/seg11.ts",
                 HttpTestReply::stream(std::make_shared<const std::string>(segment("s11"))));
    ASSERT_TRUE(kit::waitUntil([&] { return sink.written().size() == 4 * 188; }, 5s));
    ASSERT_TRUE(server.waitForRequests("/live/v0/index.m3u8", 4, 5s));
    run.stop();

    EXPECT_EQ(sink.written(), segment("s8") + segment("s9") + segment("s10") + segment("s11"));
    EXPECT_EQ(server.requestCount("/live/master.m3u8"), 1u);
    EXPECT_EQ(server.requestCount("/live/v0/seg7.ts"), 0u);
    EXPECT_EQ(server.requestCount("/live/v0/seg9.ts"), 1u);
    EXPECT_EQ(server.requestCount("/live/v0/seg12.ts"), 1u);
    EXPECT_EQ(server.requestCount("/live/v1/index.m3u8"), 0u);
    EXPECT_EQ(log.count("Resolved HLS master variant for tv1: " + server.url("/live/v0/index.m3u8")), 1u);
    EXPECT_EQ(log.count("is not an MPEG transport stream"), 1u);
    for (const auto& r : server.requests())
        EXPECT_EQ(r.header("User-Agent"), "Vexmora-Logger/1.0 (HlsRecorder)") << r.uri;
}

TEST(HlsVideoFeedIT, ALongPlaylistNeverHasItsOldEntriesFetchedAgain)
{
    kit::HttpTestServer server;
    server.route("/tv/index.m3u8", text(mediaPlaylist(0, 70)));
    for (int i = 0; i < 72; ++i)
        server.route("/tv/seg" + std::to_string(i) + ".ts",
                     HttpTestReply::stream(std::make_shared<const std::string>(segment("s" + std::to_string(i)))));
    KeptBlocks sink;
    FeedRun run(server.url("/tv/index.m3u8"), [&](VideoFeedContext& ctx) { HlsVideoFeed(ctx, sink).run(); });
    ASSERT_TRUE(server.waitForRequests("/tv/index.m3u8", 1, 5s));
    // Growing: every poll lists all 70 and more.
    server.route("/tv/index.m3u8", text(mediaPlaylist(0, 72)));
    ASSERT_TRUE(kit::waitUntil([&] { return sink.written().size() == 4 * 188; }, 5s));
    ASSERT_TRUE(server.waitForRequests("/tv/index.m3u8", 3, 6s));
    run.stop();
    EXPECT_EQ(sink.written(), segment("s68") + segment("s69") + segment("s70") + segment("s71"));
    for (int i = 0; i < 68; ++i)
        EXPECT_EQ(server.requestCount("/tv/seg" + std::to_string(i) + ".ts"), 0u) << i;
}

TEST(HlsVideoFeedIT, AFailingPlaylistIsAskedForAgainWithOneWarning)
{
    kit::HttpTestServer server;
    kit::LogCapture log({"AudioEngine"});
    server.route("/x.m3u8", HttpTestReply::answer(503));
    KeptBlocks sink;
    FeedRun run("http://user:pw@127.0.0.1:" + std::to_string(server.port()) + "/x.m3u8",
                [&](VideoFeedContext& ctx) {
                    ctx.timings.hlsStatusRetry = 50ms;
                    HlsVideoFeed(ctx, sink).run();
                });
    ASSERT_TRUE(server.waitForRequests("/x.m3u8", 5, 5s));
    run.stop();
    EXPECT_EQ(log.count("HLS playlist HTTP status 503 for http://user:***@127.0.0.1:" + std::to_string(server.port()) +
                        "/x.m3u8 (channel tv1)"),
              1u);
    EXPECT_TRUE(sink.written().empty());
}

TEST(DirectVideoFeedIT, StatusWarningsAreThrottledUnlessTheStatusChanges)
{
    kit::HttpTestServer server;
    kit::LogCapture log({"AudioEngine"});
    server.route("/tv", HttpTestReply::answer(503));
    KeptBlocks sink;
    FeedRun run(server.url("/tv"), directFeed(sink));
    ASSERT_TRUE(server.waitForRequests("/tv", 6, 5s));
    server.route("/tv", HttpTestReply::answer(404));
    const std::size_t before = server.requestCount("/tv");
    ASSERT_TRUE(server.waitForRequests("/tv", before + 3, 5s));
    run.stop();
    EXPECT_EQ(log.count("Video stream HTTP status 503 for " + server.url("/tv") + " (retrying...)"), 1u);
    EXPECT_EQ(log.count("Video stream HTTP status 404 for " + server.url("/tv") + " (retrying...)"), 1u);
    EXPECT_EQ(sink.opens, 0);
    EXPECT_EQ(server.requests().front().header("User-Agent"), "VexmoraLogger/1.0 VLC/3.0.18");
}

TEST(DirectVideoFeedIT, AnEndedStreamReconnectsAndShortAnswersBackOff)
{
    kit::HttpTestServer server;
    kit::LogCapture log({"AudioEngine"});
    const std::string body = segment("a") + segment("b");
    server.route("/tv", HttpTestReply::stream(std::make_shared<const std::string>(body)));
    KeptBlocks sink;
    FeedRun run(server.url("/tv"), directFeed(sink));
    ASSERT_TRUE(server.waitForRequests("/tv", 6, 5s));
    run.stop();
    const auto requests = server.requests();
    // Each connection's body follows the last one's in the same sink, opened on each answer.
    EXPECT_EQ(sink.written().substr(0, 3 * body.size()), body + body + body);
    EXPECT_GE(sink.opens, 6);
    EXPECT_GE(log.count("Video stream reached EOF, reconnecting..."), 5u);
    // 50, 100, 200, 200 ms between the short answers.
    const std::vector<int> least = {40, 90, 180, 180};
    for (std::size_t i = 0; i < least.size(); ++i) {
        const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(requests[i + 1].at - requests[i].at);
        EXPECT_GE(gap.count(), least[i]) << i;
        EXPECT_LT(gap.count(), least[i] + 1000) << i;
    }
}

} // namespace
