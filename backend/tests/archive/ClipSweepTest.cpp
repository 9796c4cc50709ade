// Every truncation and 2,000 seeded byte flips of one small segment per format, through the
// probe and the cutter of its format. Nothing may crash or read outside its buffers (the
// AddressSanitizer pass of scripts/test.sh runs this suite), every probe answers in words,
// and every cut that is planned writes exactly the bytes it announced, in a form its reader
// accepts.
#include "archive/ArchiveManager.h"
#include "archive/SegmentProbe.h"
#include "kit/ArchiveFixture.h"
#include "kit/OggChecks.h"
#include "kit/TempDir.h"
#include "kit/WavFile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <random>
#include <sstream>

namespace {

struct SweepFormat {
    const char* name;
    ClipCut::Kind kind;
    void (SegmentProbe::*probe)();
    double from, to;
    std::string (*make)(const std::string& folder); // the intact file
};

// Twenty packets of a transport stream: sync bytes and a counted payload.
std::string transportStream(const std::string& folder)
{
    std::string bytes;
    for (int p = 0; p < 20; ++p) {
        bytes += '\x47';
        for (int i = 1; i < 188; ++i)
            bytes += static_cast<char>(p * 7 + i);
    }
    kit::ArchiveFixture::makeFolder(folder);
    kit::writeFile(folder + "/10-00-00.ts", bytes);
    return folder + "/10-00-00.ts";
}

const SweepFormat kFormats[] = {
    {"wav", ClipCut::Kind::Wav, &SegmentProbe::probeWav, 0.002, 0.008,
     [](const std::string& f) { return kit::ArchiveFixture::addRecording(f, "10-00-00.wav", "pcm16", 0.01); }},
    {"mp3", ClipCut::Kind::Mpeg, &SegmentProbe::probeMpeg, 0.02, 0.1,
     [](const std::string& f) { return kit::ArchiveFixture::addRecording(f, "10-00-00.mp3", "mp3", 0.15); }},
    {"ogg", ClipCut::Kind::Ogg, &SegmentProbe::probeOgg, 0.02, 0.1,
     [](const std::string& f) { return kit::ArchiveFixture::addRecording(f, "10-00-00.ogg", "ogg", 0.15, 8000, 1, 32); }},
    {"ts", ClipCut::Kind::Ts, &SegmentProbe::probeTs, 1000, 3000, transportStream},
};

class ClipSweepTest : public ::testing::TestWithParam<SweepFormat> {
protected:
    // Probes and cuts one variant of the file; false (with failures added) when it broke a rule.
    // Each variant is a new file: rewriting one file in place makes the file system write it
    // back on every truncation, which costs more than the whole check.
    void check(const std::string& bytes, const std::string& what)
    {
        const std::string path = tmp / ("variant" + std::to_string(++variants));
        const std::string clipPath = path + ".clip";
        kit::writeFile(path, bytes);
        struct Remove {
            std::string a, b;
            ~Remove()
            {
                std::error_code ignored;
                std::filesystem::remove(a, ignored);
                std::filesystem::remove(b, ignored);
            }
        } remove{path, clipPath};
        SegmentProbe probe;
        probe.path = path;
        probe.name = "10-00-00";
        probe.sizeBytes = bytes.size();
        (probe.*GetParam().probe)();
        if (probe.problem.empty()) {
            ASSERT_TRUE(std::isfinite(probe.duration) && probe.duration >= 0) << what << ": " << probe.duration;
        }

        ClipCut clip = manager.clip(GetParam().kind, path);
        std::string error;
        if (!clip.plan(GetParam().from, GetParam().to, &error)) {
            ASSERT_FALSE(error.empty()) << what << ": a refused cut says why";
            return;
        }
        std::ostringstream out;
        ASSERT_TRUE(clip.write(out, &error)) << what << ": " << error;
        ASSERT_EQ(out.str().size(), clip.size()) << what << ": the cut writes what it announced";
        if (GetParam().kind == ClipCut::Kind::Wav) {
            kit::writeFile(clipPath, out.str());
            const WavFile w = WavFile::read(clipPath);
            ASSERT_EQ(w.dataSize, w.dataPresent) << what << ": the header counts the bytes that follow";
        } else if (GetParam().kind == ClipCut::Kind::Ogg) {
            kit::writeFile(clipPath, out.str());
            const oggchecks::Stream pages = oggchecks::readPages(clipPath);
            ASSERT_TRUE(pages.ok && pages.trailingBytes == 0) << what << ": " << pages.error;
            ASSERT_TRUE(pages.pages.back().eos) << what;
        }
        ++cuts;
    }

    kit::TempDir tmp;
    int variants = 0;
    ArchiveManager manager{nullptr, [](std::int64_t) { return 0; }};
    int cuts = 0;
};

TEST_P(ClipSweepTest, EveryTruncationAndByteFlipIsProbedAndCutSafely)
{
    const std::string intact = kit::readFile(GetParam().make(tmp / "source"));
    ASSERT_GT(intact.size(), 1024u);
    check(intact, "the intact file");
    ASSERT_EQ(cuts, 1) << "the intact file cuts";

    for (std::size_t length = 0; length < intact.size(); ++length) {
        check(intact.substr(0, length), "the first " + std::to_string(length) + " bytes");
        if (::testing::Test::HasFatalFailure())
            return;
    }
    std::mt19937 random(20260501);
    for (int flip = 0; flip < 2000; ++flip) {
        std::string bytes = intact;
        const int count = 1 + static_cast<int>(random() % 4);
        std::string what = "flip " + std::to_string(flip) + ":";
        for (int i = 0; i < count; ++i) {
            const std::size_t at = random() % bytes.size();
            bytes[at] = static_cast<char>(random());
            what += " " + std::to_string(at);
        }
        check(bytes, what);
        if (::testing::Test::HasFatalFailure())
            return;
    }
    EXPECT_GT(cuts, 100) << "most variants still cut";
}

INSTANTIATE_TEST_SUITE_P(Formats, ClipSweepTest, ::testing::ValuesIn(kFormats),
                         [](const ::testing::TestParamInfo<SweepFormat>& p) { return std::string(p.param.name); });

} // namespace
