/*
 * Checks platform::writeFileAtomically on real files: the content and mode it leaves, what it
 * makes of something already lying at its temporary name, and how it reports failure. The tests
 * take that name to be the target's path plus ".tmp" and plant a link and a leftover there. Each
 * test works in a TempDir of its own.
 */
#include "platform/AtomicFile.h"
#include "kit/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

TEST(AtomicFileTest, ReplacesTheFileWithTheGivenModeAndLeavesNoTemporaryFile)
{
    kit::TempDir tmp;
    // Neither "a" nor "b" has been made, so the first write must create both.
    const std::string path = tmp / "a/b/target.json";
    std::string error;
    ASSERT_EQ(platform::writeFileAtomically(path, "one", 0600, &error), platform::AtomicWriteResult::Ok) << error;
    ASSERT_EQ(platform::writeFileAtomically(path, "two", 0600, &error), platform::AtomicWriteResult::Ok) << error;
    EXPECT_EQ(kit::readFile(path), "two");
    EXPECT_FALSE(kit::fileExists(path + ".tmp"));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(AtomicFileTest, NeverWritesThroughALinkOrAnOldFilePlantedAsTheTemporaryFile)
{
    kit::TempDir tmp;
    const std::string victim = tmp.write("outside/victim.txt", "keep me");
    const std::string path = tmp / "archive/10-00-00.wav.dat";
    kit::writeFile(path, "old");
    // If the write opened this name and followed the link, "new" would land in the victim file.
    ASSERT_EQ(::symlink(victim.c_str(), (path + ".tmp").c_str()), 0);
    std::string error;
    ASSERT_EQ(platform::writeFileAtomically(path, "new", 0644, &error), platform::AtomicWriteResult::Ok) << error;
    EXPECT_EQ(kit::readFile(victim), "keep me");
    EXPECT_EQ(kit::readFile(path), "new");

    // A world-readable leftover does not hand its mode to a secret.
    kit::writeFile(path + ".tmp", "leftover");
    ::chmod((path + ".tmp").c_str(), 0666);
    ASSERT_EQ(platform::writeFileAtomically(path, "secret", 0600, &error), platform::AtomicWriteResult::Ok) << error;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(AtomicFileTest, AFolderThatCannotBeMadeIsReported)
{
    kit::TempDir tmp;
    const std::string blocker = tmp.write("file", "x");
    std::string error;
    // A regular file stands where a parent folder is needed, which stops even root, unlike missing
    // permissions.
    EXPECT_EQ(platform::writeFileAtomically(blocker + "/sub/x.json", "data", 0600, &error),
              platform::AtomicWriteResult::Failed);
    EXPECT_NE(error.find("cannot create folder"), std::string::npos) << error;
}

} // namespace
