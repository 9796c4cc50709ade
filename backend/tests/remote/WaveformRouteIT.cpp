// Waveform data over real HTTP on 127.0.0.1: side files served as they are, and built on
// demand for WAV segments without one, byte for byte what the writer itself writes.
#include "kit/ArchiveFixture.h"
#include "kit/MediaArchiveServer.h"
#include "kit/WavSignal.h"
#include "kit/WaveformFile.h"
#include "writers/WavWriter.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;
using kit::ArchiveFixture;

const std::string kDay = "2026-03-29";

class WaveformRouteIT : public ::testing::Test {
protected:
    kit::MediaArchiveServer web;
    std::string day = web.archive.channelRoot("ch1") + "/" + kDay;

    HttpReply waveform(const std::string& path, const std::string& route = "/api/audio/waveform") const
    {
        return web.getPath(route, path);
    }

    // A WAV segment as the writer records it (2.5 s of stereo at 44.1 kHz); returns the side
    // file it wrote.
    std::string record(const std::string& path) const
    {
        WavWriter writer;
        EXPECT_TRUE(writer.open(path, 2, 44100, 24, 0));
        const auto signal = wavSignalBlock(0, 110250, 2, 44100);
        EXPECT_TRUE(writer.write(signal.data(), signal.size()));
        EXPECT_TRUE(writer.finalize());
        writer.close();
        return kit::readFile(path + ".dat");
    }

    static void expectWaveformAnswer(const HttpReply& reply, const std::string& body)
    {
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.header("Content-Type"), "application/octet-stream");
        EXPECT_EQ(reply.header("Cache-Control"), "no-cache") << "written just now: still being recorded";
        EXPECT_EQ(reply.header("Content-Length"), std::to_string(body.size()));
        EXPECT_TRUE(reply.body == body) << "the bytes differ";
    }
};

TEST_F(WaveformRouteIT, TheSideFileIsServedUnchanged)
{
    const std::string segment = ArchiveFixture::addSegment(web.archive.channelRoot("ch1"), kDay, "09-00-00.mp3", 100);
    // Any bytes at all: the handler never reads the header.
    const std::string side = ArchiveFixture::addFile(day, "09-00-00.mp3.dat", 20000);
    for (const std::string route : {"/api/audio/waveform", "/api/waveform"})
        expectWaveformAnswer(waveform(segment, route), kit::readFile(side));
}

TEST_F(WaveformRouteIT, AWavWithoutItsSideFileGetsTheWritersBytes)
{
    const std::string wav = day + "/10-00-00.wav";
    fs::create_directories(day);
    const std::string written = record(wav);
    const WaveformFile parsed = WaveformFile::parse(std::vector<std::uint8_t>(written.begin(), written.end()));
    ASSERT_TRUE(parsed.ok) << parsed.error;
    ASSERT_EQ(parsed.pointCount, (110250u + 255) / 256);
    fs::remove(wav + ".dat");

    expectWaveformAnswer(waveform(wav), written);
    ASSERT_TRUE(kit::fileExists(wav + ".dat")) << "the built side file is published";
    EXPECT_TRUE(kit::readFile(wav + ".dat") == written);
    EXPECT_FALSE(kit::fileExists(wav + ".dat.tmp"));
    expectWaveformAnswer(waveform(wav), written); // now from disk
}

TEST_F(WaveformRouteIT, AVideoSegmentUsesTheWavSegmentOfTheSameName)
{
    const std::string ts = ArchiveFixture::addSegment(web.archive.channelRoot("ch1"), kDay, "11-00-00.ts", 3000);
    const std::string wav = day + "/11-00-00.wav";
    const std::string written = record(wav);
    expectWaveformAnswer(waveform(ts), written); // the WAV's side file

    fs::remove(wav + ".dat");
    expectWaveformAnswer(waveform(ts), written); // built from the WAV
    EXPECT_TRUE(kit::readFile(wav + ".dat") == written);
    EXPECT_FALSE(kit::fileExists(ts + ".dat"));
}

TEST_F(WaveformRouteIT, NothingToServeOrToBuildFrom)
{
    const std::string root = web.archive.channelRoot("ch1");
    const std::string mp3 = ArchiveFixture::addSegment(root, kDay, "12-00-00.mp3", 100);
    const std::string notWav = ArchiveFixture::addSegment(root, kDay, "13-00-00.wav", 100); // no RIFF header
    const std::string bare = ArchiveFixture::addSegment(root, kDay, "README", 10);
    struct Case {
        std::string target;
        int status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {kit::MediaArchiveServer::withPath("/api/waveform", mp3), 404, "Waveform data not found"},
        {kit::MediaArchiveServer::withPath("/api/waveform", notWav), 404, "Waveform data not found"},
        {kit::MediaArchiveServer::withPath("/api/waveform", bare), 404, "File not found"}, // no segment's name
        {kit::MediaArchiveServer::withPath("/api/waveform", day + "/missing.wav"), 404, "File not found"},
        {kit::MediaArchiveServer::withPath("/api/waveform", web.archive.scratch("x.wav")), 404, "File not found"},
        {"/api/waveform", 400, "Missing path parameter"},
        {"/api/waveform?path=", 400, "Missing path parameter"},
    };
    kit::writeFile(web.archive.scratch("x.wav"), "outside");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const HttpReply reply = web.client.get(c.target);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
        EXPECT_FALSE(reply.hasHeader("Content-Type"));
    }
    EXPECT_FALSE(kit::fileExists(notWav + ".dat"));
}

// A link in place of a side file or a WAV is never followed: it counts as absent.
TEST_F(WaveformRouteIT, ASideFileOrWavThatLeadsOutOfTheArchiveIsRefused)
{
    const std::string root = web.archive.channelRoot("ch1");
    const std::string secret = ArchiveFixture::addFile(web.archive.scratch("outside"), "secret.dat", 64);
    const std::string outsideWav = web.archive.scratch("outside/real.wav");
    record(outsideWav);

    // The segment is inside; its side file is a link to a file outside.
    const std::string mp3 = ArchiveFixture::addSegment(root, kDay, "14-00-00.mp3", 100);
    ArchiveFixture::makeSymlink(secret, mp3 + ".dat");
    // A video segment whose WAV of the same name is a link to a WAV outside.
    const std::string ts = ArchiveFixture::addSegment(root, kDay, "15-00-00.ts", 100);
    ArchiveFixture::makeSymlink(outsideWav, day + "/15-00-00.wav");
    fs::remove(outsideWav + ".dat");

    for (const std::string& segment : {mp3, ts}) {
        const HttpReply reply = waveform(segment);
        EXPECT_EQ(reply.status, 404) << segment;
        EXPECT_EQ(reply.body, "Waveform data not found") << segment;
    }
    EXPECT_FALSE(kit::fileExists(day + "/15-00-00.wav.dat")) << "nothing was built from outside";
}

} // namespace
