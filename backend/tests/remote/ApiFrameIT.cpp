// The file queries of the API frame on a real folder tree.
#include "kit/TempDir.h"
#include "remote/ApiFrame.h"

#include <gtest/gtest.h>

namespace {

class ApiFrameIT : public ::testing::Test {
protected:
    // Declared first because the initializers of root and segment below use it, and members are
    // initialized in order of declaration.
    kit::TempDir tmp;
    std::string root = tmp.file("archive");
    std::string segment = tmp.write("archive/ch1/2026-03-29/10-00-00.wav", "RIFF");
};

TEST_F(ApiFrameIT, StatFileTellsFilesFromFolders)
{
    const FileStat file = statFile(segment);
    EXPECT_TRUE(file.ok && file.exists && file.isFile && !file.isDirectory);
    EXPECT_EQ(file.size, 4u);
    const FileStat folder = statFile(root);
    EXPECT_TRUE(folder.ok && folder.exists && folder.isDirectory && !folder.isFile);
    EXPECT_EQ(folder.size, 0u);
    // A missing path is a successful answer, with ok set and exists clear.
    const FileStat missing = statFile(tmp.file("nothing/here"));
    EXPECT_TRUE(missing.ok);
    EXPECT_FALSE(missing.exists);
    // Going below a plain file fails with ENOTDIR instead of ENOENT, and that too has to count as
    // missing.
    const FileStat underFile = statFile(segment + "/below");
    EXPECT_TRUE(underFile.ok);
    EXPECT_FALSE(underFile.exists);
    // A device exists but is neither of the two kinds.
    const FileStat device = statFile("/dev/null");
    EXPECT_TRUE(device.exists && !device.isFile && !device.isDirectory);
}

} // namespace
