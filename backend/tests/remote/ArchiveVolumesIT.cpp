// The archive's folders as /api/status and the channel state report them: each folder with
// the free space of its volume, named relative to the archive folder, and what keeps it from
// taking recordings.
#include "kit/ArchiveFixture.h"
#include "remote/ArchiveVolumes.h"

#include <gtest/gtest.h>

#include <sys/statvfs.h>

namespace {

TEST(ArchiveVolumesIT, EachFolderWithItsChannelsFreeSpaceAndProblem)
{
    kit::ArchiveFixture fixture;
    const std::string inside = fixture.archiveDir() + "/studio/own";
    const std::string outside = fixture.scratch("elsewhere");
    fixture.configure(R"({"a": {}, "b": {}, "inside": {"recordingPath": ")" + inside + R"("},
        "outside": {"recordingPath": ")" + outside + R"(/"}, "idle": {}})");

    std::map<std::string, ChannelStatus> status;
    for (const char* id : {"a", "b", "inside", "outside"})
        status[id].channelId = id;
    status["b"].writeError = "Write to '" + fixture.archiveDir() + "/b/2026-05-01/10-00-00.wav' failed";
    status["outside"].writeError = "Cannot open a segment in '" + outside + "/2026-05-01/': Permission denied";

    const std::vector<ArchiveVolume> volumes = archiveVolumes(fixture.settings(), status);
    ASSERT_EQ(volumes.size(), 3u);
    struct statvfs info {};
    ASSERT_EQ(::statvfs(fixture.archiveDir().c_str(), &info), 0);
    const double free = static_cast<double>(info.f_bavail) * info.f_frsize;
    struct Expected {
        std::string folder;
        std::vector<std::string> channels;
        std::vector<std::string> failing;
        std::string problem;
    };
    const Expected expected[] = {
        {"", {"a", "b"}, {"b"}, "the archive folder cannot be written"},
        {"studio/own", {"inside"}, {}, ""}, // not made yet: judged by the volume it will be on
        {"", {"outside"}, {"outside"}, "the archive folder cannot be written"},
    };
    for (std::size_t i = 0; i < volumes.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(volumes[i].folder, expected[i].folder);
        EXPECT_EQ(volumes[i].channels, expected[i].channels);
        EXPECT_EQ(volumes[i].failing, expected[i].failing);
        EXPECT_EQ(volumes[i].problem, expected[i].problem);
        EXPECT_TRUE(volumes[i].known);
        EXPECT_NEAR(static_cast<double>(volumes[i].freeBytes), free, 64.0 * 1024 * 1024) << "the volume of the temporary folder";
        EXPECT_GE(volumes[i].totalBytes, volumes[i].freeBytes);
    }
    EXPECT_EQ(writeProblemOf(status["b"], volumes), "the archive folder cannot be written");
    EXPECT_EQ(writeProblemOf(status["a"], volumes), "");
    ChannelStatus unknown;
    unknown.channelId = "gone";
    unknown.writeError = "Write failed";
    EXPECT_EQ(writeProblemOf(unknown, volumes), "the archive folder cannot be written") << "a channel the settings left";
}

// What the engine says of a file, as the screens get it: paths made relative to the archive
// folder they lie in (a channel's own folder named from itself); the folders themselves, as
// the operator set them, and everything else untouched.
TEST(ArchiveVolumesIT, EngineTextsNameFilesRelativeToTheirArchiveFolder)
{
    kit::ArchiveFixture fixture;
    const std::string archive = fixture.archiveDir();
    const std::string inside = archive + "/studio/own";
    const std::string outside = fixture.scratch("elsewhere");
    fixture.configure(R"({"a": {}, "inside": {"recordingPath": ")" + inside + R"(/"},
        "outside": {"recordingPath": ")" + outside + R"("}})");
    const struct {
        std::string engine;
        std::string shown;
    } cases[] = {
        {"Write to '" + archive + "/a/2026-05-01/10-00-00.wav' failed (disk full)", "Write to 'a/2026-05-01/10-00-00.wav' failed (disk full)"},
        {"Cannot open " + inside + "/2026-05-01/10-00-00.mp3: No space", "Cannot open 2026-05-01/10-00-00.mp3: No space"},
        {"Cannot open a segment in '" + outside + "/2026-05-01/'", "Cannot open a segment in '2026-05-01/'"},
        {"Cannot create " + archive + ": read-only", "Cannot create " + archive + ": read-only"}, // as set
        {"refusing '" + archive + "/' as a folder", "refusing '" + archive + "/' as a folder"},
        {"Cannot read " + archive + "-old/x.wav", "Cannot read " + archive + "-old/x.wav"}, // another folder
        {"two: " + archive + "/a/1.wav and " + archive + "/a/2.wav", "two: a/1.wav and a/2.wav"},
        {"No audio from the card", "No audio from the card"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(withArchivePathsRelative(c.engine, fixture.settings()), c.shown);
}

} // namespace
