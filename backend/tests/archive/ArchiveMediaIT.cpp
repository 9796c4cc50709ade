// Which files of the archive a request may read, on a real folder tree with links: only
// files shaped like the archive's own, in a date folder directly in a root.
#include "archive/ArchiveManager.h"
#include "core/SettingsStore.h"
#include "kit/LogCapture.h"
#include "kit/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace {

// Builds a small folder tree in a temporary directory, writes a settings file that names the
// archive folder and the channels' recording paths, and asks an ArchiveManager made from those
// settings whether a given path may be read as a given kind of file. The settings file is written
// before the store opens it, and the store is declared before the manager that keeps using it.
// Folders directly under the archive folder act as roots even when no channel of that name is
// configured; a recording path is itself a root. Refusals of a recording path also show up as
// warnings, which two cases count through a log capture.
constexpr auto Segment = ArchiveFileName::Segment;
constexpr auto SideFile = ArchiveFileName::SideFile;

class ArchiveMediaIT : public ::testing::Test {
protected:
    // Must stay the first member: the initializers of `root` and `segment` below call it, and
    // members are initialized in declaration order.
    kit::TempDir tmp;
    std::string root = tmp.file("archive");
    std::string segment = tmp.write("archive/ch1/2026-03-29/10-00-00.wav", "RIFF");

    // A file that exists outside every root, so that a refusal is due to where it lies and not to
    // its absence. It also serves as the target of a link.
    void SetUp() override { tmp.write("outside/secret.txt", "secret"); }
};

TEST_F(ArchiveMediaIT, ArchiveRootsAreTheArchiveFolderAndUsableRecordingPaths)
{
    tmp.write("own/2026-03-29/11-00-00.mp3", "ID3");
    // Channel a has a usable path, b names the drive root and c has no path at all, so one
    // settings file covers an accepted, a refused and an absent root.
    tmp.write("data/settings.json", R"({"archiveDir":")" + root + R"(","channels":[
        {"id":"a","recordingPath":")" + tmp.file("own") + R"("},
        {"id":"b","recordingPath":"/"},
        {"id":"c"}]})");
    SettingsStore settings(tmp.file("data/settings.json"));
    const ArchiveManager archive(&settings);
    kit::LogCapture api{{"Api"}};
    EXPECT_TRUE(archive.isArchiveFile(segment, Segment));
    EXPECT_TRUE(archive.isArchiveFile(tmp.file("own/2026-03-29/11-00-00.mp3"), Segment));
    EXPECT_FALSE(archive.isArchiveFile(tmp.file("outside/secret.txt"), Segment));
    EXPECT_FALSE(archive.isArchiveFile("/etc/passwd", Segment));
    // Without settings there are no roots, so even the segment that was just accepted is refused.
    EXPECT_FALSE(ArchiveManager(nullptr).isArchiveFile(segment, Segment));
    EXPECT_FALSE(archive.isArchiveFile("", Segment));
    // The drive-root recording path is refused on every call that reaches it.
    EXPECT_EQ(api.count("Ignoring channel 'b' recordingPath '/' as an archive root"), 2u);
}

// If "/" counted as a root, every absolute path would lie inside one. It is given both as the
// archive folder and as a recording path, so neither way of configuring a root may let it through.
TEST(ArchiveMediaRootIT, ARootArchiveFolderExposesNothing)
{
    kit::TempDir tmp;
    tmp.write("data/settings.json", R"({"archiveDir":"/","channels":[{"id":"a","recordingPath":"/"}]})");
    SettingsStore settings(tmp.file("data/settings.json"));
    const ArchiveManager archive(&settings);
    EXPECT_FALSE(archive.isArchiveFile("/etc/passwd", Segment));
    EXPECT_FALSE(archive.isArchiveFile(tmp.file("data/settings.json"), Segment));
}

// Puts one well-formed file in each kind of root and surrounds them with near misses that break
// one rule at a time: suffix, folder depth, folder name or a link on the way. Of the 18 cases only
// three are served.
TEST_F(ArchiveMediaIT, OnlyFilesShapedLikeTheArchivesOwnAreServed)
{
    // This folder already exists because the fixture wrote `segment` into it, so links can be
    // created in it directly.
    const std::string day = root + "/ch1/2026-03-29";
    tmp.write("own/2026-03-29/11-00-00.mp3", "ID3");
    tmp.write("own/ch1/2026-03-29/11-00-00.mp3", "ID3"); // the old layout, one level deeper
    tmp.write("archive/ch1/2026-03-29/10-00-00.wav.dat", "side");
    tmp.write("archive/ch1/2026-03-29/notes.txt", "notes");
    tmp.write("archive/ch1/2026-03-29/10-00-00.wav.tmp", "half written");
    tmp.write("archive/ch1/misc/10-00-00.wav", "not a date folder");
    tmp.write("archive/ch1/10-00-00.wav", "beside the date folders");
    tmp.write("archive/2026-03-29/10-00-00.wav", "a date folder where a channel folder belongs");
    tmp.write("archive/ch1/2026-03-29/deeper/10-00-00.wav", "below a date folder");
    fs::create_symlink(tmp.file("outside/secret.txt"), day + "/10-00-01.wav");      // named well, leads out
    fs::create_symlink(segment, day + "/10-00-02.wav");                            // stays inside, still a link
    fs::create_symlink(tmp.file("archive/ch1/2026-03-29/notes.txt"), day + "/10-00-03.wav"); // to a misnamed file
    fs::create_directories(tmp.file("outside/2026-03-29"));
    fs::create_symlink(tmp.file("outside/2026-03-29"), root + "/ch1/2026-03-30");   // a date folder leading out
    // The file has a proper segment name in a proper date folder, so when it is asked for through
    // 2026-03-30 the linked folder is the only ground for refusing it.
    tmp.write("outside/2026-03-29/12-00-00.wav", "outside");
    tmp.write("data/settings.json", R"({"archiveDir":")" + root + R"(","channels":[
        {"id":"own","recordingPath":")" + tmp.file("own") + R"("}]})");
    SettingsStore settings(tmp.file("data/settings.json"));
    const ArchiveManager archive(&settings);

    // The kind has to agree with the name: the same segment is served as Segment and refused as
    // SideFile, and its .dat the other way round.
    const struct {
        std::string path;
        ArchiveFileName kind;
        bool served;
    } cases[] = {
        {segment, Segment, true},
        {segment, SideFile, false},
        {day + "/10-00-00.wav.dat", SideFile, true},
        {day + "/10-00-00.wav.dat", Segment, false},
        {tmp.file("own/2026-03-29/11-00-00.mp3"), Segment, true},
        {tmp.file("own/ch1/2026-03-29/11-00-00.mp3"), Segment, false},
        {day + "/notes.txt", Segment, false},
        {day + "/10-00-00.wav.tmp", Segment, false},
        {root + "/ch1/misc/10-00-00.wav", Segment, false},
        {root + "/ch1/10-00-00.wav", Segment, false},
        {root + "/2026-03-29/10-00-00.wav", Segment, false},
        {day + "/deeper/10-00-00.wav", Segment, false},
        {day + "/10-00-01.wav", Segment, false},
        {day + "/10-00-02.wav", Segment, false}, // no link is followed, not even one that stays inside
        {day + "/10-00-03.wav", Segment, false},
        {root + "/ch1/2026-03-30/12-00-00.wav", Segment, false},
        {day + "/10-59-59.wav", Segment, false}, // missing
        {day, Segment, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(archive.isArchiveFile(c.path, c.kind), c.served) << c.path;
}

// The requested names all have the shape of a segment in a date folder, so it is the root that
// gets them refused. The root is judged by where it leads: a link to /etc is treated like /etc
// itself.
TEST_F(ArchiveMediaIT, ARecordingPathInASystemOrTheDataFolderIsNoRoot)
{
    // As an older version or a hand-edited file may have stored them.
    fs::create_symlink("/etc", tmp.file("etc-link"));
    tmp.write("data/2026-03-29/10-00-00.wav", "beside settings.json");
    tmp.write("data/settings.json", R"({"archiveDir":")" + root + R"(","channels":[
        {"id":"etc","recordingPath":"/etc"},
        {"id":"link","recordingPath":")" + tmp.file("etc-link") + R"("},
        {"id":"data","recordingPath":")" + tmp.file("data") + R"("}]})");
    SettingsStore settings(tmp.file("data/settings.json"));
    const ArchiveManager archive(&settings);
    kit::LogCapture api{{"Api"}};
    // Each is warned about when a request names a path in it.
    EXPECT_FALSE(archive.isArchiveFile(tmp.file("data/2026-03-29/10-00-00.wav"), Segment));
    EXPECT_FALSE(archive.isArchiveFile("/etc/2026-03-29/10-00-00.wav", Segment));
    EXPECT_FALSE(archive.isArchiveFile(tmp.file("etc-link/2026-03-29/10-00-00.wav"), Segment));
    // Three requests were made, yet each warning appears once, because a request only brings up
    // the recording path that contains it.
    EXPECT_EQ(api.count("Ignoring channel 'etc' recordingPath '/etc' as an archive root: '/etc' is the system folder /etc"), 1u);
    // The message quotes the link as configured, while the reason names /etc, the folder it
    // resolves to.
    EXPECT_EQ(api.count("Ignoring channel 'link' recordingPath '" + tmp.file("etc-link") + "' as an archive root: '"
                        + tmp.file("etc-link") + "' is the system folder /etc"),
              1u);
    EXPECT_EQ(api.count("Ignoring channel 'data' recordingPath '" + tmp.file("data") + "' as an archive root: '"
                        + tmp.file("data") + "' is the program's data folder"),
              1u);
}

} // namespace
