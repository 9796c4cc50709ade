// Segment downloads over real HTTP on 127.0.0.1: whole files and byte ranges of files in a
// generated archive, files still being written, and players reading the URL.
#include "core/TextUtil.h"
#include "kit/ArchiveFixture.h"
#include "kit/MediaArchiveServer.h"
#include "kit/Prerequisite.h"
#include "kit/TempDir.h"
#include "kit/TsFixture.h"
#include "kit/WavSignal.h"
#include "kit/WavTools.h"
#include "writers/WavWriter.h"

#include <gtest/gtest.h>

#include <Poco/JSON/Parser.h>
#include <Poco/Net/NetException.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

namespace {

using kit::ArchiveFixture;

const std::string kSegmentRoute = "/api/media/segment";
const std::string kDay = "2026-03-29";

std::string patternBytes(std::uint64_t from, std::uint64_t count)
{
    std::string bytes(count, '\0');
    for (std::uint64_t i = 0; i < count; ++i)
        bytes[i] = ArchiveFixture::patternByte(from + i);
    return bytes;
}

class SegmentDownloadIT : public ::testing::Test {
protected:
    kit::MediaArchiveServer web;
    std::string root = web.archive.channelRoot("ch1");
    std::string segment = ArchiveFixture::addSegment(root, kDay, "10-00-00.wav", 1000);

    HttpReply get(const std::string& path, const HttpHeaderList& headers = {}) const
    {
        return web.getPath(kSegmentRoute, path, headers);
    }
    HttpReply getRange(const std::string& path, const std::string& range) const
    {
        return get(path, {{"Range", range}});
    }
};

TEST_F(SegmentDownloadIT, ByteRangesOfAThousandByteFile)
{
    struct Case {
        std::string range; // empty: no Range header
        int status;
        std::uint64_t from;
        std::uint64_t length;
        std::string contentRange;
    };
    const std::vector<Case> cases = {
        {"", 200, 0, 1000, ""},
        {"bytes=0-", 206, 0, 1000, "bytes 0-999/1000"},
        {"bytes=0-499", 206, 0, 500, "bytes 0-499/1000"},
        {"bytes=250-", 206, 250, 750, "bytes 250-999/1000"},
        {"bytes=-200", 206, 800, 200, "bytes 800-999/1000"},
        {"bytes=-5000", 206, 0, 1000, "bytes 0-999/1000"},
        {"bytes=900-5000", 206, 900, 100, "bytes 900-999/1000"},
        {"bytes=0-499,1000-1499", 206, 0, 500, "bytes 0-499/1000"},
        {"bytes=1000-", 416, 0, 0, "bytes */1000"},
        {"bytes=-0", 416, 0, 0, "bytes */1000"},
        // Unreadable: ignored, so the whole file.
        {"bytes=500-100", 200, 0, 1000, ""},
        {"items=0-10", 200, 0, 1000, ""},
        {"bytes=-", 200, 0, 1000, ""},
        {"bytes=x-10", 200, 0, 1000, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.range.empty() ? "no Range" : c.range);
        const HttpReply reply = c.range.empty() ? get(segment) : getRange(segment, c.range);
        ASSERT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.header("Content-Range"), c.contentRange);
        if (c.status == 416) {
            EXPECT_EQ(reply.reason, "Requested Range Not Satisfiable");
            EXPECT_EQ(reply.body, "");
            EXPECT_FALSE(reply.hasHeader("Accept-Ranges"));
            EXPECT_FALSE(reply.hasHeader("Content-Type"));
            continue;
        }
        EXPECT_EQ(reply.reason, c.status == 200 ? "OK" : "Partial Content");
        EXPECT_EQ(reply.header("Content-Length"), std::to_string(c.length));
        EXPECT_EQ(reply.body, patternBytes(c.from, c.length));
        EXPECT_EQ(reply.header("Content-Type"), "audio/wav");
        EXPECT_EQ(reply.header("Accept-Ranges"), "bytes");
        EXPECT_EQ(reply.header("Cross-Origin-Resource-Policy"), "cross-origin");
    }
}

TEST_F(SegmentDownloadIT, ErrorsArePlainTextWithoutAContentType)
{
    struct Case {
        std::string target;
        HttpHeaderList headers;
        int status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {kSegmentRoute, {}, 400, "Missing path parameter"},
        {kSegmentRoute + "?path=", {}, 400, "Missing path parameter"},
        {kSegmentRoute + "?other=" + segment, {}, 400, "Missing path parameter"},
        {kit::MediaArchiveServer::withPath(kSegmentRoute, root + "/" + kDay + "/missing.wav"), {}, 404,
         "Audio file not found"},
        {kit::MediaArchiveServer::withPath(kSegmentRoute, root + "/" + kDay), {}, 404, "Audio file not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const HttpReply reply = web.client.get(c.target, c.headers);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
        EXPECT_FALSE(reply.hasHeader("Content-Type"));
    }
}

TEST_F(SegmentDownloadIT, EveryAliasAnyMethodAndTheRangeHeaderInAnyCase)
{
    for (const std::string route : {"/api/audio/segment", "/api/video/segment", "/api/media/segment"}) {
        const HttpReply reply = web.getPath(route, segment, {{"rAnGe", "bytes=10-19"}});
        EXPECT_EQ(reply.status, 206) << route;
        EXPECT_EQ(reply.body, patternBytes(10, 10)) << route;
    }
    HttpTestRequest post;
    post.method = "POST";
    post.target = kit::MediaArchiveServer::withPath(kSegmentRoute, segment);
    post.headers = {{"Content-Type", "application/json"}};
    post.body = "{}";
    EXPECT_EQ(web.client.send(post).body, patternBytes(0, 1000));
}

TEST_F(SegmentDownloadIT, HeadAnswersTheHeadersWithoutABody)
{
    // Two requests on one connection: a HEAD answer that carried the file would be read as
    // the start of the next answer.
    Poco::Net::StreamSocket socket = web.client.connect();
    const std::string target = kit::MediaArchiveServer::withPath(kSegmentRoute, segment);
    const std::string head = "HEAD " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const std::string get = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=0-3\r\nConnection: close\r\n\r\n";
    socket.sendBytes(head.data(), static_cast<int>(head.size()));
    socket.sendBytes(get.data(), static_cast<int>(get.size()));
    std::string bytes;
    char buffer[4096];
    for (int n; (n = socket.receiveBytes(buffer, sizeof buffer)) > 0;)
        bytes.append(buffer, static_cast<size_t>(n));
    const HttpReply first = parseHttpReply(bytes);
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.header("Content-Length"), "1000");
    const size_t second = bytes.find("HTTP/1.1", 1);
    ASSERT_NE(second, std::string::npos);
    EXPECT_EQ(bytes.find("\r\n\r\n") + 4, second) << "the HEAD answer has no body";
    const HttpReply next = parseHttpReply(bytes.substr(second));
    EXPECT_EQ(next.status, 206);
    EXPECT_EQ(next.body, patternBytes(0, 4));
}

TEST_F(SegmentDownloadIT, AnEmptyFileHasLengthZeroAndNoRange)
{
    const std::string empty = ArchiveFixture::addSegment(root, kDay, "11-00-00.wav", 0);
    const HttpReply whole = get(empty);
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.header("Content-Length"), "0");
    EXPECT_EQ(whole.body, "");
    for (const std::string range : {"bytes=0-", "bytes=0-0", "bytes=-1"}) {
        const HttpReply reply = getRange(empty, range);
        EXPECT_EQ(reply.status, 416) << range;
        EXPECT_EQ(reply.header("Content-Range"), "bytes */0") << range;
    }
}

TEST_F(SegmentDownloadIT, ContentTypeByTheFileNamesExtension)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"12-00-01.MP3", "audio/mpeg"},     {"12-00-02.mp2", "audio/mpeg"}, {"12-00-03.ogg", "audio/ogg"},
        {"12-00-04.flac", "audio/flac"},    {"12-00-05.mp4", "video/mp4"},  {"12-00-06.webm", "video/webm"},
        {"12-00-07.MKV", "video/x-matroska"}, {"12-00-08.mov", "audio/wav"}, {"12-00-09.wav", "audio/wav"},
    };
    for (const auto& [name, type] : cases) {
        const HttpReply reply = get(ArchiveFixture::addSegment(root, kDay, name, 10));
        EXPECT_EQ(reply.status, 200) << name;
        EXPECT_EQ(reply.header("Content-Type"), type) << name;
    }
    // A dot in a folder name is not an extension: the file has none, so it is no segment.
    const std::string dotted = ArchiveFixture::addFile(root + "/odd.ts", "plain", 10);
    EXPECT_EQ(get(dotted).status, 404);
}

TEST_F(SegmentDownloadIT, AWholeTransportStreamStartsAtItsFirstPacket)
{
    // Packets from byte 3 on, after junk that holds a lone sync byte of its own.
    std::string bytes = patternBytes(0, 3000);
    bytes.replace(0, 3, "\x01\x47\x03");
    for (std::size_t at = 3; at < bytes.size(); at += 188)
        bytes[at] = 0x47;
    const std::string ts = root + "/" + kDay + "/10-00-00.ts";
    kit::writeFile(ts, bytes);

    const HttpReply whole = get(ts);
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.header("Content-Type"), "video/mp2t");
    EXPECT_EQ(whole.header("Content-Length"), "2997");
    EXPECT_EQ(whole.body, bytes.substr(3));
    const HttpReply ranged = getRange(ts, "bytes=0-");
    EXPECT_EQ(ranged.status, 206);
    EXPECT_EQ(ranged.body, bytes) << "a range is never aligned";

    // One whole packet after the junk, ending with the file: the end confirms it.
    std::string lastPacket = "\x01\x02\x03" + std::string(188, '\x01');
    lastPacket[3] = 0x47;
    kit::writeFile(ts, lastPacket);
    EXPECT_EQ(get(ts).body, lastPacket.substr(3));

    // No sync byte in the first packet: from the start. 188 bytes or fewer: never aligned.
    std::string noSync(400, '\x01');
    kit::writeFile(ts, noSync);
    EXPECT_EQ(get(ts).body, noSync);
    std::string small(188, '\x01');
    small[5] = 0x47;
    kit::writeFile(ts, small);
    EXPECT_EQ(get(ts).body, small);
}

TEST_F(SegmentDownloadIT, ASegmentStillBeingWritten)
{
    const std::string path = root + "/" + kDay + "/12-00-00.wav";
    WavWriter writer;
    ASSERT_TRUE(writer.open(path, 2, 48000, 16, 0));
    const auto first = wavSignalBlock(0, 48000, 2, 48000);
    ASSERT_TRUE(writer.write(first.data(), first.size()));

    const std::string onDisk = kit::readFile(path);
    const HttpReply sofar = get(path);
    EXPECT_EQ(sofar.status, 200);
    EXPECT_EQ(sofar.header("Content-Length"), std::to_string(onDisk.size()));
    EXPECT_EQ(sofar.body, onDisk);

    const auto more = wavSignalBlock(48000, 48000, 2, 48000);
    ASSERT_TRUE(writer.write(more.data(), more.size()));
    const std::string grown = kit::readFile(path);
    ASSERT_GT(grown.size(), onDisk.size());
    const HttpReply tail = getRange(path, "bytes=" + std::to_string(onDisk.size()) + "-");
    EXPECT_EQ(tail.status, 206);
    EXPECT_EQ(tail.body, grown.substr(onDisk.size()));
    EXPECT_TRUE(writer.finalize());
}

TEST_F(SegmentDownloadIT, AFileGrowingDuringTheDownloadGivesExactlyTheAnnouncedBytes)
{
    constexpr std::uint64_t start = 8 << 20;
    const std::string path = ArchiveFixture::addSegment(root, kDay, "13-00-00.mp3", start);
    std::atomic<bool> stop {false};
    std::thread appender([&] {
        std::ofstream out(path, std::ios::binary | std::ios::app);
        for (std::uint64_t at = start; !stop && at < 3 * start; at += 65536) {
            out << patternBytes(at, 65536);
            out.flush();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const HttpReply whole = get(path);
    const HttpReply open = getRange(path, "bytes=1000-");
    stop = true;
    appender.join();

    for (const HttpReply* reply : {&whole, &open}) {
        const std::uint64_t from = reply == &whole ? 0 : 1000;
        const std::uint64_t announced = std::stoull(reply->header("Content-Length"));
        EXPECT_GE(announced + from, start);
        EXPECT_EQ(reply->body.size(), announced);
        EXPECT_TRUE(reply->body == patternBytes(from, announced)) << "the bytes of the file, from " << from;
    }
}

TEST_F(SegmentDownloadIT, PlayersReadTheUrl)
{
    if (!wavtools::haveTool("ffprobe") || !kit::haveFfmpeg())
        KIT_MISSING_PREREQUISITE("ffmpeg/ffprobe are not installed");
    const std::string wav = root + "/" + kDay + "/14-00-00.wav";
    {
        WavWriter writer;
        ASSERT_TRUE(writer.open(wav, 2, 48000, 16, 0));
        const auto signal = wavSignalBlock(0, 3 * 48000, 2, 48000);
        ASSERT_TRUE(writer.write(signal.data(), signal.size()));
        ASSERT_TRUE(writer.finalize());
    }
    const std::string base = "http://127.0.0.1:" + std::to_string(web.server.port());
    const std::string wavUrl = base + kit::MediaArchiveServer::withPath(kSegmentRoute, wav);
    const wavtools::Probe probe = wavtools::ffprobe(wavUrl);
    ASSERT_TRUE(probe.ok) << probe.error;
    EXPECT_EQ(probe.codecName, "pcm_s16le");
    EXPECT_EQ(probe.sampleRate, 48000);
    EXPECT_NEAR(probe.duration, 3.0, 0.01);

    // A browser's first media request asks for an open range and expects 206.
    const HttpReply first = web.getPath(kSegmentRoute, wav, {{"Range", "bytes=0-"}});
    EXPECT_EQ(first.status, 206);
    EXPECT_EQ(first.body, kit::readFile(wav));

    // Seeking into the middle makes the player ask for a range; the decoded rest is 1.5 s.
    const auto decoded = wavtools::run("ffmpeg -nostdin -v error -ss 1.5 -i " + wavtools::quote(wavUrl)
                                       + " -f s16le -ac 2 -ar 48000 - 2>/dev/null");
    EXPECT_EQ(decoded.exitCode, 0);
    EXPECT_NEAR(static_cast<double>(decoded.output.size()) / (48000 * 4), 1.5, 0.05);

    const std::string ts = root + "/" + kDay + "/14-00-00.ts";
    kit::writeFile(ts, *kit::tsFixture(2.0).bytes);
    const wavtools::Probe tsProbe = wavtools::ffprobe(base + kit::MediaArchiveServer::withPath(kSegmentRoute, ts));
    ASSERT_TRUE(tsProbe.ok) << tsProbe.error;
    EXPECT_EQ(tsProbe.codecName, "mp2");
    EXPECT_EQ(tsProbe.sampleRate, 48000);
}

// A client that stops reading holds the answer's pool thread only for the server's socket
// time-out (10 s); then the connection is closed, so it cannot hang on a short body either.
TEST(SegmentDownloadSlow, AClientThatStopsReadingIsCutOffAfterTheSocketTimeout)
{
    kit::MediaArchiveServer web;
    constexpr std::uint64_t size = 256 << 20;
    const std::string path = ArchiveFixture::addSegment(web.archive.channelRoot("ch1"), kDay, "10-00-00.wav", size);
    Poco::Net::StreamSocket socket = web.client.connect();
    const std::string request = "GET " + kit::MediaArchiveServer::withPath(kSegmentRoute, path)
        + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    socket.sendBytes(request.data(), static_cast<int>(request.size()));
    std::this_thread::sleep_for(std::chrono::seconds(12));

    std::uint64_t received = 0;
    bool closed = false;
    std::vector<char> buffer(1 << 20);
    try {
        for (int n; (n = socket.receiveBytes(buffer.data(), static_cast<int>(buffer.size()))) > 0;)
            received += static_cast<std::uint64_t>(n);
        closed = true;
    } catch (const Poco::TimeoutException&) {
    } catch (const Poco::Net::NetException&) {
        closed = true; // reset: closed as well
    }
    EXPECT_TRUE(closed) << "the server still holds the connection after " << received << " bytes";
    EXPECT_LT(received, size);
}

} // namespace

namespace {

// The web UI names a file by its channel and its place below the channel's archive folder,
// as the segment list gives it; the download, the waveform and the clip routes serve the same
// file as by its full path. Anything but a date folder and a file name of that channel names
// nothing, and a channel's own folder outside the archive folder is where its name leads.
TEST(SegmentAddressIT, AChannelAndItsSegmentNameTheFileTheListGives)
{
    kit::TempDir own;
    kit::MediaArchiveServer web(R"({"ch1": {"enabled": false}, "own": {"enabled": false, "recordingPath": ")" + own.path()
                                + R"("}})");
    const std::string inArchive = ArchiveFixture::addSegment(web.archive.channelRoot("ch1"), kDay, "10-00-00.wav", 1000);
    const std::string inOwn = ArchiveFixture::addSegment(own.path(), kDay, "11-00-00.wav", 500);
    ArchiveFixture::addSegment(web.archive.channelRoot("ch1"), kDay, "11-00-00.wav", 10);

    const auto list = Poco::JSON::Parser().parse(web.client.get("/api/segments/list?channel=own&date=" + kDay).body)
                          .extract<Poco::JSON::Array::Ptr>();
    ASSERT_TRUE(list && list->size() == 1);
    EXPECT_EQ(list->getObject(0)->getValue<std::string>("segment"), kDay + "/11-00-00.wav");

    struct Case {
        std::string query;
        int status;
        std::string body;
    };
    const Case cases[] = {
        {"channel=ch1&segment=" + kDay + "%2F10-00-00.wav", 200, kit::readFile(inArchive)},
        {"channel=own&segment=" + kDay + "%2F11-00-00.wav", 200, kit::readFile(inOwn)},
        {"channel=ch1&segment=" + kDay + "%2F..%2F..%2Fown%2F" + kDay + "%2F11-00-00.wav", 400, "Missing path parameter"},
        {"channel=ch1&segment=..%2F10-00-00.wav", 400, "Missing path parameter"},
        {"channel=ch1&segment=10-00-00.wav", 400, "Missing path parameter"},
        {"channel=ch1&segment=" + kDay + "%2F", 400, "Missing path parameter"},
        {"channel=&segment=" + kDay + "%2F10-00-00.wav", 400, "Missing path parameter"},
        {"channel=nobody&segment=" + kDay + "%2F10-00-00.wav", 404, "Audio file not found"},
        {"channel=own&segment=" + kDay + "%2F10-00-00.wav", 404, "Audio file not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        const HttpReply reply = web.client.get(kSegmentRoute + "?" + c.query);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_TRUE(reply.body == c.body) << reply.body;
    }
    const HttpReply byPath = web.getPath("/api/audio/waveform", inArchive);
    const HttpReply byName = web.client.get("/api/audio/waveform?channel=ch1&segment=" + kDay + "%2F10-00-00.wav");
    EXPECT_EQ(byName.status, byPath.status);
    EXPECT_TRUE(byName.body == byPath.body);
}

} // namespace
