// The file-system helpers of the API frame on a real folder tree with links.
#include "core/SettingsStore.h"
#include "kit/LogCapture.h"
#include "kit/TempDir.h"
#include "remote/ApiFrame.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

class ApiFrameIT : public ::testing::Test {
protected:
    kit::TempDir tmp;
    std::string root = tmp.file("archive");
    std::string segment = tmp.write("archive/ch1/2026-03-29/10-00-00.wav", "RIFF");

    void SetUp() override
    {
        tmp.write("outside/secret.txt", "secret");
        tmp.write("ARCHIVE/ch1/x.wav", "other folder that differs only in case");
        fs::create_symlink(tmp.file("outside"), tmp.file("archive/ch1/escape"));
        fs::create_symlink(tmp.file("outside/secret.txt"), tmp.file("archive/ch1/link.wav"));
        fs::create_symlink(segment, tmp.file("archive/ch1/inner-link.wav"));
        fs::create_symlink(tmp.file("archive"), tmp.file("archive-link"));
    }
};

TEST_F(ApiFrameIT, RealPathInsideRootTable)
{
    struct Case {
        std::string path;
        std::string root;
        bool inside;
    };
    const std::vector<Case> cases = {
        {segment, root, true},
        {segment, root + "/", true},
        {tmp.file("archive-link/ch1/2026-03-29/10-00-00.wav"), tmp.file("archive-link"), true}, // both linked
        {segment, tmp.file("archive-link"), false}, // lexically outside the root's text
        {tmp.file("archive-link/ch1/2026-03-29/10-00-00.wav"), root, false},
        {tmp.file("archive/ch1/inner-link.wav"), root, true},     // a link that stays inside
        {tmp.file("archive/ch1/link.wav"), root, false},          // a link that leads out
        {tmp.file("archive/ch1/escape/secret.txt"), root, false}, // through a linked folder
        {tmp.file("archive/ch1/../../outside/secret.txt"), root, false},
        {tmp.file("archive/ch1/2026-03-29/../2026-03-29/10-00-00.wav"), root, false}, // any ".." segment
        {tmp.file("archive/ch1\\..\\x.wav"), root, false},
        {tmp.file("ARCHIVE/ch1/x.wav"), root, false}, // byte for byte: no case folding
        {tmp.file("archive/ch1"), root, false},       // a folder
        {root, root, false},                          // the root itself
        {tmp.file("archive/ch1/missing.wav"), root, false},
        {segment + std::string(1, '\0') + ".txt", root, false}, // the system calls would see only the segment
        {tmp.file("archive2/x.wav"), root, false},
        {"", root, false},
        {segment, "", false},
    };
    tmp.write("archive2/x.wav", "prefix of the root's name, not inside it");
    for (const Case& c : cases)
        EXPECT_EQ(isRealPathInsideRoot(c.path, c.root), c.inside) << c.path << " in " << c.root;
}

TEST_F(ApiFrameIT, RelativePathsAreTakenFromTheWorkingFolder)
{
    const std::string previous = fs::current_path().string();
    fs::current_path(tmp.path());
    EXPECT_TRUE(isRealPathInsideRoot("archive/ch1/2026-03-29/10-00-00.wav", "archive"));
    EXPECT_TRUE(isRealPathInsideRoot(segment, "./archive"));
    fs::current_path(previous);
}

TEST_F(ApiFrameIT, StatFileTellsFilesFromFolders)
{
    const FileStat file = statFile(segment);
    EXPECT_TRUE(file.ok && file.exists && file.isFile && !file.isDirectory);
    EXPECT_EQ(file.size, 4u);
    const FileStat folder = statFile(root);
    EXPECT_TRUE(folder.ok && folder.exists && folder.isDirectory && !folder.isFile);
    EXPECT_EQ(folder.size, 0u);
    const FileStat missing = statFile(tmp.file("nothing/here"));
    EXPECT_TRUE(missing.ok);
    EXPECT_FALSE(missing.exists);
    const FileStat underFile = statFile(segment + "/below");
    EXPECT_TRUE(underFile.ok);
    EXPECT_FALSE(underFile.exists);
    const FileStat device = statFile("/dev/null");
    EXPECT_TRUE(device.exists && !device.isFile && !device.isDirectory);
}

TEST_F(ApiFrameIT, ArchiveRootsAreTheArchiveFolderAndUsableRecordingPaths)
{
    tmp.write("own/2026-03-29/11-00-00.mp3", "ID3");
    tmp.write("settings.json", R"({"archiveDir":")" + root + R"(","channels":[
        {"id":"a","recordingPath":")" + tmp.file("own") + R"("},
        {"id":"b","recordingPath":"/"},
        {"id":"c"}]})");
    SettingsStore settings(tmp.file("settings.json"));
    kit::LogCapture api{{"Api"}};
    EXPECT_TRUE(isInArchiveRoots(segment, &settings));
    EXPECT_TRUE(isInArchiveRoots(tmp.file("own/2026-03-29/11-00-00.mp3"), &settings));
    EXPECT_FALSE(isInArchiveRoots(tmp.file("outside/secret.txt"), &settings));
    EXPECT_FALSE(isInArchiveRoots("/etc/passwd", &settings));
    EXPECT_FALSE(isInArchiveRoots(segment, nullptr));
    EXPECT_FALSE(isInArchiveRoots("", &settings));
    // The drive-root recording path is refused on every call that reaches it.
    EXPECT_EQ(api.count("Ignoring channel 'b' recordingPath '/' as an archive root"), 2u);
}

TEST(ApiFrameRootIT, ARootArchiveFolderExposesNothing)
{
    kit::TempDir tmp;
    tmp.write("settings.json", R"({"archiveDir":"/","channels":[{"id":"a","recordingPath":"/"}]})");
    SettingsStore settings(tmp.file("settings.json"));
    EXPECT_FALSE(isInArchiveRoots("/etc/passwd", &settings));
    EXPECT_FALSE(isInArchiveRoots(tmp.file("settings.json"), &settings));
}

} // namespace
