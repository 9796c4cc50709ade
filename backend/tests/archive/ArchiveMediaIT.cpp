// Which files of the archive a request may read, on a real folder tree with links.
#include "archive/ArchiveManager.h"
#include "core/SettingsStore.h"
#include "kit/LogCapture.h"
#include "kit/TempDir.h"

#include <gtest/gtest.h>

namespace {

class ArchiveMediaIT : public ::testing::Test {
protected:
    kit::TempDir tmp;
    std::string root = tmp.file("archive");
    std::string segment = tmp.write("archive/ch1/2026-03-29/10-00-00.wav", "RIFF");

    void SetUp() override { tmp.write("outside/secret.txt", "secret"); }
};

TEST_F(ArchiveMediaIT, ArchiveRootsAreTheArchiveFolderAndUsableRecordingPaths)
{
    tmp.write("own/2026-03-29/11-00-00.mp3", "ID3");
    tmp.write("settings.json", R"({"archiveDir":")" + root + R"(","channels":[
        {"id":"a","recordingPath":")" + tmp.file("own") + R"("},
        {"id":"b","recordingPath":"/"},
        {"id":"c"}]})");
    SettingsStore settings(tmp.file("settings.json"));
    const ArchiveManager archive(&settings);
    kit::LogCapture api{{"Api"}};
    EXPECT_TRUE(archive.isInArchiveRoots(segment));
    EXPECT_TRUE(archive.isInArchiveRoots(tmp.file("own/2026-03-29/11-00-00.mp3")));
    EXPECT_FALSE(archive.isInArchiveRoots(tmp.file("outside/secret.txt")));
    EXPECT_FALSE(archive.isInArchiveRoots("/etc/passwd"));
    EXPECT_FALSE(ArchiveManager(nullptr).isInArchiveRoots(segment));
    EXPECT_FALSE(archive.isInArchiveRoots(""));
    // The drive-root recording path is refused on every call that reaches it.
    EXPECT_EQ(api.count("Ignoring channel 'b' recordingPath '/' as an archive root"), 2u);
}

TEST(ArchiveMediaRootIT, ARootArchiveFolderExposesNothing)
{
    kit::TempDir tmp;
    tmp.write("settings.json", R"({"archiveDir":"/","channels":[{"id":"a","recordingPath":"/"}]})");
    SettingsStore settings(tmp.file("settings.json"));
    const ArchiveManager archive(&settings);
    EXPECT_FALSE(archive.isInArchiveRoots("/etc/passwd"));
    EXPECT_FALSE(archive.isInArchiveRoots(tmp.file("settings.json")));
}

} // namespace
